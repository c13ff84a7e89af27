// Recording the real test camera (25 fps, a keyframe every 50 pictures,
// AAC) on loopback through the ingest client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "ingest/client.h"
#include "recorder/check_test.h"
#include "recorder/segmenter.h"
#include "recorder/writer.h"
#include "support/testcamera.h"

extern char** environ;

namespace korvanta::recorder {
namespace {

using namespace std::chrono_literals;
using testing::CheckSegment;
using testing::Expect;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr const char* kUrlEnv = "KORVANTA_RECORD_URL";
constexpr const char* kPoolEnv = "KORVANTA_RECORD_POOL";

korvanta::testing::CameraOptions cameraOptions() {
  korvanta::testing::CameraOptions o;
  o.fps = 25;
  o.gop = 50;
  o.audio = true;
  return o;
}

Config recordConfig(const std::string& pool) {
  Config c;
  c.Root = pool;
  c.PoolID = "pool-1";
  c.CameraID = "cam-7";
  c.MaxDuration = 4s;
  c.CommitInterval = 2s;
  return c;
}

// Records url into pool until ctx ends, then closes the last segment.
void record(const std::string& url, const base::Context& ctx, std::unique_ptr<Segmenter> seg,
            std::vector<std::exception_ptr>* errors) {
  std::mutex mu;
  Writer w(std::move(seg), WriterOptions{4096, 256 << 20, [&](std::exception_ptr e) {
                                           std::lock_guard lk(mu);
                                           if (errors) errors->push_back(e);
                                         }});
  ingest::Options o;
  o.URL = url;
  o.EnableAudio = true;
  ingest::Client client(o);
  client.Run(ctx, [&](ingest::Frame f) { w.Push(std::move(f)); });
  w.Close();
}

bool locked(const std::string& path) {
  const auto r = testing::Run({"flock", "-n", path, "true"});
  return r.exit_code != 0;
}

std::vector<std::string> segmentFiles(const std::string& pool) {
  std::vector<std::string> out;
  for (const auto& f : testing::TreeFiles(pool)) {
    if (f.size() > 4 && f.ends_with(".m4s")) out.push_back(f);
  }
  return out;
}

class SegmenterCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  }
};

TEST_F(SegmenterCamera, RecordsFilesThatDecode) {
  korvanta::testing::TestCamera cam(cameraOptions());
  testing::TempDir pool;
  std::mutex mu;
  std::vector<Segment> closed, commits;
  Config c = recordConfig(pool.path());
  c.OnCommit = [&](const Segment& s) {
    std::lock_guard lk(mu);
    commits.push_back(s);
  };
  auto seg = std::make_unique<Segmenter>(
      [&](const Segment& s) {
        std::lock_guard lk(mu);
        closed.push_back(s);
      },
      c);
  std::vector<std::exception_ptr> errors;
  record(cam.Url(), base::Context().WithTimeout(13s), std::move(seg), &errors);
  for (const auto& e : errors) ADD_FAILURE() << base::message(e);

  ASSERT_GE(closed.size(), 2u);
  EXPECT_EQ(segmentFiles(pool.path()).size(), closed.size());
  for (std::size_t i = 0; i < closed.size(); ++i) {
    const Segment& s = closed[i];
    SCOPED_TRACE(s.Path);
    EXPECT_EQ(s.Path, SegmentPath("cam-7", "main", s.Start));
    EXPECT_THAT(s.Path, MatchesRegex("cam-7/main/[0-9]{4}/[0-9]{2}/[0-9]{2}/[0-9]{2}/"
                                     "[0-9]{8}T[0-9]{6}\\.[0-9]{3}\\.m4s"));
    EXPECT_FALSE(s.Active);
    EXPECT_EQ(ReadCommit(pool.path() + "/" + s.Path), s);
    // Files roll at the first keyframe 4 s after their start: two groups
    // (the first may have ended early when the sound began).
    if (i > 0 && i + 1 < closed.size()) {
      EXPECT_EQ(s.Keyframes, 2);
    }
    EXPECT_FALSE(locked(pool.path() + "/" + s.Path));
    // Sound joins the session after its first pictures, so the first file
    // may be silent; once it arrives every file has the AAC track.
    const bool audio = i > 0 || !s.Audio.empty();
    const auto facts = CheckSegment(pool.path(), s, Expect{audio, 640, 360});
    if (audio) {
      EXPECT_GT(facts.audio_samples, 0u);
      EXPECT_FALSE(s.Audio.empty());
    }
  }
  std::lock_guard lk(mu);
  EXPECT_FALSE(commits.empty());
  for (const auto& s : commits) EXPECT_TRUE(s.Active);
}

// Nearly every Digest camera offers qop: recording through such a
// challenge answers it with qop=auth and keeps frames coming.
TEST_F(SegmenterCamera, RecordsThroughDigestWithQop) {
  for (const char* qop : {"auth", "auth,auth-int"}) {
    SCOPED_TRACE(qop);
    korvanta::testing::CameraOptions o = cameraOptions();
    o.user = "admin";
    o.password = "Digest-pass7";
    o.auth = korvanta::testing::CameraOptions::Auth::Digest;
    o.qop = qop;
    korvanta::testing::TestCamera cam(o);
    testing::TempDir pool;
    std::mutex mu;
    std::vector<Segment> closed;
    auto seg = std::make_unique<Segmenter>(
        [&](const Segment& s) {
          std::lock_guard lk(mu);
          closed.push_back(s);
        },
        recordConfig(pool.path()));
    std::vector<std::exception_ptr> errors;
    record(cam.Url(), base::Context().WithTimeout(7s), std::move(seg), &errors);
    for (const auto& e : errors) ADD_FAILURE() << base::message(e);
    ASSERT_GE(closed.size(), 1u) << cam.Stderr();
    for (const Segment& s : closed) {
      SCOPED_TRACE(s.Path);
      CheckSegment(pool.path(), s, Expect{!s.Audio.empty(), 640, 360});
    }
  }
}

// The recorder of the next test, run as a child process of its own.
TEST(SegmenterCameraChild, Records) {
  const char* url = std::getenv(kUrlEnv);
  const char* pool = std::getenv(kPoolEnv);
  if (!url || !pool) GTEST_SKIP() << "runs only as the child of KilledMidRecording";
  record(url, base::Context(), std::make_unique<Segmenter>(nullptr, recordConfig(pool)), nullptr);
}

// kill -9 of a recording process leaves a file whose committed prefix
// decodes, no temporary marker, and a lock that ends with the process.
TEST_F(SegmenterCamera, KilledMidRecording) {
  korvanta::testing::TestCamera cam(cameraOptions());
  testing::TempDir pool;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  base::ChildOptions co;
  co.argv = {self, "--gtest_filter=SegmenterCameraChild.Records"};
  for (char** e = environ; *e; ++e) co.env.emplace_back(*e);
  co.env.push_back(std::string(kUrlEnv) + "=" + cam.Url());
  co.env.push_back(std::string(kPoolEnv) + "=" + pool.path());
  co.in = base::Stdio::Null;
  co.out = base::Stdio::Null;
  co.err = base::Stdio::Null;
  auto child = base::Child::Start(co);

  // Wait for an interim commit of a file with sound (the second file at the
  // latest), then kill at once: the next commit is a whole group away.
  std::string file;
  Segment committed;
  for (int i = 0; i < 4000; ++i) {
    ASSERT_FALSE(child->TryWait().has_value()) << "the recorder ended early";
    std::this_thread::sleep_for(10ms);
    const auto files = segmentFiles(pool.path());
    if (files.empty()) continue;
    file = pool.path() + "/" + files.back();
    try {
      committed = ReadCommit(file);
    } catch (const std::exception&) {
      continue;  // not committed yet
    }
    if (committed.Active && !committed.Audio.empty()) break;
  }
  ASSERT_TRUE(committed.Active);
  ASSERT_FALSE(committed.Audio.empty());
  EXPECT_TRUE(locked(file));
  child->Kill();
  child->Wait();

  EXPECT_FALSE(locked(file));
  for (const auto& f : testing::TreeFiles(pool.path())) {
    EXPECT_THAT(f, ::testing::Not(HasSubstr(".commit-")));
  }
  const Segment after = ReadCommit(file);
  EXPECT_GE(after.Keyframes, committed.Keyframes);
  CheckSegment(pool.path(), after, Expect{true, 640, 360, false});
}

}  // namespace
}  // namespace korvanta::recorder
