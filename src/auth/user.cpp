#include "auth/user.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "auth/permission.h"

namespace korvanta::auth {

namespace {

bool holds(const User& u, std::string_view permission) {
  auto it = u.Permissions.find(permission);
  return it != u.Permissions.end() && it->second;
}

}  // namespace

bool Can(const User* u, std::string_view permission) {
  if (u == nullptr) return false;
  return holds(*u, kSystemAdmin) || holds(*u, permission);
}

bool CanCamera(const User* u, std::string_view permission, std::string_view camera) {
  // The roles must grant it first: a camera right never adds to them.
  if (!Can(u, permission)) return false;
  if (holds(*u, kSystemAdmin) || u->AllCameras) return true;
  if (!u->Cameras) return false;
  auto it = u->Cameras->find(camera);
  if (it == u->Cameras->end()) return false;
  const CameraRights& r = it->second;
  if (permission == kLiveView) return r.Live;
  if (permission == kArchiveView || permission == kArchiveProtect) return r.Archive;
  if (permission == kArchiveExport) return r.Export;
  if (permission == kCameraPTZ) return r.PTZ;
  if (permission == kCameraManage || permission == kConfigEdit) return r.Configure;
  if (permission == kEventsAck) return r.Live || r.Archive;
  return false;
}

bool VisibleCamera(const User* u, std::string_view camera) {
  if (u == nullptr) return false;
  for (std::string_view p : {kLiveView, kArchiveView, kConfigEdit, kCameraManage}) {
    if (CanCamera(u, p, camera)) return true;
  }
  return false;
}

bool User::Can(std::string_view permission) const { return auth::Can(this, permission); }
bool User::CanCamera(std::string_view permission, std::string_view camera) const {
  return auth::CanCamera(this, permission, camera);
}
bool User::VisibleCamera(std::string_view camera) const {
  return auth::VisibleCamera(this, camera);
}

bool CameraScope::Allows(std::string_view camera) const {
  return all_ || std::find(ids_.begin(), ids_.end(), camera) != ids_.end();
}

std::vector<std::string> CameraScope::FilterArray() const {
  if (all_) return {};
  if (ids_.empty()) return {std::string(kNilCameraID)};
  return ids_;
}

CameraScope AllowedCameras(const User* u, std::span<const std::string_view> keys) {
  if (u == nullptr) return CameraScope::Only({});
  if (holds(*u, kSystemAdmin) || u->AllCameras) {
    if (keys.empty()) return CameraScope::All();
    for (std::string_view k : keys) {
      if (u->Can(k)) return CameraScope::All();
    }
  }
  std::vector<std::string> ids;
  if (u->Cameras) {
    for (const auto& [id, rights] : *u->Cameras) {
      bool ok = keys.empty() ? u->VisibleCamera(id)
                             : std::any_of(keys.begin(), keys.end(), [&](std::string_view k) {
                                 return u->CanCamera(k, id);
                               });
      if (ok) ids.push_back(id);
    }
  }
  return CameraScope::Only(std::move(ids));
}

CameraScope AllowedCameras(const User* u, std::initializer_list<std::string_view> keys) {
  return AllowedCameras(u, std::span<const std::string_view>(keys.begin(), keys.size()));
}

void to_json(nlohmann::ordered_json& j, const CameraRights& r) {
  j = nlohmann::ordered_json::object();
  j["configure"] = r.Configure;
  j["live"] = r.Live;
  j["archive"] = r.Archive;
  j["export"] = r.Export;
  j["ptz"] = r.PTZ;
}

void to_json(nlohmann::ordered_json& j, const User& u) {
  using json = nlohmann::ordered_json;
  j = json::object();
  j["id"] = u.ID;
  j["username"] = u.Username;
  j["full_name"] = u.FullName;
  j["enabled"] = u.Enabled;
  j["roles"] = u.Roles ? json(*u.Roles) : json(nullptr);
  j["permissions"] = json::object();
  for (const auto& [k, v] : u.Permissions) j["permissions"][k] = v;
  j["all_cameras"] = u.AllCameras;
  if (u.Cameras) {
    j["cameras"] = json::object();
    for (const auto& [id, r] : *u.Cameras) j["cameras"][id] = r;
  } else {
    j["cameras"] = nullptr;
  }
}

}  // namespace korvanta::auth
