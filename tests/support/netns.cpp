#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <thread>

#include "base/error.h"

namespace korvanta::testing {

namespace {

int run(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void must(const std::string& cmd) {
  if (run(cmd) != 0) throw base::Error("netns: failed: " + cmd);
}

}  // namespace

std::string NetnsUnavailable() {
  // Decided once per process by making a pair the way the tests do, with
  // addresses, links and a thread entering it: a sandbox may allow "ip netns
  // add" and still refuse a later step.
  static const std::string why = [] () -> std::string {
    if (::geteuid() != 0) return "network namespaces need root";
    if (::access("/usr/sbin/ip", X_OK) != 0) return "no /usr/sbin/ip (iproute2)";
    try {
      NetnsPair probe({}, "p");
      NetnsPair::In(probe.B(), [] {});
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }();
  return why;
}

NetnsPair::NetnsPair(std::vector<int> moreHostsInB, const std::string& tag) {
  const std::string id = "kv" + std::to_string(::getpid()) + tag;
  a_ = id + "a";
  b_ = id + "b";
  // A private range used only inside these two namespaces.
  net_ = "10.231." + std::to_string(::getpid() % 250);
  const std::string ip = "/usr/sbin/ip";
  run(ip + " netns del " + a_);
  run(ip + " netns del " + b_);
  try {
    must(ip + " netns add " + a_);
    must(ip + " netns add " + b_);
    must(ip + " link add " + a_ + "v netns " + a_ + " type veth peer name " + b_ + "v netns " + b_);
    must(ip + " -n " + a_ + " addr add " + Addr(1) + "/24 dev " + a_ + "v");
    must(ip + " -n " + b_ + " addr add " + Addr(2) + "/24 dev " + b_ + "v");
    for (int n : moreHostsInB) must(ip + " -n " + b_ + " addr add " + Addr(n) + "/24 dev " + b_ + "v");
    for (const std::string& ns : {a_, b_}) {
      must(ip + " -n " + ns + " link set lo up");
      must(ip + " -n " + ns + " link set " + ns + "v up");
    }
  } catch (...) {
    run(ip + " netns del " + a_);
    run(ip + " netns del " + b_);
    throw;
  }
}

NetnsPair::~NetnsPair() {
  run("/usr/sbin/ip netns del " + a_);
  run("/usr/sbin/ip netns del " + b_);
}

std::string NetnsPair::Addr(int n) const { return net_ + "." + std::to_string(n); }
std::string NetnsPair::Subnet() const { return net_ + ".0/24"; }

void NetnsPair::In(const std::string& ns, const std::function<void()>& fn) {
  std::exception_ptr err;
  std::thread t([&] {
    try {
      const std::string path = "/run/netns/" + ns;
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw base::Error("netns: cannot open " + path);
      // Only this thread moves; its traffic stays inside the namespace.
      if (::setns(fd, CLONE_NEWNET) != 0) {
        ::close(fd);
        throw base::Error("netns: cannot enter " + ns);
      }
      ::close(fd);
      fn();
    } catch (...) {
      err = std::current_exception();
    }
  });
  t.join();
  if (err) std::rethrow_exception(err);
}

}  // namespace korvanta::testing
