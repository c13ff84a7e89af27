// The camera manager: the process-wide set of running channels by camera
// id, each run on a thread of its own under a context derived from the
// base (the server's root) context, and the owner of the process-wide
// resource budgets. Every committed or closed segment of every channel goes
// to one segment callback, on that channel's record writer thread.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "camera/channel.h"
#include "recorder/segmenter.h"
#include "resource/resources.h"

namespace korvanta::camera {

class Manager {
 public:
  // log absent: the process log. on_segment may be absent.
  Manager(base::Context base, Logger log, recorder::SegmentCallback on_segment);
  // Cancels and joins whatever still runs.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts a channel; throws the base context's error once it has ended,
  // or "канал %s уже запущен" for an id in the set.
  std::shared_ptr<Channel> Start(Options opts);
  // Cancels the channel and returns once its Run has returned (last segment
  // closed, tracks closed); throws "канал %s не запущен" for an unknown id.
  void Stop(const std::string& id);
  // Stop that waits at most wait: a channel that has not ended by then (its
  // writer stuck on a disk that no longer answers) is taken out of the set
  // all the same and its thread left to end on its own; Wait and the
  // destructor still wait for it. False when it was left behind.
  bool StopWithin(const std::string& id, base::Duration wait);
  std::shared_ptr<Channel> Get(const std::string& id) const;
  std::vector<std::shared_ptr<Channel>> All() const;
  // Every running channel anchors its timelines afresh (Channel::Reanchor).
  void Reanchor() const;
  // Returns when every channel thread has ended; holds the manager's lock
  // for writing all the while, so nothing else reaches the manager then.
  void Wait();
  const std::shared_ptr<resource::Resources>& Resources() const { return resources_; }

 private:
  struct Entry;

  void taskDone();

  const base::Context base_;
  const Logger log_;
  const recorder::SegmentCallback onSegment_;
  const std::shared_ptr<resource::Resources> resources_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> channels_;

  // The wait group of channel threads.
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int running_ = 0;
};

std::unique_ptr<Manager> NewManager(base::Context base, Logger log,
                                    recorder::SegmentCallback on_segment);

}  // namespace korvanta::camera
