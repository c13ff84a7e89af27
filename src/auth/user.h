// The signed-in user and the access questions every guard asks of it.
//
// Permissions come from roles only; for a user who is not allowed all
// cameras, per-camera rights narrow them and never add to them.
// system.admin implies every permission, on every camera.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"

namespace korvanta::auth {

// One user's rights on one camera. JSON {"configure", "live", "archive",
// "export", "ptz"}.
struct CameraRights {
  bool Configure = false;
  bool Live = false;
  bool Archive = false;
  bool Export = false;
  bool PTZ = false;
  friend bool operator==(const CameraRights&, const CameraRights&) = default;
};

// Built for one request from the database and read-only afterwards, so it
// may be read from several threads.
struct User {
  std::string ID;
  std::string Username;
  std::string FullName;
  bool Enabled = false;
  // Names of the user's roles. Absent and empty differ on the wire (null
  // against []): sign-in leaves it absent for a user without roles.
  std::optional<std::vector<std::string>> Roles;
  // Granted keys only, each true: the union over the user's roles.
  std::map<std::string, bool, std::less<>> Permissions;
  // The row's auth_version when loaded; not serialised.
  std::int64_t AuthVersion = 0;
  // Expiry of the session the user was loaded through; not serialised.
  std::optional<base::Time> SessionExpires;
  bool AllCameras = false;
  // Consulted only while AllCameras is false. Absent (null on the wire)
  // when the rows were not loaded because AllCameras was set.
  std::optional<std::map<std::string, CameraRights, std::less<>>> Cameras;

  bool Can(std::string_view permission) const;
  bool CanCamera(std::string_view permission, std::string_view camera) const;
  bool VisibleCamera(std::string_view camera) const;
};

// The same questions for a user that may be absent (anonymous request):
// an absent user may do nothing.
bool Can(const User* u, std::string_view permission);
bool CanCamera(const User* u, std::string_view permission, std::string_view camera);
bool VisibleCamera(const User* u, std::string_view camera);

// Which cameras a list may show. "Every camera" and "no camera" are
// distinct values, so an empty list never silently lifts a restriction.
class CameraScope {
 public:
  static CameraScope All() { return CameraScope(true, {}); }
  // Only these cameras; an empty list admits none.
  static CameraScope Only(std::vector<std::string> ids) {
    return CameraScope(false, std::move(ids));
  }

  bool Unrestricted() const { return all_; }
  // The admitted cameras of a restricted scope; empty for All().
  const std::vector<std::string>& IDs() const { return ids_; }
  bool Allows(std::string_view camera) const;

  // The array form of database filters in which an empty array means no
  // filter: empty for All(), the ids for a restriction, and the nil camera
  // id alone (an id that no camera has) for a restriction to none.
  std::vector<std::string> FilterArray() const;

 private:
  CameraScope(bool all, std::vector<std::string> ids) : all_(all), ids_(std::move(ids)) {}
  bool all_;
  std::vector<std::string> ids_;
};

// The id no camera has, used to filter a list down to nothing.
inline constexpr std::string_view kNilCameraID = "00000000-0000-0000-0000-000000000000";

// The cameras a user may see in a filtered list. Without keys: those that
// pass VisibleCamera; with keys: those on which CanCamera holds for at least
// one key. A holder of system.admin, or of the all-cameras flag together
// with one of the keys (or with no keys asked), is unrestricted. An absent
// user sees none.
CameraScope AllowedCameras(const User* u, std::span<const std::string_view> keys);
CameraScope AllowedCameras(const User* u, std::initializer_list<std::string_view> keys = {});

void to_json(nlohmann::ordered_json& j, const CameraRights& r);
void to_json(nlohmann::ordered_json& j, const User& u);

}  // namespace korvanta::auth
