// The test camera: an RTSP server on 127.0.0.1 (tests/camera/test_camera.py
// on GStreamer) serving generated H.264 and optional AAC, started for one
// test and stopped by its pid when the object goes.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"

namespace korvanta::base {
class Child;
}

namespace korvanta::testing {

struct CameraOptions {
  enum class Auth { Basic, Digest };

  // The TCP port on 127.0.0.1; 0 lets the kernel pick a free one. A given
  // port lets a test bring a camera back where a client still looks for it.
  int port = 0;
  std::string path = "/cam";
  // Further paths serving the same pictures.
  std::vector<std::string> also_paths;
  // Where it listens; a network namespace of the test runs it there.
  std::string address = "127.0.0.1";
  std::string netns = "";
  int width = 640;
  int height = 360;
  int fps = 25;
  int gop = 25;  // frames from one key frame to the next
  int bitrate_kbps = 1000;
  std::string profile = "high";  // "baseline", "main" or "high"
  bool audio = false;            // an AAC track beside the video
  // Camera quirks. SPS and PPS only in the SDP's sprop-parameter-sets,
  // never in the stream:
  bool params_in_sdp_only = false;
  // An AAC track announced in the SDP whose RTP never flows (implies audio):
  bool silent_audio = false;
  // "ball" (moving), "black" (a covered lens) or "noise" (every frame new:
  // the stream keeps to its bit rate); SwitchPattern swaps it with black.
  std::string pattern = "ball";
  // ARGB behind the ball: black by default (a dark scene), 0xff808080 lit.
  std::string background = "0xff000000";
  // An MP4 file whose H.264 track is served once, as fast as the client
  // reads it, instead of generated video (size, rate and audio then unused).
  std::string file;
  // Authentication is on when user is not empty.
  std::string user;
  std::string password;
  Auth auth = Auth::Basic;
  // Digest only: the qop the challenge offers ("auth" or "auth,auth-int");
  // answers must then use qop=auth. Empty: no qop, as GStreamer sends.
  std::string qop;
  // How long the camera may take to come up before the test fails.
  base::Duration ready_timeout = std::chrono::seconds(30);
};

class TestCamera {
 public:
  // Starts the camera on opts.port (a free one when 0) and waits until it
  // serves; throws base::Error with the camera's own diagnostics when it
  // does not come up (a port in use among them).
  explicit TestCamera(CameraOptions opts = {});
  // Stop().
  ~TestCamera();
  TestCamera(const TestCamera&) = delete;
  TestCamera& operator=(const TestCamera&) = delete;

  // rtsp://[user:password@]ADDRESS:PORT/path, credentials percent-encoded.
  std::string Url() const;
  // The same without credentials.
  std::string UrlWithoutCredentials() const;
  // The same with other credentials (to test refusals).
  std::string UrlWithCredentials(const std::string& user, const std::string& password) const;
  int Port() const { return port_; }
  pid_t Pid() const;
  // The picture to black or back, while serving.
  void SwitchPattern();
  const CameraOptions& Options() const { return opts_; }

  // SIGTERM, then SIGKILL to its process group after a grace period; waits
  // for it. Idempotent.
  void Stop();
  // What the camera wrote to standard error so far (the last 64 KiB).
  std::string Stderr() const;

 private:
  void Drain();

  CameraOptions opts_;
  std::unique_ptr<base::Child> child_;
  std::thread drain_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int port_ = 0;
  bool ready_ = false;
  bool out_closed_ = false;
  bool stopping_ = false;
  std::string out_line_;
  std::string err_;
};

// The path of the camera script ($KORVANTA_TEST_CAMERA overrides the one in
// the source tree).
std::string CameraScript();

}  // namespace korvanta::testing
