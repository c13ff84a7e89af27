// A pipeline running on a thread of its own, with its callbacks and
// warnings recorded, for the pipeline tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "detect/pipeline.h"

namespace korvanta::detect::testutil {

// Polls cond every 10 ms until it holds or limit passes; the limit only
// bounds a failing test.
inline bool WaitUntil(const std::function<bool()>& cond,
                      base::Duration limit = std::chrono::seconds(30)) {
  auto until = base::MonoClock::now() + limit;
  while (!cond()) {
    if (base::MonoClock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct Harness {
  std::unique_ptr<Pipeline> p;
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread th;
  mutable std::mutex mu;
  std::vector<std::string> warnings;  // "msg: err"
  std::vector<Frame> frames;
  std::vector<Event> events;
  std::vector<SabotageEvent> sabotage;

  explicit Harness(double fps = 5, Params params = {}) {
    p = NewPipeline(
        "cam-1",
        [this](base::log::Level level, std::string_view msg,
               std::initializer_list<base::log::Field> fields) {
          if (level != base::log::Level::Warn) return;
          std::string line(msg);
          for (const auto& f : fields) {
            if (f.key == "err") line += ": " + f.value;
          }
          std::lock_guard lock(mu);
          warnings.push_back(line);
        },
        fps, params);
    p->OnFrame([this](const Frame& f) {
      std::lock_guard lock(mu);
      frames.push_back(f);
    });
    p->OnEvent([this](const Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    });
    p->OnSabotage([this](const SabotageEvent& e) {
      std::lock_guard lock(mu);
      sabotage.push_back(e);
    });
  }
  ~Harness() { Stop(); }

  void Start() {
    th = std::thread([this] { p->Run(ctx); });
  }
  void Stop() {
    ctx.Cancel();
    if (th.joinable()) th.join();
  }

  std::size_t Warnings() const {
    std::lock_guard lock(mu);
    return warnings.size();
  }
  std::string LastWarning() const {
    std::lock_guard lock(mu);
    return warnings.empty() ? "" : warnings.back();
  }
  template <class F>
  auto With(F fn) const {
    std::lock_guard lock(mu);
    return fn();
  }
};

}  // namespace korvanta::detect::testutil
