// The application object: the one place that starts, stops and restarts
// camera channels, re-applies recording settings and hands every recorded
// segment to the catalogue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audiolevel/meter.h"
#include "base/asio.h"
#include "base/context.h"
#include "base/time.h"
#include "camera/channel.h"
#include "camera/manager.h"
#include "catalog/publisher.h"
#include "config/chain.h"
#include "detect/index.h"
#include "detect/pipeline.h"
#include "events/bus.h"
#include "health/net.h"
#include "health/smart.h"
#include "react/engine.h"
#include "recorder/commit.h"
#include "store/cameras.h"
#include "store/pool.h"

namespace korvanta::alarms {
struct Alarm;
}

namespace korvanta::server {

using boost::asio::awaitable;

// A lock coroutines and threads may both hold; never held by a thread that
// an event loop needs to make progress for the holder.
class CameraLock {
 public:
  awaitable<void> Lock(base::Context ctx);
  void LockThread();
  void Unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool locked_ = false;
  base::Signal freed_;
};

// From recording.mode: "off" '-', "event" 'e', "motion" 'm', else 'c'.
schedule::Mode recordingMode(const std::string& setting);
// The segment as the catalogue stores it (camera id and role are filled
// from the path by the persist function).
store::SegmentRecord segmentRecord(const recorder::Segment& s);

// A camera's detector settings from its chain and stored zone mask.
struct DetectorParams {
  detect::Params Params;
  detect::SabotageParams Sabotage;
  double FPS = 0;
  bool Enabled = true;
};

// The detector pipeline and motion index writer built for one start.
struct BuiltDetector {
  std::shared_ptr<detect::Pipeline> Pipe;
  std::shared_ptr<detect::IndexWriter> Index;
};

// The user name and password of the last "main" stream whose URI carries
// them, percent-decoded; empty when none does or a URI does not parse.
std::pair<std::string, std::string> mainCredentials(const std::vector<store::Stream>& streams);

// Camera-fed sets stay bounded: at most this many topics are remembered.
inline constexpr std::size_t kMaxSeenTopics = 4096;

class App;
}  // namespace korvanta::server
namespace korvanta::api {
struct RouterDeps;
}
namespace korvanta::server {

// The API's detector hooks bound to the application object.
void bindDetectorHooks(api::RouterDeps& deps, std::shared_ptr<App> app);

class App : public react::PTZ {
 public:
  App(std::shared_ptr<store::DB> db, base::Context root);
  ~App() override;

  // Moves the camera to its preset over a fresh PTZ connection; takes no
  // lock of the application object.
  awaitable<void> GotoPreset(base::Context ctx, std::string cameraID,
                             std::string preset) override;

  // Set once at start-up, before any camera starts.
  void SetCatalog(catalog::Publisher* p) { catalog_ = p; }
  void SetManager(camera::Manager* m) { cams_ = m; }
  void SetBus(events::Bus* b) { bus_ = b; }
  void SetHealth(std::shared_ptr<health::Net> n, std::shared_ptr<health::Smart> s) {
    net_ = std::move(n);
    smart_ = std::move(s);
  }

  awaitable<void> startCamera(base::Context ctx, std::string id, std::string name,
                              std::string uri);
  awaitable<void> startCameraLocked(base::Context ctx, std::string id, std::string name,
                                    std::string uri);
  void rememberStartResult(const std::string& id, const std::exception_ptr& err);
  awaitable<void> stopCamera(std::string id);
  // A finite wait leaves a channel that does not end in time behind.
  awaitable<void> stopCameraLocked(std::string id, base::Duration wait = base::Duration::max());
  awaitable<void> restartCamera(base::Context ctx, std::string id);
  awaitable<void> reloadRecording(base::Context ctx, std::string id,
                                  std::shared_ptr<camera::Channel> ch);
  std::shared_ptr<audiolevel::Meter> newAudioMeter(const std::string& id,
                                                   const config::Chain& chain);
  static audiolevel::Settings audioSettings(const config::Chain& chain);
  void onSegment(const recorder::Segment& s);
  awaitable<void> reloadCatalog(base::Context ctx);
  // Starts every enabled camera with a main stream; only a failure to read
  // the camera list is thrown.
  awaitable<void> restoreChannels(base::Context ctx);
  // The update checker's hooks: the manifest address and the auto-install
  // switch from the system settings (empty and false when unreadable).
  std::string updateURL();
  bool autoCritical();

  // The storage-pool watch (every 30 s): pending starts, then every
  // channel's pool.
  awaitable<void> watchPools(base::Context ctx);
  awaitable<void> retryPendingStarts(base::Context ctx);
  awaitable<void> checkPools(base::Context ctx);
  awaitable<void> checkCameraPool(base::Context ctx, std::shared_ptr<camera::Channel> ch);
  // The health watch: network rates every 5 s, disks every SMART period.
  awaitable<void> watchHealth(base::Context ctx);
  awaitable<base::Duration> smartEvery();
  awaitable<void> checkDisks(base::Context ctx);
  // The clock monitor's threshold: the setting, read at most once a minute;
  // blocks the caller up to 5 s when it reads.
  base::Duration clockJump();
  // Detectors and camera alarms.
  awaitable<DetectorParams> detectorParams(base::Context ctx, std::string id, config::Chain chain);
  awaitable<BuiltDetector> newDetector(base::Context ctx, std::string id, config::Chain chain,
                                       std::string poolPath, std::string volumeID);
  void startDetector(std::shared_ptr<camera::Channel> ch, BuiltDetector d);
  // Cancels the camera's detector and waits for its task; blocks.
  void stopDetector(const std::string& id);
  // The same with a bound: false when the task has not ended within wait
  // (its index write hangs on a disk that no longer answers); it is left.
  bool stopDetectorWithin(const std::string& id, base::Duration wait);
  // The channel shut-down: every detector, after the channels have ended.
  void stopDetectors();
  awaitable<void> reloadDetector(base::Context ctx, std::string id);
  std::pair<detect::Stats, bool> detectorStats(const std::string& id) const;
  void setDetectMask(const std::string& id, std::span<const std::uint8_t> mask);
  // The running detector's parameters, mask included; nullopt when none runs.
  std::optional<detect::Params> runningDetectorParams(const std::string& id) const;
  void startAlarms(const store::CameraDetail& d);
  void stopAlarms(const std::string& id);
  void noteUnknownTopic(const std::string& id, const std::string& topic);
  void onAlarm(const alarms::Alarm& a);
  bool AlarmsRunning(const std::string& id) const;

  CameraLock& cameraLock() { return cameraMu_; }
  // Copies for the watches and tests.
  std::map<std::string, base::Time> PendingStarts() const;
  std::string WritingPool(const std::string& id) const;

 private:
  CameraLock cameraMu_;
  mutable std::mutex pendingMu_;
  std::map<std::string, base::Time> pendingStarts_;
  catalog::Publisher* catalog_ = nullptr;
  std::shared_ptr<store::DB> db_;
  camera::Manager* cams_ = nullptr;
  base::Context ctx_;
  events::Bus* bus_ = nullptr;
  mutable std::mutex writeMu_;
  std::map<std::string, std::string> writing_;
  // Set under the camera lock while a pool move starts the camera again:
  // the move has raised its own event.
  bool moving_ = false;
  std::shared_ptr<health::Net> net_;
  std::shared_ptr<health::Smart> smart_;
  std::mutex diskMu_;
  std::map<std::string, std::string> diskSeen_;
  std::mutex jumpMu_;
  base::Duration jumpVal_{0};
  base::MonoClock::time_point jumpAt_{};

  struct detector {
    std::shared_ptr<detect::Pipeline> pipe;
    base::Context ctx;
    std::thread task;  // joined: the detector has ended
    // Set as the task's last step, so a stop may give up waiting.
    struct end {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    std::shared_ptr<end> ended = std::make_shared<end>();
  };
  mutable std::mutex detMu_;
  std::map<std::string, std::shared_ptr<detector>> detect_;

  mutable std::mutex alarmMu_;
  std::map<std::string, base::Context> alarms_;  // the cancel of each puller's task
  std::set<std::string> seenTopics_;
  // One event-loop thread carries every puller: pulls are coroutines.
  std::unique_ptr<base::Runtime> alarmLoop_;
};

}  // namespace korvanta::server
