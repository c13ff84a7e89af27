#include "support/testdevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/process.h"
#include "support/netns.h"

#ifndef KORVANTA_TEST_DEVICE_SCRIPT
#error "KORVANTA_TEST_DEVICE_SCRIPT must name tests/onvif/test_device.py"
#endif

namespace korvanta::testing {

std::string HttpExchange(int port, const std::string& method, const std::string& path,
                         const std::string& body, const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw base::Error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    throw base::Error("test device: bad address " + address);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw base::Error("test device: connect failed");
  }
  std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t off = 0; off < req.size();) {
    ssize_t n = ::write(fd, req.data() + off, req.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t sep = out.find("\r\n\r\n");
  return sep == std::string::npos ? "" : out.substr(sep + 4);
}

TestDevice::TestDevice(DeviceOptions opts) : opts_(opts) {
  std::vector<std::string> argv = {"/usr/bin/python3", KORVANTA_TEST_DEVICE_SCRIPT,
                                   "--port",           std::to_string(opts.port),
                                   "--rtsp-main",      opts.rtspMain,
                                   "--address",        opts.address};
  if (opts.wsd) argv.push_back("--wsd");
  if (!opts.netns.empty()) argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", opts.netns});
  if (!opts.rtspSub.empty()) argv.insert(argv.end(), {"--rtsp-sub", opts.rtspSub});
  if (!opts.user.empty()) {
    argv.insert(argv.end(), {"--user", opts.user, "--password", opts.password});
  }
  base::ChildOptions co;
  co.argv = std::move(argv);
  co.in = base::Stdio::Null;
  co.out = base::Stdio::Pipe;
  co.err = base::Stdio::Inherit;
  child_ = base::Child::Start(co);
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{child_->StdoutFd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(child_->StdoutFd(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
    if (line.find("ready\n") != std::string::npos) {
      std::size_t at = line.find("port ");
      if (at != std::string::npos) port_ = std::atoi(line.c_str() + at + 5);
      break;
    }
  }
  if (port_ <= 0) {
    Stop();
    throw base::Error("test device did not come up: " + line);
  }
}

TestDevice::~TestDevice() { Stop(); }

void TestDevice::Stop() {
  if (!child_) return;
  if (!child_->TryWait().has_value()) {
    ::kill(child_->Pid(), SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!child_->TryWait().has_value() && std::chrono::steady_clock::now() < until) {
      ::usleep(20 * 1000);
    }
    child_->Kill();
    child_->Wait();
  }
  child_.reset();
}

std::string TestDevice::HostPort() const { return opts_.address + ":" + std::to_string(port_); }

std::string TestDevice::exchange(const std::string& method, const std::string& path,
                                 const std::string& body) {
  if (opts_.netns.empty()) return HttpExchange(port_, method, path, body, opts_.address);
  std::string out;
  NetnsPair::In(opts_.netns, [&] { out = HttpExchange(port_, method, path, body, opts_.address); });
  return out;
}

std::string TestDevice::Get(const std::string& what) { return exchange("GET", "/control/" + what, ""); }

std::string TestDevice::DeviceURL() const {
  return "http://" + HostPort() + "/onvif/device_service";
}

std::string TestDevice::Control(const std::string& what, const std::string& json) {
  return exchange("POST", "/control/" + what, json);
}

std::vector<DeviceRequest> TestDevice::Requests() {
  std::vector<DeviceRequest> out;
  auto j = nlohmann::json::parse(exchange("GET", "/control/requests", ""));
  for (const auto& r : j) {
    out.push_back({r["path"].get<std::string>(), r["action"].get<std::string>(),
                   r["auth"].get<std::string>(), r["status"].get<int>(),
                   r.value("body", std::string())});
  }
  return out;
}

int TestDevice::Count(const std::string& action) {
  int n = 0;
  for (const auto& r : Requests()) n += r.action == action;
  return n;
}

}  // namespace korvanta::testing
