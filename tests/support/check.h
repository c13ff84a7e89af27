// Small checks shared by the tests.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace korvanta::testing {

// The message fn threw, or "(no error)" when it returned.
inline std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// What fn threw, or nullptr when it returned.
inline std::exception_ptr FailureOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Polls cond until it holds; false when it never did within a generous
// bound (the condition, not the time, is what a test checks).
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

}  // namespace korvanta::testing
