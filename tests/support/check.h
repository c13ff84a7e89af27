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
inline bool Eventually(const std::function<bool()>& cond) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace korvanta::testing
