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
#include <string>

#include "audiolevel/meter.h"
#include "base/asio.h"
#include "base/context.h"
#include "base/time.h"
#include "camera/channel.h"
#include "camera/manager.h"
#include "catalog/publisher.h"
#include "config/chain.h"
#include "events/bus.h"
#include "recorder/commit.h"
#include "store/pool.h"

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

class App {
 public:
  App(std::shared_ptr<store::DB> db, base::Context root);

  // Set once at start-up, before any camera starts.
  void SetCatalog(catalog::Publisher* p) { catalog_ = p; }
  void SetManager(camera::Manager* m) { cams_ = m; }
  void SetBus(events::Bus* b) { bus_ = b; }

  awaitable<void> startCamera(base::Context ctx, std::string id, std::string name,
                              std::string uri);
  awaitable<void> startCameraLocked(base::Context ctx, std::string id, std::string name,
                                    std::string uri);
  void rememberStartResult(const std::string& id, const std::exception_ptr& err);
  awaitable<void> stopCamera(std::string id);
  awaitable<void> stopCameraLocked(std::string id);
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
};

}  // namespace korvanta::server
