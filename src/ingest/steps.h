// Where a new session reads: which shared loop, and which step of that
// loop's pause grid.
#pragma once

#include <mutex>
#include <vector>

namespace korvanta::ingest::detail {

// Sessions go to the loop with the fewest, and on that loop fill one grid
// step up to `fill` before the next is opened: every step costs the loop a
// wake-up per pause, so a few cameras share one, while many cameras are
// spread over all steps so that no single wake-up carries them all.
class StepPlan {
 public:
  struct Pick {
    int loop = 0;
    int step = 0;
  };

  StepPlan(int loops, int steps, int fill)
      : loops_(loops),
        steps_(steps),
        fill_(fill),
        counts_(static_cast<std::size_t>(loops * steps), 0) {}

  Pick Take() {
    std::lock_guard lk(mu_);
    int loop = 0, least = -1;
    for (int l = 0; l < loops_; ++l) {
      int n = 0;
      for (int s = 0; s < steps_; ++s) n += at(l, s);
      if (least < 0 || n < least) {
        least = n;
        loop = l;
      }
    }
    // The fullest step that still has room, else the emptiest.
    int step = -1;
    for (int s = 0; s < steps_; ++s) {
      if (at(loop, s) < fill_ && (step < 0 || at(loop, s) > at(loop, step))) step = s;
    }
    if (step < 0) {
      step = 0;
      for (int s = 1; s < steps_; ++s) {
        if (at(loop, s) < at(loop, step)) step = s;
      }
    }
    ++at(loop, step);
    return {loop, step};
  }

  void Release(Pick p) {
    std::lock_guard lk(mu_);
    if (at(p.loop, p.step) > 0) --at(p.loop, p.step);
  }

  int Sessions(int loop, int step) {
    std::lock_guard lk(mu_);
    return at(loop, step);
  }

 private:
  int& at(int loop, int step) { return counts_[static_cast<std::size_t>(loop * steps_ + step)]; }

  std::mutex mu_;
  const int loops_, steps_, fill_;
  std::vector<int> counts_;
};

}  // namespace korvanta::ingest::detail
