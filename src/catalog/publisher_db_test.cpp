// The publisher against the real catalogue, through a loopback relay that
// can cut the database away while recording goes on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "catalog/publisher.h"
#include "store/segments.h"
#include "support/storedb.h"
#include "support/check.h"

namespace korvanta::catalog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Relays loopback connections to the database; Cut drops every relayed
// connection and turns new ones away until Restore.
class Relay {
 public:
  explicit Relay(int target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 64) != 0) {
      throw base::Error("relay: cannot listen");
    }
    socklen_t n = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Relay() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  int Port() const { return port_; }
  void Cut() {
    down_ = true;
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  void Restore() { down_ = false; }

 private:
  void acceptLoop() {
    for (;;) {
      const int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      if (down_ || stopping_) {
        ::close(c);
        if (stopping_) return;
        continue;
      }
      const int u = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(target_));
      if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(u);
        ::close(c);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(c);
      fds_.push_back(u);
      threads_.emplace_back([c, u] { pipe(c, u); });
      threads_.emplace_back([c, u] { pipe(u, c); });
    }
  }
  static void pipe(int from, int to) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
        if (w <= 0) goto done;
        off += w;
      }
    }
  done:
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> down_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

bool eventually(const std::function<bool()>& cond, int seconds) {
  return korvanta::testing::Eventually(cond, std::chrono::seconds(seconds));
}

// A stand-in for a camera's segmenter: files that grow on disk, each growth
// reported to the publisher, the last report of a file final.
class Recorder {
 public:
  Recorder(Publisher& pub, std::string dir, std::string pool, std::string camera)
      : pub_(pub), dir_(std::move(dir)), pool_(std::move(pool)), camera_(std::move(camera)) {
    fs::create_directories(dir_ + "/" + camera_);
  }
  // One commit: every open file grows; every tenth step closes the oldest
  // file and opens a new one.
  void Step() {
    ++step_;
    if (open_.empty() || step_ % 10 == 0) {
      if (open_.size() >= 2) close(open_.front());
      store::SegmentRecord r;
      r.PoolID = pool_;
      r.CameraID = camera_;
      r.Path = camera_ + "/seg-" + std::to_string(step_) + ".m4s";
      r.Start = base::Time::Now().TruncateMicro();
      r.End = r.Start;
      r.Active = true;
      files_[r.Path] = r;
      open_.push_back(r.Path);
    }
    for (const std::string& path : open_) {
      store::SegmentRecord& r = files_[path];
      std::ofstream(dir_ + "/" + path, std::ios::app | std::ios::binary) << std::string(1000, 'x');
      r.Bytes = static_cast<std::int64_t>(fs::file_size(dir_ + "/" + path));
      r.Frames += 25;
      r.End = r.End + 1s;
      if (!pub_.Submit(r)) ++refused_;
    }
  }
  void CloseAll() {
    while (!open_.empty()) close(open_.front());
  }
  std::int64_t TotalBytes() const {
    std::int64_t n = 0;
    for (const auto& [path, r] : files_) n += static_cast<std::int64_t>(fs::file_size(dir_ + "/" + path));
    return n;
  }
  const std::map<std::string, store::SegmentRecord>& Files() const { return files_; }
  int Refused() const { return refused_; }

 private:
  void close(std::string path) {
    open_.erase(std::find(open_.begin(), open_.end(), path));
    store::SegmentRecord& r = files_[path];
    r.Active = false;
    if (!pub_.Submit(r)) ++refused_;
  }

  Publisher& pub_;
  std::string dir_, pool_, camera_;
  std::map<std::string, store::SegmentRecord> files_;
  std::vector<std::string> open_;
  int step_ = 0;
  int refused_ = 0;
};

TEST(PublisherDatabase, OutageKeepsSegmentsPendingAndLosesNothing) {
  testing::StoreDatabase sdb;
  auto& sql = sdb.SQL();
  const std::string pool =
      *sql.Value("INSERT INTO storage_pools (name, path) VALUES ('p', '/srv/p') RETURNING id");
  const std::string camera =
      *sql.Value("INSERT INTO cameras (name, host) VALUES ('c', 'h') RETURNING id");

  std::smatch m;
  const std::string dsn = sdb.DSN();
  ASSERT_TRUE(std::regex_search(dsn, m, std::regex("port=([0-9]+)")));
  Relay relay(std::stoi(m[1]));
  const std::string relayed = std::regex_replace(dsn, std::regex("port=[0-9]+"),
                                                 "port=" + std::to_string(relay.Port()));
  auto db = base::RunSync(store::Open(base::Context(), relayed));

  std::string tmpl = "/tmp/korvanta-catalog-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  Publisher pub(8192, PublishTo(db));
  base::Runtime rt(2);
  base::Context ctx = base::Context().WithCancel();
  base::Spawn(rt, pub.Run(ctx), "catalog");
  Recorder rec(pub, tmpl, pool, camera);
  auto rows = [&] { return std::stoi(*sql.Value("SELECT count(*) FROM segments")); };

  for (int i = 0; i < 10; ++i) {
    rec.Step();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(eventually([&] { return pub.Stats().Pending == 0; }, 20));
  const int before = rows();
  EXPECT_GT(before, 0);

  relay.Cut();
  const std::int64_t bytesAtCut = rec.TotalBytes();
  const auto outageEnd = base::MonoClock::now() + 20s;
  bool sawProblem = false;
  while (base::MonoClock::now() < outageEnd) {
    rec.Step();
    if (pub.Stats().Problem == kProblemText) sawProblem = true;
    std::this_thread::sleep_for(200ms);
  }
  const Stats during = pub.Stats();
  EXPECT_TRUE(sawProblem);
  EXPECT_EQ(during.Problem, kProblemText);
  EXPECT_GT(during.Pending, 0);
  EXPECT_GT(rec.TotalBytes(), bytesAtCut);
  EXPECT_EQ(rows(), before) << "nothing can be written while the database is away";

  relay.Restore();
  for (int i = 0; i < 5; ++i) rec.Step();
  rec.CloseAll();
  ASSERT_TRUE(eventually([&] { return pub.Stats().Pending == 0; }, 30));
  EXPECT_TRUE(pub.Stats().Problem.empty());
  EXPECT_EQ(rec.Refused(), 0);

  const auto stored = sql.Rows(
      "SELECT path, size_bytes::text, active::text, frame_count::text, "
      "(extract(epoch from ts_end) * 1000000)::bigint::text FROM segments ORDER BY path");
  ASSERT_EQ(stored.size(), rec.Files().size());
  for (const auto& row : stored) {
    const auto it = rec.Files().find(*row[0]);
    ASSERT_NE(it, rec.Files().end()) << *row[0];
    const store::SegmentRecord& r = it->second;
    SCOPED_TRACE(r.Path);
    EXPECT_EQ(*row[1], std::to_string(fs::file_size(tmpl + "/" + r.Path)));
    EXPECT_EQ(*row[2], "false");
    EXPECT_EQ(*row[3], std::to_string(r.Frames));
    EXPECT_EQ(*row[4], std::to_string(r.End.UnixMicro()));
  }
  EXPECT_EQ(*sql.Value("SELECT total_bytes::text FROM archive_pool_usage WHERE pool_id = $1",
                       {pool}),
            std::to_string(rec.TotalBytes()));

  ctx.Cancel();
  rt.StopWhenIdle();
  rt.Join();
  db->Close();
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace korvanta::catalog
