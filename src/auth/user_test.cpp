#include "auth/user.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/permission.h"
#include "base/json.h"

namespace korvanta::auth {
namespace {

constexpr const char* kCamA = "11111111-1111-1111-1111-111111111111";
constexpr const char* kCamB = "22222222-2222-2222-2222-222222222222";
constexpr const char* kNoCam = "33333333-3333-3333-3333-333333333333";

User withPerms(std::initializer_list<std::string_view> perms) {
  User u;
  u.ID = "u";
  for (auto p : perms) u.Permissions[std::string(p)] = true;
  return u;
}

User scoped(std::initializer_list<std::string_view> perms,
            std::map<std::string, CameraRights, std::less<>> cams) {
  User u = withPerms(perms);
  u.Cameras = std::move(cams);
  return u;
}

TEST(User, AbsentUserMayDoNothing) {
  EXPECT_FALSE(Can(nullptr, "live.view"));
  EXPECT_FALSE(CanCamera(nullptr, "live.view", kCamA));
  EXPECT_FALSE(VisibleCamera(nullptr, kCamA));
  EXPECT_FALSE(AllowedCameras(nullptr).Unrestricted());
  EXPECT_TRUE(AllowedCameras(nullptr).IDs().empty());
}

TEST(User, AdminCanEverythingEverywhere) {
  User admin = withPerms({kSystemAdmin});
  admin.Cameras.emplace();  // scoped, with no camera rows at all
  for (std::string_view p : {"live.view", "users.manage", "live.layout", "no.such.key", ""}) {
    EXPECT_TRUE(admin.Can(p)) << p;
    for (const char* cam : {kCamA, "not-a-camera"}) {
      EXPECT_TRUE(admin.CanCamera(p, cam)) << p << " " << cam;
    }
  }
  EXPECT_TRUE(admin.VisibleCamera(kNoCam));
  // A stored false grants nothing, also for the administrator key.
  User notAdmin = withPerms({});
  notAdmin.Permissions["system.admin"] = false;
  EXPECT_FALSE(notAdmin.Can("live.view"));
  EXPECT_FALSE(notAdmin.Can("system.admin"));
}

TEST(User, CanCameraTable) {
  const CameraRights all{true, true, true, true, true};
  const CameraRights archiveOnly{.Archive = true};
  const CameraRights configureOnly{.Configure = true};

  User allCams = withPerms({kArchiveView});
  allCams.AllCameras = true;
  User allCamsOff = withPerms({kArchiveView});
  User ack = scoped({kEventsAck}, {{kCamA, archiveOnly}, {kCamB, CameraRights{}}});
  User everything = scoped({kLiveView, kArchiveView, kArchiveExport, kCameraManage, kCameraPTZ,
                            kConfigEdit, kUsersManage, kLiveLayout, kArchiveProtect, kEventsAck},
                           {{kCamA, all}});
  User onlyLive = scoped({kLiveView}, {{kCamA, all}});
  User perFlag = scoped({kLiveView, kArchiveView, kArchiveExport, kCameraManage, kCameraPTZ,
                         kConfigEdit, kArchiveProtect, kEventsAck},
                        {{kCamA, CameraRights{.Live = true}},
                         {kCamB, CameraRights{.Export = true, .PTZ = true}}});
  User configurer = scoped({kConfigEdit}, {{kCamA, configureOnly}});

  struct Case {
    const char* name;
    const User& u;
    std::string_view perm;
    const char* cam;
    bool want;
  };
  const Case cases[] = {
      {"all cameras, any id", allCams, kArchiveView, kNoCam, true},
      {"all cameras, not granted by roles", allCams, kLiveView, kCamA, false},
      {"flag off, no entry", allCamsOff, kArchiveView, kCamA, false},
      {"ack through archive", ack, kEventsAck, kCamA, true},
      {"ack with live and archive off", ack, kEventsAck, kCamB, false},
      {"ack on camera without entry", ack, kEventsAck, kNoCam, false},
      {"layout is never per camera", everything, kLiveLayout, kCamA, false},
      {"users.manage is never per camera", everything, kUsersManage, kCamA, false},
      {"unknown key per camera", everything, "no.such.key", kCamA, false},
      {"entry grants what roles do not", onlyLive, kArchiveView, kCamA, false},
      {"entry grants what roles do not (ptz)", onlyLive, kCameraPTZ, kCamA, false},
      {"roles and entry", onlyLive, kLiveView, kCamA, true},
      {"live flag", perFlag, kLiveView, kCamA, true},
      {"archive needs archive flag", perFlag, kArchiveView, kCamA, false},
      {"protect needs archive flag", perFlag, kArchiveProtect, kCamA, false},
      {"ack through live", perFlag, kEventsAck, kCamA, true},
      {"export flag", perFlag, kArchiveExport, kCamB, true},
      {"ptz flag", perFlag, kCameraPTZ, kCamB, true},
      {"live flag off", perFlag, kLiveView, kCamB, false},
      {"manage needs configure", perFlag, kCameraManage, kCamB, false},
      {"config needs configure", perFlag, kConfigEdit, kCamA, false},
      {"configure flag for config.edit", configurer, kConfigEdit, kCamA, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.u.CanCamera(c.perm, c.cam), c.want) << c.name;

  EXPECT_TRUE(configurer.VisibleCamera(kCamA));
  EXPECT_FALSE(configurer.VisibleCamera(kCamB));
  EXPECT_FALSE(ack.VisibleCamera(kCamA));  // events.ack alone shows no camera
  EXPECT_TRUE(allCams.VisibleCamera(kNoCam));
}

TEST(User, AllowedCamerasTellsAllFromNone) {
  const CameraRights live{.Live = true};
  const CameraRights archive{.Archive = true};
  User admin = withPerms({kSystemAdmin});
  User allCams = withPerms({kLiveView});
  allCams.AllCameras = true;
  User rightsNoRows = withPerms({kLiveView});
  User scopedUser = scoped({kLiveView, kArchiveView}, {{kCamA, live}, {kCamB, archive}});

  EXPECT_TRUE(AllowedCameras(&admin).Unrestricted());
  EXPECT_TRUE(AllowedCameras(&admin, {kArchiveView}).Unrestricted());
  EXPECT_TRUE(AllowedCameras(&allCams).Unrestricted());
  EXPECT_TRUE(AllowedCameras(&allCams, {kArchiveView, kLiveView}).Unrestricted());

  // The all-cameras flag with a key the roles lack: nothing at all.
  CameraScope lacking = AllowedCameras(&allCams, {kArchiveView});
  EXPECT_FALSE(lacking.Unrestricted());
  EXPECT_TRUE(lacking.IDs().empty());
  EXPECT_FALSE(lacking.Allows(kCamA));
  EXPECT_EQ(lacking.FilterArray(), std::vector<std::string>{std::string(kNilCameraID)});

  CameraScope none = AllowedCameras(&rightsNoRows, {kLiveView});
  EXPECT_FALSE(none.Unrestricted());
  EXPECT_EQ(none.FilterArray(), std::vector<std::string>{std::string(kNilCameraID)});

  CameraScope liveOnly = AllowedCameras(&scopedUser, {kLiveView});
  EXPECT_EQ(liveOnly.IDs(), std::vector<std::string>{kCamA});
  EXPECT_TRUE(liveOnly.Allows(kCamA));
  EXPECT_FALSE(liveOnly.Allows(kCamB));
  auto either = AllowedCameras(&scopedUser, {kLiveView, kArchiveView}).IDs();
  std::sort(either.begin(), either.end());
  EXPECT_EQ(either, (std::vector<std::string>{kCamA, kCamB}));
  auto visible = AllowedCameras(&scopedUser).IDs();
  EXPECT_EQ(visible.size(), 2u);

  EXPECT_TRUE(CameraScope::All().FilterArray().empty());
  EXPECT_TRUE(CameraScope::All().Allows(kNoCam));
}

TEST(User, Json) {
  User u = withPerms({kLiveView, kEventsAck});
  u.ID = "id-1";
  u.Username = "Оператор1";
  u.FullName = "Иван";
  u.Enabled = true;
  u.AuthVersion = 7;
  EXPECT_EQ(base::json_encode(nlohmann::ordered_json(u)),
            R"({"id":"id-1","username":"Оператор1","full_name":"Иван","enabled":true,)"
            R"("roles":null,"permissions":{"events.ack":true,"live.view":true},)"
            R"("all_cameras":false,"cameras":null})");
  u.Roles.emplace();
  u.Cameras.emplace();
  (*u.Cameras)[kCamA] = CameraRights{.Configure = true, .PTZ = true};
  std::string j = base::json_encode(nlohmann::ordered_json(u));
  EXPECT_NE(j.find(R"("roles":[])"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("cameras":{"11111111-1111-1111-1111-111111111111":)"
                   R"({"configure":true,"live":false,"archive":false,"export":false,"ptz":true}})"),
            std::string::npos)
      << j;
}

}  // namespace
}  // namespace korvanta::auth
