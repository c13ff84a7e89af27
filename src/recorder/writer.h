// A segmenter on a thread of its own, fed through a bounded queue whose
// push never waits, so the frame path hands a frame over and returns at once
// while every disk write and flush happens on the writer's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ingest/frame.h"
#include "recorder/segmenter.h"

namespace korvanta::recorder {

struct WriterOptions {
  std::size_t MaxFrames = 1024;        // frames queued at most
  std::int64_t MaxBytes = 64LL << 20;  // their memory cost at most
  // Each failure of the segmenter, on the writer's thread (it has abandoned
  // its file and starts again at the next keyframe).
  std::function<void(std::exception_ptr)> OnError;
};

class Writer {
 public:
  explicit Writer(std::unique_ptr<Segmenter> seg, WriterOptions opts = {});
  ~Writer();  // Close()
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues a frame; false (the frame is dropped and counted) when the
  // queue is full or closed. Never waits on disk.
  bool Push(ingest::Frame f);
  // Queues a Flush of the segmenter (a recording gap): the buffered group is
  // written and the file closed once the frames before it are written.
  void Flush();
  // Writes what is queued, closes the segment and ends the thread. Idempotent.
  void Close();

  std::uint64_t Dropped() const;
  Segmenter& segmenter() { return *seg_; }

 private:
  struct Item {
    bool flush = false;
    ingest::Frame frame;
    std::int64_t cost = 0;
  };
  void run();
  void report(std::exception_ptr e);

  std::unique_ptr<Segmenter> seg_;
  WriterOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::int64_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace korvanta::recorder
