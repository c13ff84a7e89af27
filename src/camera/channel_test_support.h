// Shared by the channel tests: a logger that keeps its lines, a channel
// run on a thread of its own, and segment callbacks that keep what came.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "camera/channel.h"
#include "recorder/commit.h"

namespace korvanta::camera::testing {

struct Line {
  base::log::Level level;
  std::string msg;
  std::map<std::string, std::string, std::less<>> fields;
};

class Lines {
 public:
  Logger Log() {
    return [this](base::log::Level l, std::string_view msg,
                  std::initializer_list<base::log::Field> fields) {
      Line line{l, std::string(msg), {}};
      for (const auto& f : fields) line.fields.emplace(std::string(f.key), f.value);
      std::lock_guard lk(mu_);
      lines_.push_back(std::move(line));
    };
  }
  std::vector<Line> With(std::string_view msg) const {
    std::lock_guard lk(mu_);
    std::vector<Line> out;
    for (const auto& l : lines_) {
      if (l.msg == msg) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

class Segments {
 public:
  recorder::SegmentCallback Callback() {
    return [this](const recorder::Segment& s) {
      std::lock_guard lk(mu_);
      all_.push_back(s);
      if (onSegment) onSegment(s);
    };
  }
  std::vector<recorder::Segment> Closed() const {
    std::lock_guard lk(mu_);
    std::vector<recorder::Segment> out;
    for (const auto& s : all_) {
      if (!s.Active) out.push_back(s);
    }
    return out;
  }
  std::vector<recorder::Segment> All() const {
    std::lock_guard lk(mu_);
    return all_;
  }
  // Runs inside the callback (on the record writer).
  std::function<void(const recorder::Segment&)> onSegment;

 private:
  mutable std::mutex mu_;
  std::vector<recorder::Segment> all_;
};

// A channel whose Run goes on a thread until Stop.
class Running {
 public:
  Running(Options o, recorder::SegmentCallback cb)
      : ch_(NewChannel(std::move(o))), ctx_(base::Context().WithCancel()) {
    thread_ = std::thread([this, cb = std::move(cb)] { err_ = ch_->Run(ctx_, cb); });
  }
  ~Running() { Stop(); }
  void Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  Channel& operator*() { return *ch_; }
  Channel* operator->() { return ch_.get(); }
  const std::shared_ptr<Channel>& ptr() const { return ch_; }
  std::exception_ptr Err() const { return err_; }

 private:
  std::shared_ptr<Channel> ch_;
  base::Context ctx_;
  std::thread thread_;
  std::exception_ptr err_;
};

// Nothing listens there: the ingest client keeps reconnecting while the
// test feeds frames itself.
inline constexpr const char* kDeadUrl = "rtsp://127.0.0.1:1/none";

}  // namespace korvanta::camera::testing
