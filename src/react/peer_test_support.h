// Loopback peers of the action tests: the Python SMTP and HTTP receivers
// in testdata/, and a small CA made with openssl.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "support/check.h"
#include "support/tempdir.h"

namespace korvanta::react::testpeer {

inline std::string Script(const std::string& name) {
  return std::string(KORVANTA_SOURCE_DIR) + "/src/react/testdata/" + name;
}

// One peer process: "ready PORT" on its first line, then one JSON record
// per line. Stopped by its pid when the object goes.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    base::ChildOptions co;
    co.argv = {"/usr/bin/python3"};
    co.argv.insert(co.argv.end(), args.begin(), args.end());
    co.in = base::Stdio::Pipe;
    co.out = base::Stdio::Pipe;
    co.err = base::Stdio::Null;
    child_ = base::Child::Start(co);
    reader_ = std::thread([this] { read(); });
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(30), [this] { return port_ > 0 || closed_; }) ||
        port_ <= 0) {
      lk.unlock();
      stop();
      throw std::runtime_error("peer did not start: " + args.front());
    }
  }
  ~Peer() { stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int Port() const { return port_; }
  std::vector<nlohmann::json> Records() {
    std::lock_guard lk(mu_);
    return records_;
  }
  // Records whose member key equals value.
  std::vector<nlohmann::json> With(const std::string& key, const std::string& value) {
    std::vector<nlohmann::json> out;
    for (auto& r : Records()) {
      if (r.contains(key) && r[key] == value) out.push_back(r);
    }
    return out;
  }
  bool WaitFor(const std::string& key, const std::string& value, std::size_t n = 1) {
    return testing::Eventually([&] { return With(key, value).size() >= n; },
                               std::chrono::seconds(20));
  }

 private:
  void stop() {
    if (!child_) return;
    child_->Kill();
    child_->Wait();
    if (reader_.joinable()) reader_.join();
    child_.reset();
  }
  void read() {
    std::string buf;
    char chunk[4096];
    const int fd = child_->StdoutFd();
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) < 0) break;
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        std::lock_guard lk(mu_);
        if (port_ == 0 && line.rfind("ready ", 0) == 0) {
          port_ = std::atoi(line.c_str() + 6);
        } else if (!line.empty()) {
          records_.push_back(nlohmann::json::parse(line, nullptr, false));
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<base::Child> child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  int port_ = 0;
  bool closed_ = false;
  std::vector<nlohmann::json> records_;
};

// A CA and a certificate it signed for localhost, 127.0.0.1, 127.0.0.2 and ::1.
struct Certificates {
  testing::TempDir dir;
  std::string ca, cert, key;

  Certificates() {
    ca = dir / "ca.pem";
    cert = dir / "server.pem";
    key = dir / "server.key";
    const std::string caKey = dir / "ca.key", csr = dir / "server.csr", ext = dir / "ext.cnf";
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", caKey, "-out", ca, "-days", "2", "-subj", "/CN=Korvanta Test CA"});
    run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost"});
    {
      FILE* f = std::fopen(ext.c_str(), "w");
      std::fputs("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:::1\n", f);
      std::fclose(f);
    }
    run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial",
         "-out", cert, "-days", "2", "-extfile", ext});
  }

 private:
  static void run(std::vector<std::string> argv) {
    base::ProcessOptions o;
    o.argv = std::move(argv);
    o.timeout = std::chrono::seconds(30);
    base::ProcessResult r = base::RunProcess(base::Context(), o);
    if (!r.Success()) throw std::runtime_error("openssl: " + r.err);
  }
};

}  // namespace korvanta::react::testpeer
