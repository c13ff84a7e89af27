// The update checker: fetches and verifies the release manifest, keeps what
// it found, downloads the package for this host with its checks, and
// writes the install request that the outside installer waits for.
//
//   auto upd = update::New("2.0.4", dir, update::BuiltinKeys(), urlHook, autoHook);
//   base::Spawn(ex, upd->Run(root), "update");
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "update/manifest.h"

namespace korvanta::update {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Answered by every operation that a running check or download excludes.
inline const base::Sentinel errBusy{"проверка или скачивание обновления уже выполняется"};

struct State {
  std::string current;
  std::string available;
  ReleaseTime released_at;
  std::string notes;
  bool critical = false;
  std::optional<base::Time> checked_at;
  std::string problem;
  std::string downloaded;
  bool downloading = false;
  std::int64_t bytes_done = 0;
  std::int64_t bytes_total = 0;
  bool auto_install = false;
  bool auto_critical = false;
};

// A State as the API writes it: empty members left out but for current,
// auto_install and auto_critical.
nlohmann::ordered_json StateJSON(const State& s);

struct CheckResult {
  update::State state;
  std::exception_ptr err;  // null after a successful check
};

// Paths and clock, replaceable by tests.
struct Options {
  std::string systemdDir = "/run/systemd/system";
  std::string installer = "/usr/bin/korvanta-update";
  std::string debianMarker = "/etc/debian_version";
  std::function<base::Time()> now;  // absent: the wall clock
  base::Duration firstCheck = std::chrono::minutes(2);
  base::Duration tick = std::chrono::minutes(30);
  base::Duration manifestLimit = std::chrono::seconds(20);
  base::Duration packageLimit = std::chrono::minutes(30);
  base::Duration downloadLimit = std::chrono::minutes(40);
};

class Checker : public std::enable_shared_from_this<Checker> {
 public:
  Checker(std::string version, std::string dir, PublisherKeys keys,
          std::function<std::string()> url, std::function<bool()> autoCritical, Options opts);

  // A copy with auto_install and auto_critical computed now. Calls the
  // auto-install hook, which may read the database: from a coroutine run it
  // on the blocking pool.
  update::State State() const;
  // The background loop; ends with the context.
  awaitable<void> Run(base::Context ctx);
  awaitable<CheckResult> Check(base::Context ctx);
  // Starts the download as a task of its own (limited to 40 min) and
  // answers at once; a refusal is thrown.
  awaitable<void> StartDownload(base::Context ctx);
  // A whole download in the caller's task; the package path.
  awaitable<std::string> Download(base::Context ctx);
  void RequestInstall();
  bool AutoInstallAvailable() const;

  // The automatic installation test of the loop (public for tests).
  awaitable<void> maybeAutoInstall(base::Context ctx);
  const std::string& Dir() const { return dir_; }

 private:
  struct Package {
    std::string version;
    update::File file;
    std::string format;
  };
  base::Time now() const;
  void fail(const std::string& message);
  std::string report(const std::string& address) const;
  void saveFile(const std::string& name, std::string_view data);
  Package packageLocked() const;
  void beginDownload();
  awaitable<void> checkOnce(base::Context ctx);
  awaitable<std::string> download(base::Context ctx);
  std::string fetchPackage(const base::Context& ctx, const Package& p);
  awaitable<void> autoStep(base::Context ctx);
  void finishDownload(const std::exception_ptr& err);
  void clearDownloaded();
  std::string packageFormat() const;
  update::State stateLocked() const;

  const std::string version_;
  const std::string dir_;
  const PublisherKeys keys_;
  const std::function<std::string()> url_;
  const std::function<bool()> autoCritical_;
  const Options opts_;

  mutable std::mutex mu_;
  bool checking_ = false;
  bool requested_ = false;
  std::optional<update::Manifest> manifest_;
  update::State state_;
};

std::shared_ptr<Checker> New(std::string version, std::string dir, PublisherKeys keys,
                             std::function<std::string()> url,
                             std::function<bool()> autoCritical, Options opts = {});

}  // namespace korvanta::update
