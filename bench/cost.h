// Wall and CPU time of one run, for the benches that time a piece of work
// beside ffmpeg doing the same.
#pragma once

#include <sys/resource.h>
#include <time.h>

namespace korvanta::bench {

struct Cost {
  double wall = 0, cpu = 0;  // seconds
};

inline double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// User and system CPU of who (RUSAGE_SELF, RUSAGE_CHILDREN).
inline double cpu(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The cost of f(), its CPU counted as cpuOf() reads it.
template <class Read, class F>
Cost measureWith(Read cpuOf, F f) {
  const double w0 = now(), c0 = cpuOf();
  f();
  return {now() - w0, cpuOf() - c0};
}

}  // namespace korvanta::bench
