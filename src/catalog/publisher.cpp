#include "catalog/publisher.h"

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "store/pool.h"

namespace korvanta::catalog {

nlohmann::ordered_json ToJSON(const Stats& s) {
  nlohmann::ordered_json j = {{"pending", s.Pending}, {"rejected", s.Rejected}};
  if (!s.Problem.empty()) j["problem"] = s.Problem;
  return j;
}

Publisher::Publisher(int capacity, PersistFunc persist, Timing timing)
    : capacity_(capacity < 1 ? 1 : static_cast<std::size_t>(capacity)),
      persist_(std::move(persist)),
      timing_(std::move(timing)) {}

base::MonoClock::time_point Publisher::now() const {
  return timing_.now ? timing_.now() : base::MonoClock::now();
}

bool Publisher::Submit(store::SegmentRecord s) {
  std::string key = s.PoolID + "/" + s.Path;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) {
      if (pending_.size() >= capacity_) {
        ++rejected_;
        return false;
      }
    } else {
      const store::SegmentRecord& e = it->second.seg;
      // Equal sizes replace, so a final report replaces an interim one of
      // the same length.
      if (s.Bytes < e.Bytes || (!e.Active && s.Active)) return true;
    }
    ++revision_;
    Entry& slot = pending_[std::move(key)];
    slot.seg = std::move(s);
    slot.revision = revision_;
  }
  wake_.Notify();
  return true;
}

Stats Publisher::Stats() const {
  std::lock_guard lock(mu_);
  return catalog::Stats{static_cast<std::int64_t>(pending_.size()), rejected_, problem_};
}

void Publisher::SetCapacity(int n) {
  if (n <= 0) return;
  std::lock_guard lock(mu_);
  capacity_ = static_cast<std::size_t>(n);
}

Publisher::Counters Publisher::GetCounters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

Publisher::Batch Publisher::snapshot() {
  std::lock_guard lock(mu_);
  Batch out;
  out.reserve(pending_.size());
  auto start = resume_after_.empty() ? pending_.begin() : pending_.upper_bound(resume_after_);
  for (auto it = start; it != pending_.end(); ++it) out.emplace_back(it->first, it->second);
  for (auto it = pending_.begin(); it != start; ++it) out.emplace_back(it->first, it->second);
  return out;
}

awaitable<void> Publisher::acquireWriter(base::Context ctx) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!writer_busy_) {
        writer_busy_ = true;
        co_return;
      }
    }
    // A release between the test and the wait is kept by the signal.
    co_await writer_free_.Wait(ctx);
  }
}

void Publisher::releaseWriter() {
  {
    std::lock_guard lock(mu_);
    writer_busy_ = false;
  }
  writer_free_.Notify();
}

awaitable<std::exception_ptr> Publisher::persistEntry(base::Context ctx, std::string key,
                                                      Entry e) {
  std::exception_ptr err;
  try {
    co_await acquireWriter(ctx);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) co_return err;
  bool current = false;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    // Otherwise written already by another writer, or replaced by a newer
    // report.
    current = it != pending_.end() && it->second.revision == e.revision;
    if (current) ++counters_.writes;
  }
  if (!current) {
    releaseWriter();
    co_return nullptr;
  }
  // The awaitables are built outside the co_await expressions: g++ 12
  // mishandles aggregate temporaries there.
  const base::Context wctx = ctx.WithTimeout(timing_.write_timeout);
  try {
    awaitable<void> write = persist_(wctx, e.seg);
    co_await std::move(write);
  } catch (...) {
    err = std::current_exception();
  }
  {
    std::lock_guard lock(mu_);
    if (err) {
      problem_ = std::string(kProblemText);
    } else {
      problem_.clear();
      auto it = pending_.find(key);
      // A report that arrived during the write stays pending.
      if (it != pending_.end() && it->second.revision == e.revision) pending_.erase(it);
    }
  }
  releaseWriter();
  co_return err;
}

awaitable<void> Publisher::Run(base::Context ctx) {
  using base::MonoClock;
  MonoClock::time_point next_tick = MonoClock::now() + timing_.tick;
  MonoClock::time_point retry_at{};
  for (;;) {
    const MonoClock::time_point t = MonoClock::now();
    const base::Duration wait =
        next_tick > t ? std::chrono::duration_cast<base::Duration>(next_tick - t)
                      : base::Duration::zero();
    bool woke = false;
    std::exception_ptr ended;
    try {
      woke = co_await wake_.Wait(ctx, wait);
    } catch (...) {
      ended = std::current_exception();
    }
    if (ended) {
      if (ctx.Done()) co_return;
      std::rethrow_exception(ended);
    }
    if (!woke) {
      next_tick += timing_.tick;
      const MonoClock::time_point after = MonoClock::now();
      if (next_tick <= after) next_tick = after + timing_.tick;
    }
    {
      std::lock_guard lock(mu_);
      ++counters_.wakeups;
      if (now() < retry_at) continue;
      ++counters_.passes;
    }
    Batch batch = snapshot();
    for (auto& [key, entry] : batch) {
      if (ctx.Done()) co_return;
      awaitable<std::exception_ptr> one = persistEntry(ctx, key, std::move(entry));
      std::exception_ptr err = co_await std::move(one);
      if (err) {
        if (ctx.Done()) co_return;
        std::lock_guard lock(mu_);
        retry_at = now() + timing_.pause;
        resume_after_ = key;
        break;
      }
    }
  }
}

awaitable<void> Publisher::Flush(base::Context ctx) {
  for (;;) {
    Batch batch = snapshot();
    if (batch.empty()) co_return;
    for (auto& [key, entry] : batch) {
      awaitable<std::exception_ptr> one = persistEntry(ctx, key, std::move(entry));
      std::exception_ptr err = co_await std::move(one);
      if (err) std::rethrow_exception(err);
    }
  }
}

PersistFunc PublishTo(std::shared_ptr<store::DB> db) {
  return [db](base::Context ctx, store::SegmentRecord s) -> awaitable<void> {
    std::exception_ptr err;
    try {
      if (s.PoolID.empty()) throw base::Error("у сегмента отсутствует пул");
      s.CameraID = s.Path.substr(0, s.Path.find('/'));
      s.Role = "main";
      awaitable<void> write = store::PublishSegment(ctx, *db, s);
      co_await std::move(write);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      base::log::Error("граница архива не опубликована", {{"path", s.Path}, {"err", err}});
      std::rethrow_exception(err);
    }
  };
}

}  // namespace korvanta::catalog
