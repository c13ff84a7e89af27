// Counts heap allocations of a benchmark binary: include it in exactly one
// source file of the binary, which then replaces the global operator new.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace korvanta::bench {
inline std::atomic<std::uint64_t> g_allocs{0};
}  // namespace korvanta::bench

void* operator new(std::size_t n) {
  korvanta::bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The replacement pair is malloc/free underneath; the compiler cannot see
// that through the inlined standard allocator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
