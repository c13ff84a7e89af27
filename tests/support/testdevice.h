// The test ONVIF device (tests/onvif/test_device.py): device, media, PTZ
// and event services on 127.0.0.1 with real user name token checks, run
// for one test and stopped by its pid when the object goes. The test
// scripts answers and queues notifications over its control paths.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace korvanta::base {
class Child;
}

namespace korvanta::testing {

struct DeviceOptions {
  std::string user, password;  // empty user: no checks
  std::string rtspMain = "rtsp://127.0.0.1:8554/cam";
  std::string rtspSub;
  // Where it listens; a network namespace of the test runs it there.
  std::string address = "127.0.0.1";
  std::string netns = "";
  int port = 0;  // 0: the kernel picks one
  bool wsd = false;  // answer WS-Discovery probes
};

struct DeviceRequest {
  std::string path, action, auth;  // auth: "ok", "none" or why refused
  int status = 0;
  std::string body;  // the request as it came
};

class TestDevice {
 public:
  explicit TestDevice(DeviceOptions opts = {});
  ~TestDevice();
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  int Port() const { return port_; }
  // "ADDRESS:PORT"
  std::string HostPort() const;
  // http://ADDRESS:PORT/onvif/device_service
  std::string DeviceURL() const;

  // POST /control/<what> with a JSON document; answers the reply's body.
  std::string Control(const std::string& what, const std::string& json = "{}");
  std::vector<DeviceRequest> Requests();
  // Requests of that action.
  int Count(const std::string& action);

  // GET of a control path (such as "probes").
  std::string Get(const std::string& what);

  void Stop();

 private:
  std::string exchange(const std::string& method, const std::string& path, const std::string& body);

  DeviceOptions opts_;
  std::unique_ptr<base::Child> child_;
  int port_ = 0;
};

// One plain HTTP/1.0 exchange with 127.0.0.1:port (or address:port);
// answers the body.
std::string HttpExchange(int port, const std::string& method, const std::string& path,
                         const std::string& body, const std::string& address = "127.0.0.1");

}  // namespace korvanta::testing
