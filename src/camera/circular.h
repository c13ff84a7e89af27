// A queue in a circular buffer whose length is a power of two: it doubles
// when full and keeps its storage, so a steady flow allocates nothing.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace korvanta::camera {

template <class T>
class Circular {
 public:
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // Room before the next doubling.
  std::size_t capacity() const { return buf_.size(); }
  T& operator[](std::size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  const T& operator[](std::size_t i) const { return buf_[(head_ + i) & (buf_.size() - 1)]; }

  // Appends v; empty storage is first made for `first` items (a power of
  // two). Throws what the allocation throws, v then left as it was.
  void push_back(T&& v, std::size_t first) {
    if (n_ == buf_.size()) {
      std::vector<T> grown(buf_.empty() ? first : 2 * buf_.size());
      for (std::size_t i = 0; i < n_; ++i) grown[i] = std::move((*this)[i]);
      buf_ = std::move(grown);
      head_ = 0;
    }
    buf_[(head_ + n_) & (buf_.size() - 1)] = std::move(v);
    ++n_;
  }

  // Takes the oldest out (the queue must not be empty); its slot is left
  // holding a default item, so it keeps nothing alive.
  T pop_front() {
    T v = std::move(buf_[head_]);
    buf_[head_] = T{};
    head_ = (head_ + 1) & (buf_.size() - 1);
    if (--n_ == 0) head_ = 0;
    return v;
  }

  // Empties the queue and gives its storage back.
  void release() {
    std::vector<T>().swap(buf_);
    head_ = n_ = 0;
  }

 private:
  std::vector<T> buf_;  // a power of two long, or empty
  std::size_t head_ = 0;
  std::size_t n_ = 0;
};

}  // namespace korvanta::camera
