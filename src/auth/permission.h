// The fixed set of permission keys: a flat catalogue in a fixed order and
// the same keys grouped for the role editor.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace korvanta::auth {

inline constexpr std::string_view kSystemAdmin = "system.admin";
inline constexpr std::string_view kLiveView = "live.view";
inline constexpr std::string_view kArchiveView = "archive.view";
inline constexpr std::string_view kArchiveExport = "archive.export";
inline constexpr std::string_view kCameraManage = "camera.manage";
inline constexpr std::string_view kCameraPTZ = "camera.ptz";
inline constexpr std::string_view kConfigEdit = "config.edit";
inline constexpr std::string_view kUsersManage = "users.manage";
inline constexpr std::string_view kLiveLayout = "live.layout";
inline constexpr std::string_view kArchiveProtect = "archive.protect";
inline constexpr std::string_view kEventsAck = "events.ack";

// One catalogue entry; JSON {"key", "title"}.
struct Permission {
  std::string_view Key;
  std::string_view Title;
};

// The 11 keys in their fixed order.
extern const std::array<Permission, 11> PermissionCatalog;

// One key of the role editor's tree; JSON {"key", "title", "help"}, "help"
// left out when empty.
struct PermissionItem {
  std::string Key;
  std::string Title;
  std::string Help;
};

// JSON {"title", "items"}.
struct PermissionGroup {
  std::string Title;
  std::vector<PermissionItem> Items;
};

// The four groups; a new list on every call, so callers may change theirs.
std::vector<PermissionGroup> PermissionTree();

// Whether key is exactly (case-sensitive) one of the catalogue keys.
bool KnownPermission(std::string_view key);

void to_json(nlohmann::ordered_json& j, const Permission& p);
void to_json(nlohmann::ordered_json& j, const PermissionItem& p);
void to_json(nlohmann::ordered_json& j, const PermissionGroup& g);

}  // namespace korvanta::auth
