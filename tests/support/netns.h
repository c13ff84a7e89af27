// Network namespaces a test makes for itself (root only): two namespaces
// joined by a veth pair, so that scans and multicast stay inside them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace korvanta::testing {

// Why namespaces cannot be made here; empty when they can. Every test that
// needs them asks this and skips with the answer.
std::string NetnsUnavailable();

class NetnsPair {
 public:
  // Namespaces "kv<pid><tag>a" and "kv<pid><tag>b"; a has <net>.1/24, b
  // <net>.2/24 and the further host numbers given. Throws when a step fails.
  explicit NetnsPair(std::vector<int> moreHostsInB = {}, const std::string& tag = "");
  ~NetnsPair();  // deletes both
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }
  // "<net>.<n>"
  std::string Addr(int n) const;
  // "<net>.0/24"
  std::string Subnet() const;
  // The interface of b on the veth.
  std::string IfaceB() const { return b_ + "v"; }

  // Runs fn on a new thread inside the namespace and waits for it; throws
  // (without running fn) when the thread cannot enter it, and rethrows
  // what fn threw.
  static void In(const std::string& ns, const std::function<void()>& fn);

 private:
  std::string a_, b_, net_;
};

}  // namespace korvanta::testing
