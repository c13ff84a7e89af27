#include "api/camera_uri.h"

#include <gtest/gtest.h>

namespace korvanta::api {
namespace {

TEST(CameraURI, MaskHidesEveryPasswordCharacter) {
  struct Case {
    const char* uri;
    const char* want;
  } cases[] = {
      {"rtsp://admin:secret@10.0.0.5:554/live", "rtsp://admin:•••@10.0.0.5:554/live"},
      // No user information: nothing to hide, the port's colon included.
      {"rtsp://10.0.0.5:554/live", "rtsp://10.0.0.5:554/live"},
      {"rtsp://10.0.0.5/live?x=1", "rtsp://10.0.0.5/live?x=1"},
      // A user without a password.
      {"rtsp://admin@10.0.0.5/live", "rtsp://admin@10.0.0.5/live"},
      // "@" in the password and in the path.
      {"rtsp://admin:p@ss@10.0.0.5/live", "rtsp://admin:•••@10.0.0.5/live"},
      {"rtsp://admin:pw@10.0.0.5/a@b", "rtsp://admin:•••@10.0.0.5/a@b"},
      {"rtsp://10.0.0.5/a@b", "rtsp://10.0.0.5/a@b"},
      // A raw "/", "?" or "#" in the password cuts the authority short: the
      // whole password still goes.
      {"rtsp://admin:pa/ss@10.0.0.5/live", "rtsp://admin:•••@10.0.0.5/live"},
      {"rtsp://admin:pa?ss@10.0.0.5/live", "rtsp://admin:•••@10.0.0.5/live"},
      {"rtsp://admin:pa#ss@10.0.0.5/live", "rtsp://admin:•••@10.0.0.5/live"},
      {"rtsp://admin:a/b/c@10.0.0.5/x@y", "rtsp://admin:•••@y"},
      // Percent-encoded passwords are hidden as they stand.
      {"rtsp://admin:p%40ss@10.0.0.5/live", "rtsp://admin:•••@10.0.0.5/live"},
      {"rtsp://admin:@10.0.0.5/live", "rtsp://admin:•••@10.0.0.5/live"},
      {"10.0.0.5:554", "10.0.0.5:554"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(maskPassword(c.uri), c.want) << c.uri;
}

TEST(CameraURI, CredentialsComeFromTheUserInformation) {
  struct Case {
    const char* uri;
    bool found;
    const char* user;
    const char* pass;
  } cases[] = {
      {"rtsp://admin:secret@cam/live", true, "admin", "secret"},
      {"rtsp://admin:p%40ss%3Aw@cam/live", true, "admin", "p@ss:w"},
      {"rtsp://admin@cam/live", true, "admin", ""},
      {"rtsp://cam/live@x", false, "", ""},
      {"rtsp://admin:bad%zz@cam/", false, "", ""},
      {"cam:554", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    auto got = userInfo(c.uri);
    EXPECT_EQ(got.has_value(), c.found) << c.uri;
    auto [user, pass] = credentialsFromURI(c.uri);
    EXPECT_EQ(user, c.user) << c.uri;
    EXPECT_EQ(pass, c.pass) << c.uri;
  }
}

TEST(CameraURI, CameraCredentialsPreferTheFirstStreamCarryingThem) {
  store::CameraDetail cam;
  store::Stream main, sub;
  main.Role = "main";
  main.URI = "rtsp://cam/main";
  sub.Role = "sub";
  sub.URI = "rtsp://op:sub@cam/sub";
  cam.Streams = {main, sub};
  // Quality reads them from any stream; the PTZ device only from main.
  EXPECT_EQ(cameraCreds(cam), (Credentials{"op", "sub"}));
  EXPECT_EQ(credentialsFromURI(mainStream(cam)), Credentials{});
  cam.Streams[0].URI = "rtsp://adm:main@cam/main";
  EXPECT_EQ(cameraCreds(cam), (Credentials{"adm", "main"}));
  EXPECT_EQ(mainStream(cam), "rtsp://adm:main@cam/main");
}

TEST(CameraURI, AddressHostIgnoresCredentialsPortsAndCase) {
  struct Case {
    const char* address;
    const char* host;
  } cases[] = {
      {"rtsp://u:p@Cam.Local:554/x", "cam.local"},
      {"u:p@cam:80", "cam"},
      {"cam", "cam"},
      {"127.0.0.2:8554", "127.0.0.2"},
      {"rtsp://[::1]:554/x", "::1"},
      {"http://10.0.0.5/onvif/device_service", "10.0.0.5"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(addressHost(c.address), c.host) << c.address;
}

}  // namespace
}  // namespace korvanta::api
