#include "camera/manager.h"

#include <utility>

#include "base/format.h"

namespace korvanta::camera {

// One channel of the set: its cancel handle, its completion signal and the
// thread that runs it.
struct Manager::Entry {
  std::shared_ptr<Channel> channel;
  base::Context ctx;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void finish() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
  }
  void waitDone() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
  bool waitDoneFor(base::Duration d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return done; });
  }
};

std::unique_ptr<Manager> NewManager(base::Context base, Logger log,
                                    recorder::SegmentCallback on_segment) {
  return std::make_unique<Manager>(std::move(base), std::move(log), std::move(on_segment));
}

Manager::Manager(base::Context base, Logger log, recorder::SegmentCallback on_segment)
    : base_(std::move(base)),
      log_(std::move(log)),
      onSegment_(std::move(on_segment)),
      resources_(resource::NewResources()) {}

Manager::~Manager() {
  std::map<std::string, std::shared_ptr<Entry>> left;
  {
    std::unique_lock lk(mu_);
    left.swap(channels_);
  }
  for (auto& [id, e] : left) e->ctx.Cancel();
  for (auto& [id, e] : left) {
    if (e->thread.joinable()) e->thread.join();
  }
  // Channels left behind by StopWithin still use this object.
  std::unique_lock wl(wgMu_);
  wgCv_.wait(wl, [&] { return running_ == 0; });
}

std::shared_ptr<Channel> Manager::Start(Options opts) {
  std::unique_lock lk(mu_);
  if (base_.Done()) std::rethrow_exception(base_.Err());
  if (channels_.count(opts.ID) != 0) throw base::errorf("канал %s уже запущен", opts.ID);
  if (!opts.Log) opts.Log = log_;
  opts.Resources = resources_;
  const std::string id = opts.ID;
  auto e = std::make_shared<Entry>();
  e->channel = NewChannel(std::move(opts));
  e->ctx = base_.WithCancel();
  {
    std::lock_guard wl(wgMu_);
    ++running_;
  }
  e->thread = std::thread([this, e, id] {
    std::exception_ptr err = e->channel->Run(e->ctx, onSegment_);
    if (err && !e->ctx.Done()) {
      if (log_) {
        log_(base::log::Level::Error, "канал остановлен с ошибкой", {{"camera", id}, {"err", err}});
      } else {
        base::log::Error("канал остановлен с ошибкой", {{"camera", id}, {"err", err}});
      }
    }
    e->finish();
    taskDone();
  });
  channels_.emplace(id, e);
  return e->channel;
}

void Manager::taskDone() {
  std::lock_guard lk(wgMu_);
  if (--running_ == 0) wgCv_.notify_all();
}

void Manager::Stop(const std::string& id) {
  std::shared_ptr<Entry> e;
  {
    std::unique_lock lk(mu_);
    auto it = channels_.find(id);
    if (it != channels_.end()) e = it->second;
  }
  if (!e) throw base::errorf("канал %s не запущен", id);
  e->ctx.Cancel();
  e->waitDone();
  std::thread t;
  {
    std::unique_lock lk(mu_);
    auto it = channels_.find(id);
    if (it != channels_.end() && it->second == e) {
      channels_.erase(it);
      t = std::move(e->thread);
    }
  }
  // Past its completion signal the thread has only its last steps left.
  if (t.joinable()) t.join();
}

bool Manager::StopWithin(const std::string& id, base::Duration wait) {
  std::shared_ptr<Entry> e;
  {
    std::unique_lock lk(mu_);
    auto it = channels_.find(id);
    if (it != channels_.end()) e = it->second;
  }
  if (!e) throw base::errorf("канал %s не запущен", id);
  e->ctx.Cancel();
  const bool ended = e->waitDoneFor(wait);
  std::thread t;
  {
    std::unique_lock lk(mu_);
    auto it = channels_.find(id);
    if (it != channels_.end() && it->second == e) {
      channels_.erase(it);
      t = std::move(e->thread);
    }
  }
  if (!t.joinable()) return ended;
  if (ended) {
    t.join();
  } else {
    t.detach();
  }
  return ended;
}

std::shared_ptr<Channel> Manager::Get(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second->channel;
}

std::vector<std::shared_ptr<Channel>> Manager::All() const {
  std::shared_lock lk(mu_);
  std::vector<std::shared_ptr<Channel>> out;
  out.reserve(channels_.size());
  for (const auto& [id, e] : channels_) out.push_back(e->channel);
  return out;
}

void Manager::Reanchor() const {
  for (const auto& ch : All()) ch->Reanchor();
}

void Manager::Wait() {
  std::unique_lock lk(mu_);
  std::unique_lock wl(wgMu_);
  wgCv_.wait(wl, [&] { return running_ == 0; });
}

}  // namespace korvanta::camera
