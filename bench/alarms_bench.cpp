// Alarm pullers with held pulls: 1 and then 100 pullers against the test
// ONVIF device on loopback, all on one event-loop thread. Reports the
// process's thread count and resident memory with every pull held.
// Goal: the same thread count and under 5 % more RSS for 100.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alarms/puller.h"
#include "base/asio.h"
#include "support/testdevice.h"

using namespace korvanta;
using namespace std::chrono_literals;

namespace {

long statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Pulls the device holds open now (read without parsing JSON: the bench
// process should allocate nothing but the pullers).
int held(testing::TestDevice& dev) {
  std::string reply = dev.Control("subscriptions");
  std::size_t at = reply.find("\"held\": ");
  return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + 8);
}

struct Sample {
  long threads, rssKiB, heapKiB;
};

Sample run(base::Runtime& rt, testing::TestDevice& dev, int n) {
  base::Context ctx = base::Context().WithCancel();
  std::vector<std::shared_ptr<alarms::Puller>> ps;
  for (int i = 0; i < n; ++i) {
    auto p = std::make_shared<alarms::Puller>();
    p->CameraID = "cam" + std::to_string(i);
    p->XAddr = dev.DeviceURL();
    p->User = "admin";
    p->Pass = "secret";
    auto task = [](std::shared_ptr<alarms::Puller> p, base::Context c) -> boost::asio::awaitable<void> {
      co_await p->Run(c);
    };
    base::Spawn(rt, task(p, ctx), "puller");
    ps.push_back(p);
  }
  auto until = std::chrono::steady_clock::now() + 60s;
  while (held(dev) < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);
  // Freed blocks the allocator still keeps are no cost of the pullers.
  ::malloc_trim(0);
  Sample s{statusField("Threads"), statusField("VmRSS"),
           static_cast<long>(::mallinfo2().uordblks / 1024)};
  std::printf("%3d pullers: %d pulls held, %ld threads, RSS %ld KiB, heap in use %ld KiB\n", n,
              held(dev), s.threads, s.rssKiB, s.heapKiB);
  ctx.Cancel();
  until = std::chrono::steady_clock::now() + 30s;
  while (held(dev) > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  return s;
}

}  // namespace

int main() {
  testing::TestDevice dev({"admin", "secret", "", ""});
  base::Runtime rt(1);
  Sample one = run(rt, dev, 1);
  Sample hundred = run(rt, dev, 100);
  std::printf("threads %ld → %ld; RSS %+.1f %%\n", one.threads, hundred.threads,
              100.0 * static_cast<double>(hundred.rssKiB - one.rssKiB) / static_cast<double>(one.rssKiB));
  return 0;
}
