// The export manager: durable export jobs, run a few at a time within a
// size quota, cancelled, deleted and expired, each written to its own job
// directory under the exports directory, which one server owns at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "exports/builder.h"
#include "exports/manifest.h"

namespace korvanta::exports {

inline const base::Sentinel ErrExportBusy{"очередь или квота выгрузок исчерпана; повторите позже"};

struct Limits {
  int Concurrent = 0;
  std::int64_t MaxBytes = 0;
  int Queued = 0;
  std::int64_t QuotaBytes = 0;
  base::Duration TTL{0};
};
Limits DefaultLimits();
// Zero quota and TTL take their defaults; bounds are checked
// ("неверные ограничения выгрузки").
Limits normalized(Limits l);

struct Request {
  std::string OwnerID;
  std::string CameraID;
  std::string CameraName;
  Stamp From;
  Stamp To;
  std::string ExportedBy;
  std::string InitPath;
  std::vector<Segment> Segments;
};

struct Job {
  std::string ID;
  std::string State;
  std::string Error;
  std::string Camera;
  std::string Name;
  Stamp From, To, Started, Finished, Expires;
  std::string FileName;
  std::int64_t Size = 0;
  std::string SHA256;
};
// The job's JSON text as the API and the job file show it.
std::string jobJSON(const Job& j);

using AcquireFunc =
    std::function<void(const base::Context&, const std::string& id, const Request&, base::Time until)>;
using ReleaseFunc = std::function<void(const base::Context&, const std::string& id)>;

struct Options {
  Limits limits;
  AcquireFunc Acquire;  // may be empty: always succeeds
  ReleaseFunc Release;  // may be empty: does nothing
};

class Manager {
 public:
  // Opens (and locks) dir, recovers its jobs and starts the scheduler.
  static std::unique_ptr<Manager> NewManager(const std::string& dir,
                                             const base::Ed25519PrivateKey& key,
                                             std::optional<Options> options = std::nullopt);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetLimits(Limits l);
  Job Start(const std::string& id, Limits l, Request r);
  void Cancel(const std::string& id);
  void Delete(const std::string& id);
  void Close();
  std::optional<Job> Get(const std::string& id) const;
  std::vector<Job> List() const;
  std::string FilePath(const std::string& id, const std::string& name) const;
  std::string PublicKey() const;
  const std::string& Dir() const { return dir_; }

  struct record {
    int Version = 1;
    Job job;
    Request request;
    std::int64_t MaxBytes = 0;
    Stamp Deadline;
  };

 private:
  Manager(std::string dir, const base::Ed25519PrivateKey& key, Options o);

  void loop();
  void worker(std::string id, base::Context ctx);
  void roundLocked();
  void failLocked(record& r, const std::string& msg);
  void acquire(const base::Context& ctx, const record& r);
  void release(const std::string& id);
  void signal();

  // The job directory's side.
  void save(const record& r);
  void cleanOutput(record& r);
  void pruneLocked(base::Time now);
  void recover();
  void run(const base::Context& ctx, const std::string& id, std::int64_t max_bytes,
           const Request& req);

  std::string dir_;
  base::Ed25519PrivateKey key_;
  mutable std::shared_mutex mu_;
  std::map<std::string, record> jobs_;
  std::map<std::string, base::Context> active_;
  Limits limits_;
  Options hooks_;
  base::Context ctx_;
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wake_ = false;
  std::thread scheduler_;
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;  // job threads still running
  std::optional<base::Registration> onDone_;
  bool closed_ = false;
  std::optional<base::FileLock> lock_;
};

// Total size of the regular files under dir.
std::int64_t directoryBytes(const std::string& dir);

// The job file's text and its reading (member names in any case).
std::string recordJSON(const Manager::record& r);
Manager::record parseRecord(std::string_view text);

}  // namespace korvanta::exports
