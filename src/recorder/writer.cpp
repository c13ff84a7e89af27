#include "recorder/writer.h"

#include <utility>

namespace korvanta::recorder {

Writer::Writer(std::unique_ptr<Segmenter> seg, WriterOptions opts)
    : seg_(std::move(seg)), opts_(std::move(opts)) {
  thread_ = std::thread([this] { run(); });
}

Writer::~Writer() { Close(); }

bool Writer::Push(ingest::Frame f) {
  const std::int64_t cost = ingest::FrameMemoryCost(f);
  {
    std::lock_guard lk(mu_);
    if (closed_ || queue_.size() >= opts_.MaxFrames || cost > opts_.MaxBytes - bytes_) {
      ++dropped_;
      return false;
    }
    queue_.push_back({false, std::move(f), cost});
    bytes_ += cost;
  }
  cv_.notify_one();
  return true;
}

void Writer::Flush() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    queue_.push_back({true, {}, 0});
  }
  cv_.notify_one();
}

void Writer::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t Writer::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void Writer::report(std::exception_ptr e) {
  if (opts_.OnError) opts_.OnError(std::move(e));
}

void Writer::run() {
  for (;;) {
    Item item;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) break;  // closed and drained
      item = std::move(queue_.front());
      queue_.pop_front();
      bytes_ -= item.cost;
    }
    try {
      if (item.flush) {
        seg_->Flush();
      } else {
        seg_->Write(item.frame);
      }
    } catch (...) {
      report(std::current_exception());
    }
  }
  try {
    seg_->Close();
  } catch (...) {
    report(std::current_exception());
  }
}

}  // namespace korvanta::recorder
