// Small helpers of the bus tests: waiting for the workers, recording what
// reaches a store or a sink, and running a bus until stopped.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "events/bus.h"
#include "support/check.h"

namespace korvanta::events::bustest {

// Waits for a condition the workers bring about; the bound only keeps a
// broken bus from hanging the test run.
inline bool Eventually(const std::function<bool()>& cond) {
  return korvanta::testing::Eventually(cond, std::chrono::seconds(30));
}

// Problem texts as the bus reports them, in order.
struct Problems {
  std::mutex mu;
  std::vector<std::string> lines;
  ProblemLog Log() {
    return [this](const std::string& text) {
      std::lock_guard lk(mu);
      lines.push_back(text);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// Records what reaches it; thread-safe.
struct Recorder {
  std::mutex mu;
  std::vector<Event> got;
  void Add(Event e) {
    std::lock_guard lk(mu);
    got.push_back(std::move(e));
  }
  std::size_t Size() {
    std::lock_guard lk(mu);
    return got.size();
  }
  std::vector<Event> All() {
    std::lock_guard lk(mu);
    return got;
  }
};

// A sink that records into r.
inline Sink Into(Recorder* r) {
  return [r](Event e) -> boost::asio::awaitable<void> {
    r->Add(std::move(e));
    co_return;
  };
}

// Runs the bus on a small runtime until Stop.
class Running {
 public:
  explicit Running(Bus& bus) : rt_(2) {
    boost::asio::co_spawn(rt_.executor(), bus.Run(ctx_),
                          [this](const std::exception_ptr&) { done_.set_value(); });
  }
  ~Running() { Stop(); }
  void Stop() {
    ctx_.Cancel();
    if (!stopped_) {
      stopped_ = true;
      done_.get_future().wait();
    }
  }
  const base::Context& Ctx() const { return ctx_; }

 private:
  base::Runtime rt_;
  base::Context ctx_ = base::Context().WithCancel();
  std::promise<void> done_;
  bool stopped_ = false;
};

}  // namespace korvanta::events::bustest
