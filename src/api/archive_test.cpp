// Archive reading over real HTTP on loopback: a recording of the test
// camera (H.264 and AAC) in a bound pool, its rows in a throw-away
// database, curl, ffprobe and ffmpeg as the clients.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "api/api_test_support.h"
#include "auth/token.h"
#include "base/asio.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "ingest/client.h"
#include "playback/decoder.h"
#include "playback/thumbnail.h"
#include "recorder/check_test.h"
#include "recorder/commit.h"
#include "recorder/segmenter.h"
#include "recorder/writer.h"
#include "resource/budget.h"
#include "store/pools.h"
#include "store/segments.h"
#include "store/sessions.h"
#include "store/users.h"
#include "tlsman/listener.h"
#include "tlsman/manager.h"
#include "support/check.h"
#include "support/storedb.h"
#include "support/tempdir.h"
#include "support/testcamera.h"

namespace korvanta::api {
namespace {

// On a loaded machine the decoders' lower priority starves them past their
// budgets: here they run at the test's priority with twice the time, as
// what these tests check is the pictures, not the time.
[[maybe_unused]] const bool decoderTimeForTests =
    (korvanta::playback::detail::SetDecodersForTests(false, 2), true);

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kCam = "3f0c4a52-9d0e-4d7a-9a6b-2d9f7c1e0a01";
constexpr const char* kOtherCam = "8b2e6f10-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kPassword = "correct horse 1";

base::ProcessResult run(std::vector<std::string> argv) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = 60s;
  return base::RunProcess(base::Context(), o);
}

std::string readFile(const std::string& path) { return base::ReadFile(path, 1u << 30); }

// --- the recording, made once and shared by the test processes ---

struct Recording {
  std::string dir;                         // a pool tree: kCam/main/...
  std::vector<recorder::Segment> closed;   // in order
  recorder::Segment active;                // an early commit of closed[1]
};

std::string exeDir() {
  return fs::read_symlink("/proc/self/exe").parent_path().string();
}

void record(const std::string& dir, const std::string& manifest) {
  testing::CameraOptions co;
  co.fps = 25;
  co.gop = 25;
  co.audio = true;
  testing::TestCamera cam(co);
  std::mutex mu;
  std::vector<recorder::Segment> closed, commits;
  recorder::Config c;
  c.Root = dir;
  c.PoolID = "pool";
  c.CameraID = kCam;
  c.MaxDuration = 3s;
  c.CommitInterval = 1s;
  c.OnCommit = [&](const recorder::Segment& s) {
    std::lock_guard lk(mu);
    commits.push_back(s);
  };
  auto seg = std::make_unique<recorder::Segmenter>(
      [&](const recorder::Segment& s) {
        std::lock_guard lk(mu);
        closed.push_back(s);
      },
      c);
  {
    recorder::Writer w(std::move(seg), recorder::WriterOptions{4096, 256 << 20, {}});
    ingest::Options o;
    o.URL = cam.Url();
    o.EnableAudio = true;
    ingest::Client client(o);
    client.Run(base::Context().WithTimeout(13s), [&](ingest::Frame f) { w.Push(std::move(f)); });
    w.Close();
  }
  if (closed.size() < 3) throw base::Error("запись камеры: слишком мало сегментов");
  nlohmann::ordered_json j;
  for (const auto& s : closed) j["closed"].push_back(s.Path);
  for (const auto& s : commits) {
    if (s.Path == closed[1].Path && s.Bytes < closed[1].Bytes) {
      j["active"] = {{"path", s.Path}, {"bytes", s.Bytes}, {"end", s.End.UnixNano()}};
      break;
    }
  }
  if (!j.contains("active")) throw base::Error("запись камеры: нет промежуточной фиксации");
  base::WriteFileAtomic(manifest, base::json_encode(j));
}

// Recorded once per test run (rows must fall in the last hour); the test
// processes that run at the same time wait for the first.
const Recording& TheRecording() {
  static const Recording rec = [] {
    Recording r;
    const std::string base = exeDir() + "/api_archive_recording";
    fs::create_directories(base);
    base::UniqueFd lock(::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ::flock(lock.Get(), LOCK_EX);
    const std::string manifest = base + "/manifest.json";
    std::error_code ec;
    auto age = fs::file_time_type::clock::now() - fs::last_write_time(manifest, ec);
    if (ec || age > 20min) {
      // A camera starved at the run's start may miss the commits the cases
      // need: once more then, rather than the whole suite again.
      for (int attempt = 0;; ++attempt) {
        fs::remove_all(base + "/tree", ec);
        fs::create_directories(base + "/tree");
        try {
          record(base + "/tree", manifest);
          break;
        } catch (const base::Error&) {
          if (attempt == 1) throw;
        }
      }
    }
    r.dir = base + "/tree";
    auto j = base::json_decode(readFile(manifest));
    for (const auto& p : j["closed"]) {
      r.closed.push_back(recorder::ReadCommit(r.dir + "/" + p.get<std::string>()));
    }
    r.active = r.closed[1];
    r.active.Active = true;
    r.active.Bytes = j["active"]["bytes"].get<std::int64_t>();
    r.active.End = base::Time::FromUnixNano(j["active"]["end"].get<std::int64_t>());
    return r;
  }();
  return rec;
}

// --- HTTP ---

using namespace apitest;

// The API server, with a network budget for the decoding views if one is given.
std::unique_ptr<Harness> newHarness(std::shared_ptr<store::DB> db,
                                    std::shared_ptr<resource::Budget> network = nullptr) {
  RouterDeps deps;
  deps.network = std::move(network);
  return std::make_unique<Harness>(std::move(db), std::move(deps));
}

// --- the fixture: the recording copied into a bound pool, its rows, users ---

class Archive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::LookPath("ffmpeg") || !base::LookPath("ffprobe") || !base::LookPath("curl")) {
      GTEST_SKIP() << "ffmpeg, ffprobe and curl are needed";
    }
    rec = &TheRecording();
    fs::copy(rec->dir, pool.path(), fs::copy_options::recursive);
    poolID = base::RunSync(store::CreatePool(ctx(), db.DB(), "архив", pool.path(), 10));
    for (const auto& s : rec->closed) ids.push_back(insert(s));
    // A copy of a whole file under a row of an early commit: the recorder
    // has written more than the row says.
    active = rec->active;
    active.Path = std::string(kCam) + "/active.m4s";
    fs::copy_file(file(rec->closed[1]), file(active));
    activeID = insert(active);
    std::map<std::string, bool, std::less<>> perms{{"system.admin", true}};
    std::string role = base::RunSync(store::SaveRole(ctx(), db.DB(), "", "admins", perms));
    adminID = base::RunSync(store::CreateUser(ctx(), db.DB(), "admin", "", kPassword, role));
    token = session(adminID, 1h);
    srv = newHarness(db.Shared());
  }

  const base::Context& ctx() const { return db.Ctx(); }

  std::int64_t insert(const recorder::Segment& s, const std::string& camera = kCam) {
    store::SegmentRecord r;
    r.Active = s.Active;
    r.CameraID = camera;
    r.PoolID = poolID;
    r.Role = "main";
    r.Start = s.Start.TruncateMicro();
    r.End = s.End.TruncateMicro();
    r.Path = s.Path;
    r.Bytes = s.Bytes;
    r.Frames = s.Frames;
    r.Keyframes = s.Keyframes;
    base::RunSync(store::InsertSegment(ctx(), db.DB(), r));
    return std::stoll(*db.SQL().Value(
        "SELECT id FROM segments WHERE camera_id = $1 AND path = $2 AND ts_start = $3",
        {camera, s.Path, base::FormatRFC3339Nano(r.Start)}));
  }

  // A row of a file the test makes itself.
  std::int64_t insertPath(const std::string& path, std::int64_t bytes,
                          const std::string& camera = kCam) {
    recorder::Segment s = rec->closed[0];
    s.Path = path;
    s.Bytes = bytes;
    s.Start = s.Start + 1us;  // a row of its own beside the recording's
    return insert(s, camera);
  }

  std::string session(const std::string& userID, base::Duration life) {
    const std::string tok = base::HexEncode(base::RandomBytes(32));
    const std::int64_t version = std::stoll(
        *db.SQL().Value("SELECT auth_version FROM users WHERE id = $1", {userID}));
    base::RunSync(store::CreateSession(ctx(), db.DB(), auth::TokenHash(tok), userID, version,
                                       life, "127.0.0.1", "test"));
    return tok;
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(srv->Port()) + "/api/v1/archive/" + path;
  }
  HeaderList auth() const { return {{"Authorization", "Bearer " + token}}; }
  Reply get(const std::string& path, HeaderList hs = {}) {
    for (auto& h : auth()) hs.push_back(h);
    Reply r = Do(srv->Port(), "GET", "/api/v1/archive/" + path, hs);
    // A still image that its decoder could not make within its budget is
    // refused for now, as the interface expects and asks again: on a loaded
    // machine the test asks again too, a few times.
    for (int tries = 0; tries < 4 && path.find("image=1") != std::string::npos &&
                        r.status == 503 && r.Error() == "Облегчённый обзор временно недоступен";
         ++tries) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      r = Do(srv->Port(), "GET", "/api/v1/archive/" + path, hs);
    }
    return r;
  }
  std::string seg(std::int64_t id, const std::string& query = "") const {
    return std::string(kCam) + "/segment/" + std::to_string(id) + query;
  }
  std::string file(const recorder::Segment& s) const { return pool / s.Path; }

  // curl: status line and headers, and the body in a file.
  struct Curl {
    std::string headers;
    std::string body;
    int status = 0;
  };
  Curl curl(const std::string& u, const std::vector<std::string>& extra = {}) {
    const std::string out = pool / ".curl-body";
    std::vector<std::string> argv{"curl", "-s", "-S", "-D", "-", "-o", out,
                                  "-H", "Authorization: Bearer " + token};
    for (const auto& e : extra) argv.push_back(e);
    argv.push_back(u);
    auto r = run(argv);
    EXPECT_TRUE(r.Success()) << r.err;
    Curl c;
    c.headers = r.out;
    std::error_code ec;
    if (fs::exists(out, ec)) c.body = readFile(out);
    fs::remove(out, ec);
    if (c.headers.size() > 12) c.status = std::stoi(c.headers.substr(9, 3));
    return c;
  }
  static std::string header(const std::string& headers, const std::string& name) {
    std::string lower = headers;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string key = "\n" + name + ": ";
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto at = lower.find(key);
    if (at == std::string::npos) return "";
    auto end = headers.find('\r', at + key.size());
    return headers.substr(at + key.size(), end - at - key.size());
  }
  // ffmpeg's complaints about a file; empty when it decodes cleanly.
  std::string decodeErrors(const std::string& bytes) {
    const std::string f = pool / ".decode.mp4";
    base::WriteFileAtomic(f, bytes);
    auto r = run({"ffmpeg", "-nostdin", "-v", "error", "-i", f, "-f", "null", "-"});
    std::error_code ec;
    fs::remove(f, ec);
    return r.Success() ? r.err : "exit " + r.Status().String() + ": " + r.err;
  }
  std::string codecs(const std::string& bytes) {
    const std::string f = pool / ".probe.mp4";
    base::WriteFileAtomic(f, bytes);
    auto r = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                  "csv=p=0", f});
    std::error_code ec;
    fs::remove(f, ec);
    std::string s = r.out;
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
  }

  testing::StoreDatabase db;
  testing::TempDir pool;
  const Recording* rec = nullptr;
  std::string poolID, adminID, token;
  std::vector<std::int64_t> ids;
  recorder::Segment active;
  std::int64_t activeID = 0;
  std::unique_ptr<Harness> srv;
};

TEST_F(Archive, ListsSegmentsOfASpanAndTheNewest) {
  const auto& c = rec->closed;
  const std::string from = base::FormatRFC3339NanoIn(c.front().Start - 1s, 3 * 3600);
  const std::string to = base::FormatRFC3339Nano(c.back().End + 1s);
  auto enc = [](std::string s) {
    std::string out;
    for (char ch : s) out += ch == '+' ? std::string("%2B") : std::string(1, ch);
    return out;
  };
  Reply r = get(std::string(kCam) + "/segments?from=" + enc(from) + "&to=" + to);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = base::json_decode(r.body);
  EXPECT_EQ(j["camera"], kCam);
  EXPECT_EQ(j["from"], from);  // echoed with its own offset
  EXPECT_EQ(j["to"], to);
  // Every closed file, then the active copy of the second, by start.
  ASSERT_EQ(j["segments"].size(), c.size() + 1) << r.body;
  EXPECT_EQ(j["segments"][0]["id"], ids[0]);
  EXPECT_EQ(j["segments"][0]["start"], base::FormatRFC3339Nano(c[0].Start.TruncateMicro()));
  EXPECT_EQ(j["segments"][0]["end"], base::FormatRFC3339Nano(c[0].End.TruncateMicro()));
  EXPECT_EQ(j["segments"][0]["bytes"], c[0].Bytes);

  // Without a span: the last hour, which holds the recording.
  j = base::json_decode(get(std::string(kCam) + "/segments").body);
  EXPECT_EQ(j["segments"].size(), c.size() + 1);
  // An unparsable "to" alone falls back to now.
  j = base::json_decode(get(std::string(kCam) + "/segments?to=yesterday&from=" + to).body);
  EXPECT_TRUE(j["segments"].is_null());
  // An empty span, a camera without rows, an id that is no camera: null.
  for (const std::string& path :
       {std::string(kCam) + "/segments?from=2020-01-01T00:00:00Z&to=2020-01-02T00:00:00Z",
        std::string(kOtherCam) + "/segments", std::string("not-a-camera/segments")}) {
    Reply e = get(path);
    ASSERT_EQ(e.status, 200) << path << " " << e.body;
    EXPECT_TRUE(base::json_decode(e.body)["segments"].is_null()) << path;
  }

  // The newest main recording by start.
  j = base::json_decode(get(std::string(kCam) + "/latest").body);
  EXPECT_EQ(j["available"], true);
  EXPECT_EQ(j["from"], base::FormatRFC3339Nano(c.back().Start.TruncateMicro()));
  EXPECT_EQ(j["to"], base::FormatRFC3339Nano(c.back().End.TruncateMicro()));
  EXPECT_TRUE(j["lag_sec"].is_number_integer());
  EXPECT_GE(j["lag_sec"].get<std::int64_t>(), 0);
  EXPECT_EQ(get(std::string(kOtherCam) + "/latest").body, "{\"available\":false}\n");
}

TEST_F(Archive, InitialisationWithAndWithoutSound) {
  Reply all = get(std::string(kCam) + "/init.mp4");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(all.Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(codecs(all.body), "h264 aac ");
  // The newest by end is the last closed file: its own ftyp and moov.
  const std::string last = readFile(file(rec->closed.back()));
  EXPECT_EQ(last.compare(0, all.body.size(), all.body), 0);
  Reply video = get(std::string(kCam) + "/init.mp4?audio=0&segment=" + std::to_string(ids[1]));
  ASSERT_EQ(video.status, 200) << video.body;
  EXPECT_EQ(codecs(video.body), "h264 ");
  // The video-only copy of a video-only initialisation is itself.
  const std::string only = pool / "only.m4s";
  base::WriteFileAtomic(only, video.body);
  const auto onlyID = insertPath("only.m4s", static_cast<std::int64_t>(video.body.size()));
  EXPECT_EQ(get(std::string(kCam) + "/init.mp4?audio=0&segment=" + std::to_string(onlyID)).body,
            video.body);

  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {std::string(kCam) + "/init.mp4?segment=0", 400, "неверный идентификатор сегмента"},
      {std::string(kCam) + "/init.mp4?segment=-3", 400, "неверный идентификатор сегмента"},
      {std::string(kCam) + "/init.mp4?segment=x1", 400, "неверный идентификатор сегмента"},
      {std::string(kCam) + "/init.mp4?segment=99999999", 404, "сегмент не найден"},
      {std::string(kOtherCam) + "/init.mp4?segment=" + std::to_string(ids[0]), 404,
       "сегмент не найден"},
      {std::string(kOtherCam) + "/init.mp4", 404, "записей нет"},
  };
  for (const Case& c : cases) {
    Reply r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.Error(), c.error) << c.path;
  }
}

TEST_F(Archive, WholeFileIsTheCommittedBytesAndDecodes) {
  const auto& s = rec->closed[0];
  Curl c = curl(url(seg(ids[0])));
  EXPECT_EQ(c.status, 200) << c.headers;
  EXPECT_EQ(header(c.headers, "Content-Type"), "video/mp4");
  EXPECT_EQ(header(c.headers, "Accept-Ranges"), "bytes");
  EXPECT_FALSE(header(c.headers, "Last-Modified").empty());
  EXPECT_EQ(header(c.headers, "Content-Length"), std::to_string(s.Bytes));
  ASSERT_EQ(c.body.size(), static_cast<std::size_t>(s.Bytes));
  EXPECT_TRUE(c.body == readFile(file(s)));
  EXPECT_EQ(decodeErrors(c.body), "");

  // A segment still being written: its committed part only, which decodes
  // too; a range beyond it is refused.
  Curl a = curl(url(seg(activeID)));
  ASSERT_EQ(a.body.size(), static_cast<std::size_t>(active.Bytes));
  EXPECT_TRUE(a.body == readFile(file(active)).substr(0, a.body.size()));
  EXPECT_EQ(decodeErrors(a.body), "");
  const std::string past = "Range: bytes=" + std::to_string(active.Bytes) + "-";
  Curl p = curl(url(seg(activeID)), {"-H", past});
  EXPECT_EQ(p.status, 416);
  EXPECT_EQ(header(p.headers, "Content-Range"), "bytes */" + std::to_string(active.Bytes));
}

TEST_F(Archive, ByteRangesConditionsAndHead) {
  const auto& s = rec->closed[0];
  const std::int64_t n = s.Bytes;
  const std::string N = std::to_string(n);
  const std::string data = readFile(file(s)).substr(0, static_cast<std::size_t>(n));
  struct stat st {};
  ASSERT_EQ(::stat(file(s).c_str(), &st), 0);
  const std::string mtime = HTTPDate(base::Time::FromUnix(st.st_mtime));
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string range;  // Content-Range
    std::string body;   // "" for none; "*" for multipart, checked apart
  } cases[] = {
      {{"Range: bytes=0-99"}, 206, "bytes 0-99/" + N, data.substr(0, 100)},
      {{"Range: bytes=100-"}, 206, "bytes 100-" + std::to_string(n - 1) + "/" + N, data.substr(100)},
      {{"Range: bytes=-10"}, 206, "bytes " + std::to_string(n - 10) + "-" + std::to_string(n - 1) + "/" + N,
       data.substr(static_cast<std::size_t>(n - 10))},
      {{"Range: bytes=10-" + std::to_string(n + 500)}, 206,
       "bytes 10-" + std::to_string(n - 1) + "/" + N, data.substr(10)},
      {{"Range: bytes=0-1,5-9"}, 206, "", "*"},
      {{"Range: bytes=" + N + "-"}, 416, "bytes */" + N, ""},
      {{"Range: bytes=9-3"}, 416, "bytes */" + N, ""},
      {{"Range: bytes=x-"}, 416, "bytes */" + N, ""},
      {{"Range: bytes=0-,1-"}, 200, "", data},  // more than the file in all
      {{"Range: items=0-5"}, 200, "", data},     // another unit: ignored
      {{"Range: bytes=0-9", "If-Range: " + mtime}, 206, "bytes 0-9/" + N, data.substr(0, 10)},
      {{"Range: bytes=0-9", "If-Range: Mon, 01 Jan 2001 00:00:00 GMT"}, 200, "", data},
      {{"If-Modified-Since: " + mtime}, 304, "", ""},
      {{"If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"}, 200, "", data},
      {{"If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT"}, 412, "", ""},
      {{"If-Unmodified-Since: " + mtime}, 200, "", data},
  };
  for (const Case& c : cases) {
    std::vector<std::string> extra;
    for (const auto& h : c.headers) {
      extra.push_back("-H");
      extra.push_back(h);
    }
    SCOPED_TRACE(c.headers[0]);
    Curl got = curl(url(seg(ids[0])), extra);
    EXPECT_EQ(got.status, c.status) << got.headers;
    EXPECT_EQ(header(got.headers, "Content-Range"), c.range);
    if (c.body == "*") {
      const std::string type = header(got.headers, "Content-Type");
      ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
      const std::string b = type.substr(type.find('=') + 1);
      const std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/" + N +
                               "\r\nContent-Type: video/mp4\r\n\r\n" + data.substr(0, 2) +
                               "\r\n--" + b + "\r\nContent-Range: bytes 5-9/" + N +
                               "\r\nContent-Type: video/mp4\r\n\r\n" + data.substr(5, 5) +
                               "\r\n--" + b + "--\r\n";
      EXPECT_TRUE(got.body == want) << got.body.size();
      EXPECT_EQ(header(got.headers, "Content-Length"), std::to_string(want.size()));
    } else if (c.status == 200 || c.status == 206) {
      EXPECT_TRUE(got.body == c.body) << got.body.size() << " bytes";
      EXPECT_EQ(header(got.headers, "Content-Length"), std::to_string(c.body.size()));
    }
  }
  // HEAD: the same headers without a body.
  for (const std::string& range : {std::string(""), std::string("bytes=3-7")}) {
    HeaderList hs;
    if (!range.empty()) hs.push_back({"Range", range});
    for (auto& h : auth()) hs.push_back(h);
    Reply g = Do(srv->Port(), "GET", "/api/v1/archive/" + seg(ids[0]), hs);
    Reply h = Do(srv->Port(), "HEAD", "/api/v1/archive/" + seg(ids[0]), hs);
    EXPECT_EQ(h.status, g.status);
    EXPECT_EQ(h.body, "");
    for (const char* name : {"Content-Type", "Content-Length", "Content-Range", "Accept-Ranges",
                             "Last-Modified", "Cache-Control"}) {
      EXPECT_EQ(h.Get(name), g.Get(name)) << name << " " << range;
    }
  }
}

TEST_F(Archive, TimeSelectedFragmentsDecodeAfterTheInit) {
  const auto& s = rec->closed[1];
  const std::string init = get(std::string(kCam) + "/init.mp4?segment=" + std::to_string(ids[1])).body;
  struct Case {
    base::Duration offset;  // from the segment's start
    std::string span;
  } cases[] = {{0s, ""}, {0s, "0.5"}, {1500ms, "1"}, {500ms, "30"}, {2s, "0.04"}};
  for (const Case& c : cases) {
    const base::Time from = s.Start + c.offset;
    const std::string q = "?from=" + base::FormatRFC3339Nano(from) + (c.span.empty() ? "" : "&span=" + c.span);
    SCOPED_TRACE(q);
    Reply r = get(seg(ids[1], q));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Get("Content-Length"), std::to_string(r.body.size()));
    const base::Time partFrom = base::ParseRFC3339(r.Get("X-Part-From"));
    const base::Time partTo = base::ParseRFC3339(r.Get("X-Part-To"));
    EXPECT_TRUE(r.Get("X-Part-From").ends_with("Z"));
    EXPECT_LE(partFrom, from);
    const double span = c.span.empty() ? 8 : std::stod(c.span);
    const base::Time want = std::min(from + base::Duration(static_cast<std::int64_t>(span * 1e9)), s.End);
    EXPECT_GE(partTo + 1ms, want);
    EXPECT_EQ(r.body.substr(4, 4), "moof");
    EXPECT_EQ(decodeErrors(init + r.body), "");
    Reply h = Do(srv->Port(), "HEAD", "/api/v1/archive/" + seg(ids[1], q), auth());
    EXPECT_EQ(h.Get("Content-Length"), r.Get("Content-Length"));
    EXPECT_EQ(h.Get("X-Part-To"), r.Get("X-Part-To"));
  }
  // A window after the recorded data.
  Reply late = get(seg(ids[1], "?from=" + base::FormatRFC3339Nano(s.End + 5s)));
  EXPECT_EQ(late.status, 422);
  EXPECT_EQ(late.Error(), "фрагмент записи недоступен: EOF");
}

TEST_F(Archive, QueryStringsInTheirOrder) {
  const std::string from = "from=" + base::FormatRFC3339Nano(rec->closed[0].Start + 1s);
  struct Case {
    std::string query;
    int status;
    std::string error;  // "" for a success
  } cases[] = {
      {"?quality=1080", 400, "качество доступно только для видеообзора: 720, 1080 или source"},
      {"?quality=&proxy=4&" + from, 400, "качество доступно только для видеообзора: 720, 1080 или source"},
      {"?quality=720&quality=720&proxy=4&" + from, 400,
       "качество доступно только для видеообзора: 720, 1080 или source"},
      {"?quality=4k&proxy=4&" + from, 400, "качество видеообзора должно быть 720, 1080 или source"},
      {"?frame=2&" + from, 400, "для точного кадра требуется время без других режимов обзора"},
      {"?frame=1", 400, "для точного кадра требуется время без других режимов обзора"},
      {"?frame=1&preview=4&" + from, 400, "для точного кадра требуется время без других режимов обзора"},
      {"?proxy=4", 400, "для видеообзора требуется время начала"},
      {"?preview=3", 200, ""},  // no time: the whole file
      {"?from=yesterday", 400, "неверное время начала куска"},
      {"?preview=3&" + from, 400, "скорость обзора должна быть 2, 4, 8 или 16"},
      {"?preview=x&" + from, 400, "скорость обзора должна быть 2, 4, 8 или 16"},
      {"?proxy=5&" + from, 400, "скорость видеообзора должна быть 2, 4, 8 или 16"},
      {"?proxy=4&preview=4&" + from, 400, "скорость видеообзора должна быть 2, 4, 8 или 16"},
      {"?proxy=4&image=0&" + from, 400, "скорость видеообзора должна быть 2, 4, 8 или 16"},
      {"?span=0&" + from, 400, "недопустимая длина куска"},
      {"?span=-1&" + from, 400, "недопустимая длина куска"},
      {"?span=NaN&" + from, 400, "недопустимая длина куска"},
      {"?span=Inf&" + from, 400, "недопустимая длина куска"},
      {"?span=30.000001&" + from, 400, "недопустимая длина куска"},
      {"?span=30&" + from, 200, ""},
      {"?span=2&frame=1&" + from, 400, "недопустимая длина куска"},
      {"?span=12.5&proxy=4&" + from, 400, "недопустимая длина куска"},
      {"?span=120.5&preview=16&" + from, 400, "недопустимая длина куска"},
      {"?image=1&" + from, 200, ""},  // without preview: a plain fragment
      // The derived views pass the checks.
      {"?span=0.5&frame=1&" + from, 200, ""},
      {"?span=12&proxy=4&quality=source&" + from, 200, ""},
      {"?preview=4&image=0&" + from, 200, ""},
  };
  for (const Case& c : cases) {
    Reply r = get(seg(ids[0], c.query));
    EXPECT_EQ(r.status, c.status) << c.query;
    if (!c.error.empty()) {
      EXPECT_EQ(r.Error(), c.error) << c.query;
      EXPECT_EQ(r.Get("Content-Type"), "application/json; charset=utf-8") << c.query;
    }
  }
}

TEST_F(Archive, SegmentsThatCannotBeServed) {
  const auto& s = rec->closed[0];
  const std::int64_t other = insert(s, kOtherCam);
  const std::int64_t empty = insertPath(s.Path, 0);
  // A file cut shorter than its row says.
  fs::copy_file(file(s), pool / (std::string(kCam) + "/short.m4s"));
  fs::resize_file(pool / (std::string(kCam) + "/short.m4s"), 1000);
  const std::int64_t shortID = insertPath(std::string(kCam) + "/short.m4s", s.Bytes);
  const std::int64_t gone = insertPath(std::string(kCam) + "/gone.m4s", 100);
  // A file whose first box is neither ftyp nor moof.
  base::WriteFileAtomic(pool / (std::string(kCam) + "/odd.m4s"), std::string(64, 'x'));
  const std::int64_t odd = insertPath(std::string(kCam) + "/odd.m4s", 64);
  const std::string from = "?from=" + base::FormatRFC3339Nano(s.Start + 1s);
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {std::string(kCam) + "/segment/abc", 400, "неверный идентификатор сегмента"},
      {std::string(kCam) + "/segment/99999999", 404, "сегмент не найден"},
      {seg(other), 404, "сегмент принадлежит другой камере"},
      {seg(empty), 409, "сегмент ещё не подтверждён"},
      {seg(gone), 410, "файл сегмента утрачен"},
      {seg(shortID), 410, "файл записи неполный"},
      {seg(odd, from), 410, "неизвестный формат сегмента архива"},
  };
  for (const Case& c : cases) {
    Reply r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.Error(), c.error) << c.path;
  }
  // Another disk in the pool's place: nothing is served from it.
  base::WriteFileAtomic(pool / ".korvanta-volume", "00000000-0000-4000-8000-000000000001\n");
  for (const std::string& path :
       {seg(ids[0]), seg(ids[0], from), std::string(kCam) + "/init.mp4"}) {
    Reply r = get(path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.Error(), "диск хранилища отсутствует или заменён") << path;
  }
}

// Rows that would lead out of the pool never return a byte from outside.
TEST_F(Archive, RowsLeadingOutOfThePoolGiveNothing) {
  testing::TempDir outside;
  const std::string secret = std::string("SECRET") + std::string(4000, 's');
  base::WriteFileAtomic(outside / "secret.m4s", secret);
  fs::create_directories(outside / "main");
  base::WriteFileAtomic(outside / "main/init.mp4", secret);
  const std::string cam = pool / kCam;
  fs::create_symlink(outside / "secret.m4s", cam + "/link.m4s");
  fs::create_symlink(outside.path(), cam + "/linkdir");
  // The pool's own path with ".." in it.
  const std::string up = "../" + fs::path(outside.path()).filename().string() + "/secret.m4s";
  const std::int64_t rows[] = {
      insertPath(up, static_cast<std::int64_t>(secret.size())),
      insertPath(std::string(kCam) + "/link.m4s", static_cast<std::int64_t>(secret.size())),
      insertPath(std::string(kCam) + "/linkdir/secret.m4s", static_cast<std::int64_t>(secret.size())),
  };
  for (std::int64_t id : rows) {
    for (const std::string& q : {std::string(""), "?from=" + base::FormatRFC3339Nano(rec->closed[0].Start)}) {
      Reply r = get(seg(id, q));
      EXPECT_GE(r.status, 400) << id << q;
      EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << id << q;
    }
    Reply i = get(std::string(kCam) + "/init.mp4?segment=" + std::to_string(id));
    EXPECT_GE(i.status, 400) << id;
    EXPECT_EQ(i.body.find("SECRET"), std::string::npos) << id;
  }
  EXPECT_EQ(get(seg(rows[0])).Error(), "недопустимый путь");
  EXPECT_EQ(get(seg(rows[1])).Error(), "файл сегмента утрачен");
}

// --- the session watch ending a download that is read slowly ---

enum class Cut { SignOut, PasswordReset, Disabled, RightsChanged, DatabaseGone, Expiry };

// The same API server behind the TLS listener (a self-signed certificate).
class TLSFront {
 public:
  TLSFront(const std::string& dir, Server& srv) : man_(std::make_shared<tlsman::Manager>(dir)) {
    man_->Configure("self", "", "");
    http_ = std::make_shared<HttpServer>(srv.Handler());
    tcp::acceptor acc(rt_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acc.local_endpoint().port();
    listener_ = tlsman::Listener::Listen(std::move(acc), man_);
    base::Spawn(rt_, [](std::shared_ptr<HttpServer> h, std::shared_ptr<tlsman::Listener> l,
                        std::shared_ptr<tlsman::Manager> m, std::atomic<bool>* done)
                         -> awaitable<void> {
      try {
        co_await h->Serve(base::Context::Background(), l, *m);
      } catch (...) {
      }
      done->store(true);
    }(http_, listener_, man_, &done_));
  }
  ~TLSFront() {
    http_->Close();
    testing::Eventually([&] { return done_.load() && http_->Connections() == 0; }, 10s);
    rt_.Stop();
    rt_.Join();
  }
  int Port() const { return port_; }

 private:
  base::Runtime rt_{2};
  std::shared_ptr<tlsman::Manager> man_;
  std::shared_ptr<HttpServer> http_;
  std::shared_ptr<tlsman::Listener> listener_;
  std::atomic<bool> done_{false};
  int port_ = 0;
};

struct SlowCase {
  Cut cut;
  bool tls;
};

class SlowDownload : public Archive, public ::testing::WithParamInterface<SlowCase> {};

// The reader keeps its slow pace after the session ends: the server resets
// the connection, so what the kernel had queued for it never arrives.
TEST_P(SlowDownload, GetsNothingMoreSoonAfterTheSessionEnds) {
  const Cut cut = GetParam().cut;
  // A file far larger than the socket buffers.
  const std::string big = pool / (std::string(kCam) + "/big.m4s");
  {
    base::UniqueFd f(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::ftruncate(f.Get(), 512 << 20), 0);
  }
  const std::int64_t id = insertPath(std::string(kCam) + "/big.m4s", 512 << 20);
  const auto expires = std::chrono::steady_clock::now() + 3s;
  const std::string tok = session(adminID, cut == Cut::Expiry ? 3s : 1h);
  std::optional<TLSFront> front;
  if (GetParam().tls) front.emplace(pool / ".tls", srv->Srv());

  asio::io_context io;
  asio::ssl::context tlsCtx(asio::ssl::context::tls_client);
  tlsCtx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> conn(io, tlsCtx);
  tcp::socket& sock = conn.next_layer();
  sock.open(tcp::v4());
  int small = 8192;
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const int port = front ? front->Port() : srv->Port();
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  if (front) conn.handshake(asio::ssl::stream_base::client);
  const std::string req = "GET /api/v1/archive/" + seg(id) +
                          " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + tok + "\r\n\r\n";
  if (front) {
    asio::write(conn, asio::buffer(req));
  } else {
    asio::write(sock, asio::buffer(req));
  }
  std::mutex mu;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> reads;
  std::atomic<bool> closed{false}, stop{false};
  const auto began = std::chrono::steady_clock::now();
  std::thread reader([&] {
    char buf[1024];
    while (!stop) {
      boost::system::error_code ec;
      const std::size_t n =
          front ? conn.read_some(asio::buffer(buf), ec) : sock.read_some(asio::buffer(buf), ec);
      if (ec) break;
      {
        std::lock_guard lk(mu);
        reads.emplace_back(std::chrono::steady_clock::now(), n);
      }
      std::this_thread::sleep_for(20ms);  // about 50 kB/s
    }
    closed = true;
  });
  auto gotSince = [&](std::chrono::steady_clock::time_point from) {
    std::lock_guard lk(mu);
    std::size_t sum = 0;
    for (const auto& [t, n] : reads) {
      if (t >= from) sum += n;
    }
    return sum;
  };
  ASSERT_TRUE(testing::Eventually([&] { return gotSince(began) > 0; }));
  if (cut != Cut::Expiry) {
    // Several checks pass while the session holds.
    std::this_thread::sleep_for(1200ms);
    EXPECT_FALSE(closed.load());
  }
  testing::SyncConn admin(testing::ClusterDSN());
  const std::string dbname = *db.SQL().Value("SELECT current_database()");
  switch (cut) {
    case Cut::SignOut:
      EXPECT_EQ(Do(srv->Port(), "POST", "/api/v1/auth/logout", {{"Authorization", "Bearer " + tok}}).status, 200);
      break;
    case Cut::PasswordReset:
      base::RunSync(store::ResetPassword(ctx(), db.DB(), adminID, "another horse 2"));
      break;
    case Cut::Disabled:
      db.SQL().Exec("UPDATE users SET enabled = false WHERE id = $1", {adminID});
      break;
    case Cut::RightsChanged:
      db.SQL().Exec("UPDATE users SET auth_version = auth_version + 1 WHERE id = $1", {adminID});
      break;
    case Cut::DatabaseGone:
      admin.Exec("ALTER DATABASE " + dbname + " WITH ALLOW_CONNECTIONS false");
      admin.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                 dbname + "' AND pid <> pg_backend_pid()");
      break;
    case Cut::Expiry:
      std::this_thread::sleep_until(expires);
      break;
  }
  const auto cutAt = std::chrono::steady_clock::now();
  std::string states;
  {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st;
      f >> sl >> local >> remote >> st;
      if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port) states += st + " ";
    }
  }
  const double pace = static_cast<double>(gotSince(began)) /
                      std::chrono::duration<double>(cutAt - began).count();
  // At the reader's pace the kernel's queue would last far longer than this.
  EXPECT_TRUE(testing::Eventually([&] { return closed.load(); }, 6s))
      << "still reading " << gotSince(cutAt) << " bytes after the session ended; server sockets " << states;
  stop = true;
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
  reader.join();
  // The watch's period, about a second of reading, and what the reader's
  // own receive buffer held.
  EXPECT_LT(static_cast<double>(gotSince(cutAt)), 1.5 * pace + 64 * 1024)
      << "at " << pace << " bytes/s";
  if (cut == Cut::DatabaseGone) {
    admin.Exec("ALTER DATABASE " + dbname + " WITH ALLOW_CONNECTIONS true");
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, SlowDownload,
                         ::testing::Values(SlowCase{Cut::SignOut, false},
                                           SlowCase{Cut::PasswordReset, false},
                                           SlowCase{Cut::Disabled, false},
                                           SlowCase{Cut::RightsChanged, false},
                                           SlowCase{Cut::DatabaseGone, false},
                                           SlowCase{Cut::Expiry, false},
                                           SlowCase{Cut::SignOut, true},
                                           SlowCase{Cut::Expiry, true}),
                         [](const auto& info) {
                           std::string name;
                           switch (info.param.cut) {
                             case Cut::SignOut: name = "SignOut"; break;
                             case Cut::PasswordReset: name = "PasswordReset"; break;
                             case Cut::Disabled: name = "Disabled"; break;
                             case Cut::RightsChanged: name = "RightsChanged"; break;
                             case Cut::DatabaseGone: name = "DatabaseGone"; break;
                             case Cut::Expiry: name = "Expiry"; break;
                           }
                           return name + (info.param.tls ? "OverTLS" : "");
                         });


// --- derived views ---

// What ffprobe tells of a file's first video stream and its frames.
struct Probed {
  std::string codec;
  int width = 0, height = 0;
  std::string timeBase;
  std::vector<std::string> pictTypes;
};

Probed probeBytes(const std::string& dir, const std::string& bytes) {
  const std::string f = dir + "/.probe-view";
  base::WriteFileAtomic(f, bytes);
  auto r = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                "stream=codec_name,width,height,time_base:frame=pict_type", "-of", "json", f});
  std::error_code ec;
  fs::remove(f, ec);
  Probed p;
  if (!r.Success()) {
    ADD_FAILURE() << r.err;
    return p;
  }
  const auto j = nlohmann::json::parse(r.out);
  const auto& st = j["streams"][0];
  p.codec = st.value("codec_name", "");
  p.width = st.value("width", 0);
  p.height = st.value("height", 0);
  p.timeBase = st.value("time_base", "");
  for (const auto& fr : j["frames"]) p.pictTypes.push_back(fr.value("pict_type", ""));
  return p;
}

// Luma of one picture as raw bytes: of a JPEG, or picture n of a file.
std::string gray(const std::string& dir, const std::string& bytes, int n = 0) {
  const std::string f = dir + "/.gray-in";
  base::WriteFileAtomic(f, bytes);
  auto r = run({"ffmpeg", "-nostdin", "-v", "error", "-i", f, "-vf",
                "select=eq(n\\," + std::to_string(n) + ")", "-frames:v", "1", "-f", "rawvideo",
                "-pix_fmt", "gray", "-s", "320x180", "-"});
  std::error_code ec;
  fs::remove(f, ec);
  EXPECT_TRUE(r.Success()) << r.err;
  return r.out;
}

double difference(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) -
                    static_cast<int>(static_cast<unsigned char>(b[i])));
  }
  return sum / static_cast<double>(a.size());
}

// PATH for the duration of a test: the derived views look ffmpeg up on it.
class PathGuard {
 public:
  explicit PathGuard(const std::string& path) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

std::string from(base::Time t) { return "?from=" + base::FormatRFC3339Nano(t); }

TEST_F(Archive, PreviewStreamsKeyframesBehindTheInit) {
  const auto& s = rec->closed[1];
  const std::string init =
      get(std::string(kCam) + "/init.mp4?segment=" + std::to_string(ids[1])).body;
  const base::Time at = s.Start + 300ms;
  Reply r = get(seg(ids[1], from(at) + "&preview=2&span=16"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.Has("Content-Length"));
  EXPECT_EQ(r.Get("X-Archive-Preview"), "2");
  EXPECT_EQ(r.Get("X-Accel-Buffering"), "no");
  const auto pairs = nlohmann::json::parse(r.Get("X-Archive-Frames"));
  ASSERT_GE(pairs.size(), 2u) << r.Get("X-Archive-Frames");
  EXPECT_LE(pairs[0][0].get<std::int64_t>(), at.UnixNano() / 1'000'000);
  for (std::size_t i = 1; i < pairs.size(); ++i) EXPECT_EQ(pairs[i][0], pairs[i - 1][1]);
  EXPECT_EQ(base::ParseRFC3339(r.Get("X-Part-To")).UnixNano() / 1'000'000,
            pairs.back()[1].get<std::int64_t>());
  EXPECT_EQ(base::ParseRFC3339(r.Get("X-Part-From")).UnixNano() / 1'000'000,
            pairs[0][0].get<std::int64_t>());
  EXPECT_EQ(decodeErrors(init + r.body), "");
  const Probed p = probeBytes(pool.path(), init + r.body);
  EXPECT_EQ(p.width, 640);
  EXPECT_EQ(p.height, 360);
  EXPECT_EQ(p.pictTypes, std::vector<std::string>(pairs.size(), "I"));

  // The still image of the same plan: a small JPEG at the camera's size.
  Reply img = get(seg(ids[1], from(at) + "&preview=2&span=16&image=1"));
  ASSERT_EQ(img.status, 200) << img.body;
  EXPECT_EQ(img.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(img.Get("X-Archive-Image"), "1");
  EXPECT_EQ(img.Get("X-Archive-Frame"), pairs[0][0].dump());
  EXPECT_LE(img.body.size(), 256u << 10);
  const Probed j = probeBytes(pool.path(), img.body);
  EXPECT_EQ(j.codec, "mjpeg");
  EXPECT_EQ(j.width, 640);
  EXPECT_EQ(j.height, 360);

  // Nothing recorded in the window.
  Reply late = get(seg(ids[1], from(s.End + 5s) + "&preview=4"));
  EXPECT_EQ(late.status, 422);
  EXPECT_EQ(late.Error(), "обзор записи недоступен: EOF");
}

TEST_F(Archive, ExactFrameIsThePictureAtTheInstant) {
  const auto& s = rec->closed[1];
  // The recorded pictures of the segment, in order, with their starts.
  auto pr = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "packet=pts_time,flags", "-of", "json", file(s)});
  ASSERT_TRUE(pr.Success()) << pr.err;
  std::vector<double> starts;
  std::vector<bool> keys;
  const auto packets = nlohmann::json::parse(pr.out);
  for (const auto& pk : packets["packets"]) {
    starts.push_back(std::stod(pk["pts_time"].get<std::string>()));
    keys.push_back(pk["flags"].get<std::string>().starts_with("K"));
  }
  // A picture in mid-group: neither a keyframe nor next to one.
  std::size_t n = 0;
  for (std::size_t i = 2; i + 2 < starts.size(); ++i) {
    if (!keys[i] && !keys[i - 1] && !keys[i + 1] && starts[i] > 0.3) {
      n = i;
      break;
    }
  }
  ASSERT_GT(n, 0u) << starts.size() << " pictures";
  std::size_t key = n;
  while (!keys[key]) --key;
  const base::Time at = s.Start + base::Duration(static_cast<std::int64_t>(
                                      (starts[n] + starts[n + 1]) / 2 * 1e9));
  Reply r = get(seg(ids[1], from(at) + "&frame=1"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Get("Content-Type"), "image/jpeg");
  EXPECT_LE(r.body.size(), 256u << 10);
  const base::Time partFrom = base::ParseRFC3339(r.Get("X-Part-From"));
  const base::Time partTo = base::ParseRFC3339(r.Get("X-Part-To"));
  EXPECT_LE(partFrom, at);
  EXPECT_GT(partTo, at);
  EXPECT_LT(partTo - partFrom, 80ms);
  EXPECT_EQ(r.Get("X-Archive-Frame"), std::to_string(partFrom.UnixNano() / 1'000'000));
  const Probed j = probeBytes(pool.path(), r.body);
  EXPECT_EQ(j.width, 640);
  EXPECT_EQ(j.height, 360);
  // Nearer to ffmpeg's own decode of that picture than to its neighbours
  // and its keyframe.
  const std::string whole = readFile(file(s));
  const std::string mine = gray(pool.path(), r.body);
  const double self = difference(mine, gray(pool.path(), whole, static_cast<int>(n)));
  for (std::size_t other : {n - 1, n + 1, key}) {
    EXPECT_LT(self, difference(mine, gray(pool.path(), whole, static_cast<int>(other))))
        << "picture " << n << " against " << other;
  }

  // Outside the confirmed interval.
  const base::Time end = s.End.TruncateMicro();
  for (base::Time t : {end, s.Start.TruncateMicro() - 1ms}) {
    Reply out = get(seg(ids[1], from(t) + "&frame=1"));
    EXPECT_EQ(out.status, 422) << base::FormatRFC3339Nano(t);
    EXPECT_EQ(out.Error(), "точный кадр вне подтверждённого интервала");
  }
}

TEST_F(Archive, SpeedProxiesAreSmallRetimedClips) {
  const auto& s = rec->closed[1];
  const base::Time at = s.Start + 200ms;
  for (const std::string speed : {"4", "16"}) {
    SCOPED_TRACE("proxy=" + speed);
    Reply r = get(seg(ids[1], from(at) + "&proxy=" + speed + "&span=12&quality=720"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Get("Content-Type"), "video/mp4");
    EXPECT_EQ(r.Get("X-Archive-Proxy"), speed);
    EXPECT_EQ(r.Get("X-Archive-Quality"), "720");
    EXPECT_LE(r.body.size(), 4u << 20);
    EXPECT_EQ(decodeErrors(r.body), "");
    const Probed p = probeBytes(pool.path(), r.body);
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.timeBase, "1/10000");
    EXPECT_EQ(r.Get("X-Archive-Width"), std::to_string(p.width));
    EXPECT_EQ(r.Get("X-Archive-Height"), std::to_string(p.height));
    const base::Time partFrom = base::ParseRFC3339(r.Get("X-Part-From"));
    const base::Time partTo = base::ParseRFC3339(r.Get("X-Part-To"));
    const double span = static_cast<double>((partTo - partFrom).count()) / 1e9;
    const double want = span / std::stoi(speed) * 12;
    EXPECT_NEAR(static_cast<double>(p.pictTypes.size()), want, 2.0) << span;
  }
  Reply bad = get(seg(ids[1], from(at) + "&proxy=4&quality=4k"));
  EXPECT_EQ(bad.status, 400);
}

TEST_F(Archive, OneDecodeAtATimeAndRepeatsFromTheCache) {
  // ffmpeg behind a wrapper that counts its runs and takes its time, so
  // that the concurrent requests meet the running one.
  const std::string bin = pool / ".bin";
  fs::create_directories(bin);
  const std::string count = pool / ".runs";
  const std::string real = *base::LookPath("ffmpeg");
  base::WriteFileAtomic(bin + "/ffmpeg", "#!/bin/sh\necho run >> '" + count +
                                             "'\nsleep 2\nexec '" + real + "' \"$@\"\n");
  fs::permissions(bin + "/ffmpeg", fs::perms::owner_all);
  auto runs = [&] {
    std::error_code ec;
    if (!fs::exists(count, ec)) return 0;
    const std::string t = readFile(count);
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  };
  const std::string oldPath = std::getenv("PATH");
  PathGuard path(bin + ":" + oldPath);
  const auto& s = rec->closed[0];
  const std::string q = seg(ids[0], from(s.Start + 1500ms) + "&frame=1");
  std::vector<Reply> replies(4);
  {
    std::vector<std::thread> ts;
    for (auto& r : replies) ts.emplace_back([&, q] { r = get(q); });
    for (auto& t : ts) t.join();
  }
  int ok = 0;
  std::string body;
  for (const auto& r : replies) {
    if (r.status == 200) {
      ++ok;
      body = r.body;
      continue;
    }
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Get("Retry-After"), "1");
    EXPECT_EQ(r.Error(), "декодер обзора занят");
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(runs(), 1);
  Reply again = get(q);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, body);
  EXPECT_EQ(runs(), 1);

  // Without ffmpeg (nor nice) on PATH the view cannot be made.
  PathGuard none(bin + "/nothing");
  Reply missing = get(seg(ids[0], from(s.Start + 700ms) + "&frame=1"));
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.Error(), "точный кадр записи недоступен");
}

TEST_F(Archive, DecodingViewsNeedTheirNetworkReservation) {
  srv.reset();
  srv = newHarness(db.Shared(), resource::New(32 << 20));
  const auto& s = rec->closed[1];
  const base::Time at = s.Start + 500ms;
  for (const std::string q : {"&frame=1", "&proxy=4"}) {
    Reply r = get(seg(ids[1], from(at) + q));
    EXPECT_EQ(r.status, 503) << q;
    EXPECT_EQ(r.Error(),
              "Недостаточный лимит памяти для просмотра архива: требуется 64 МиБ, настроено 32 МиБ");
    EXPECT_FALSE(r.Has("Retry-After"));
  }
  EXPECT_EQ(get(seg(ids[1], from(at) + "&preview=4")).status, 200);
  EXPECT_EQ(get(seg(ids[1], from(at) + "&preview=4&image=1")).status, 200);
}

// ffmpeg behind a wrapper on PATH that counts its runs.
class CountedFFmpeg {
 public:
  explicit CountedFFmpeg(const std::string& dir)
      : bin_(dir + "/.counted"), count_(dir + "/.counted-runs"),
        path_(bin_ + ":" + std::string(std::getenv("PATH"))) {
    fs::create_directories(bin_);
    base::WriteFileAtomic(bin_ + "/ffmpeg", "#!/bin/sh\necho run >> '" + count_ + "'\nexec '" +
                                                real_ + "' \"$@\"\n");
    fs::permissions(bin_ + "/ffmpeg", fs::perms::owner_all);
  }
  int Runs() const {
    std::error_code ec;
    if (!fs::exists(count_, ec)) return 0;
    const std::string t = readFile(count_);
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }

 private:
  std::string real_ = *base::LookPath("ffmpeg");
  std::string bin_, count_;
  PathGuard path_;
};

TEST_F(Archive, OneLongGroupGivesPreviewsAndExactFrames) {
  // 8,500 pictures at 200 fps behind a single keyframe, served by the test
  // camera as fast as the recorder takes them.
  constexpr int kPictures = 8500;
  const std::string clip = pool / ".long.mp4";
  auto made = run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                   "testsrc2=size=160x120:rate=200", "-frames:v", std::to_string(kPictures),
                   "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "100000",
                   "-keyint_min", "100000", "-sc_threshold", "0", "-pix_fmt", "yuv420p", clip});
  ASSERT_TRUE(made.Success()) << made.err;
  testing::CameraOptions co;
  co.file = clip;
  testing::TestCamera cam(co);
  std::vector<recorder::Segment> closed;
  recorder::Config c;
  c.Root = pool.path();
  c.PoolID = poolID;
  c.CameraID = kCam;
  c.MaxDuration = 120s;
  {
    recorder::Writer w(
        std::make_unique<recorder::Segmenter>(
            [&](const recorder::Segment& s) { closed.push_back(s); }, c),
        recorder::WriterOptions{16384, 256 << 20, {}});
    ingest::Options o;
    o.URL = cam.Url();
    ingest::Client client(o);
    int frames = 0;
    const base::Context until = base::Context().WithTimeout(60s);
    client.Run(until, [&](ingest::Frame f) {
      w.Push(std::move(f));
      if (++frames == kPictures) until.Cancel();
    });
    w.Close();
    ASSERT_EQ(frames, kPictures);
  }
  ASSERT_EQ(closed.size(), 1u);
  const recorder::Segment& s = closed[0];
  EXPECT_EQ(s.Frames, kPictures);
  EXPECT_EQ(s.Keyframes, 1);
  const std::int64_t id = insert(s);
  const base::Time start = s.Start.TruncateMicro();

  Reply preview = get(seg(id, from(start + 10s) + "&preview=4&span=16"));
  ASSERT_EQ(preview.status, 200) << preview.body;
  const auto pairs = nlohmann::json::parse(preview.Get("X-Archive-Frames"));
  ASSERT_EQ(pairs.size(), 1u) << pairs;
  EXPECT_LE(pairs[0][0].get<std::int64_t>(), start.UnixNano() / 1'000'000 + 1);
  const std::string init = get(std::string(kCam) + "/init.mp4?segment=" + std::to_string(id)).body;
  const Probed p = probeBytes(pool.path(), init + preview.body);
  EXPECT_EQ(p.pictTypes, std::vector<std::string>{"I"});
  EXPECT_EQ(p.width, 160);

  // The picture 30 s into the group, 6,000 pictures behind its keyframe.
  constexpr int kAt = 6000;
  const base::Time at = start + 5ms * kAt + 2ms;
  Reply frame = get(seg(id, from(at) + "&frame=1"));
  ASSERT_EQ(frame.status, 200) << frame.body;
  const base::Time partFrom = base::ParseRFC3339(frame.Get("X-Part-From"));
  const base::Time partTo = base::ParseRFC3339(frame.Get("X-Part-To"));
  EXPECT_LE(partFrom, at);
  EXPECT_GT(partTo, at);
  EXPECT_LE(partTo - partFrom, 6ms);
  const Probed j = probeBytes(pool.path(), frame.body);
  EXPECT_EQ(j.codec, "mjpeg");
  EXPECT_EQ(j.width, 160);
  EXPECT_EQ(j.height, 120);
  const std::string whole = readFile(file(s));
  const std::string mine = gray(pool.path(), frame.body);
  const double self = difference(mine, gray(pool.path(), whole, kAt));
  for (int other : {0, kAt - 200, kAt + 200}) {
    EXPECT_LT(self, difference(mine, gray(pool.path(), whole, other))) << "against " << other;
  }
}

TEST_F(Archive, ExactFrameOfReorderedPicturesIsRefusedBeforeDecoding) {
  namespace rt = recorder::testing;
  const rt::Clip clip = rt::MakeClip(pool.path(), "160x120", 50, 25, 3);
  recorder::Config c;
  c.Root = pool.path();
  c.PoolID = poolID;
  c.CameraID = kCam;
  c.MaxDuration = 60s;
  std::vector<recorder::Segment> closed;
  {
    recorder::Segmenter sg([&](const recorder::Segment& s) { closed.push_back(s); }, c);
    for (const auto& f : rt::Frames(clip, 0, 50, base::Time::Now() - 30min, 40ms)) sg.Write(f);
    sg.Close();
  }
  ASSERT_EQ(closed.size(), 1u);
  const std::int64_t id = insert(closed[0]);
  CountedFFmpeg ffmpeg(pool.path());
  Reply r = get(seg(id, from(closed[0].Start.TruncateMicro() + 500ms) + "&frame=1"));
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(r.Error(), "точный кадр записи недоступен");
  EXPECT_EQ(ffmpeg.Runs(), 0);
  // The same wrapper counts a decodable picture, so the count means something.
  Reply ok = get(seg(ids[1], from(rec->closed[1].Start + 500ms) + "&frame=1"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ffmpeg.Runs(), 1);
}


// --- the largest fragments the recorder writes, through every view ---

// An x264 clip fast to make: one keyframe every gop pictures, no B-frames.
recorder::testing::Clip fastClip(const std::string& dir, const std::string& size, int frames,
                                 int gop) {
  const std::string out = dir + "/.fast-" + size + "-" + std::to_string(frames) + ".h264";
  auto r = run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                "testsrc2=size=" + size + ":rate=25", "-frames:v", std::to_string(frames), "-c:v",
                "libx264", "-preset", "ultrafast", "-bf", "0", "-g", std::to_string(gop),
                "-keyint_min", std::to_string(gop), "-sc_threshold", "0", "-pix_fmt", "yuv420p",
                "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", out});
  if (!r.Success()) throw base::Error("ffmpeg: " + r.err);
  return recorder::testing::ReadClip(out);
}

// A filler unit (NAL type 12) that makes the access unit's sample, with
// its 4-byte length prefixes, exactly size bytes long.
void padTo(ingest::Frame& f, std::size_t size) {
  std::size_t now = 0;
  for (const auto& n : f.NALUs) now += 4 + n.size();
  media::Bytes filler(size - now - 4, 0xff);
  filler.front() = 0x0c;
  filler.back() = 0x80;
  f.Bytes += static_cast<std::int64_t>(filler.size());
  f.NALUs.emplace_back(std::move(filler));
}

// What one view answers: the status, and the error text when it is not 200.
struct ViewReply {
  int status;
  std::string error;
  bool operator==(const ViewReply&) const = default;
};
std::ostream& operator<<(std::ostream& o, const ViewReply& v) {
  return o << v.status << " " << v.error;
}

// One case of the table below per process: each makes and records its own
// clip, and they run side by side.
class LargestFragment : public Archive, public ::testing::WithParamInterface<int> {};

TEST_P(LargestFragment, ThroughEveryView) {
  namespace rt = recorder::testing;
  const ViewReply ok{200, ""};
  const ViewReply tooLong{422, "фрагмент слишком велик для видеообзора"};
  const ViewReply noFrame{422, "точный кадр записи недоступен"};
  const ViewReply noPreview{422, "обзор записи недоступен: payload size"};
  const ViewReply noProxy{422, "Не удалось подготовить видеообзор этого фрагмента записи"};
  struct Case {
    const char* name;
    std::function<std::vector<ingest::Frame>(base::Time)> frames;
    base::Duration at;    // into the segment: the views' "from"
    base::Duration frame;  // the exact frame's instant
    ViewReply preview, image, exact, proxy16, proxy4;
  };
  const std::string dir = pool / ".clips";
  fs::create_directories(dir);
  const rt::Clip small = fastClip(dir, "160x120", 50, 25);
  const std::vector<Case> cases = {
      {"10,000 pictures in one group (200 a second)",
       [&](base::Time t0) {
         const rt::Clip c = fastClip(dir, "160x120", 10001, 10000);
         return rt::Frames(c, 0, 10001, t0, 5ms);
       },
       1s, 5ms * 9000 + 2ms, ok, ok, ok, ok, ok},
      {"a group of 300 s, its sound split over three track fragments",
       [&](base::Time t0) {
         static const rt::Aac aac = rt::MakeAac(dir, 301);
         const rt::Clip c = fastClip(dir, "160x120", 301, 300);
         return rt::Frames(c, 0, 301, t0, 1s, &aac);
       },
       10s, 100s + 2ms, ok, ok, noFrame, tooLong, tooLong},
      {"a group of nearly 64 MiB",
       [&](base::Time t0) {
         auto f = rt::Frames(small, 0, 50, t0, 40ms);
         for (std::size_t i = 25; i < 50; ++i) padTo(f[i], (63u << 20) / 25);
         return f;
       },
       1100ms, 40ms * 33 + 2ms, ok, ok, ok, ok, ok},
      {"a keyframe of 4 MiB",
       [&](base::Time t0) {
         auto f = rt::Frames(small, 0, 50, t0, 40ms);
         padTo(f[25], 4u << 20);
         return f;
       },
       1100ms, 40ms * 33 + 2ms, ok, ok, ok, ok, ok},
      {"a keyframe of 4 MiB and a byte",
       [&](base::Time t0) {
         auto f = rt::Frames(small, 0, 50, t0, 40ms);
         padTo(f[25], (4u << 20) + 1);
         return f;
       },
       // Only the sampled proxy reads the group's pictures one by one.
       1100ms, 40ms * 33 + 2ms, noPreview, noPreview, noFrame, noProxy, ok},
  };
  {
    const Case& c = cases.at(static_cast<std::size_t>(GetParam()));
    SCOPED_TRACE(c.name);
    recorder::Config cfg;
    cfg.Root = pool.path();
    cfg.PoolID = poolID;
    cfg.CameraID = kCam;
    cfg.MaxDuration = 600s;
    std::vector<recorder::Segment> closed;
    {
      recorder::Segmenter sg([&](const recorder::Segment& s) { closed.push_back(s); }, cfg);
      for (const auto& f : c.frames(base::Time::Now() - 30min)) sg.Write(f);
      sg.Close();
    }
    ASSERT_EQ(closed.size(), 1u);
    const recorder::Segment& s = closed[0];
    const std::int64_t id = insert(s);
    const base::Time start = s.Start.TruncateMicro();
    auto view = [&](const std::string& query) {
      Reply r = get(seg(id, query));
      return ViewReply{r.status, r.status == 200 ? "" : r.Error()};
    };
    EXPECT_EQ(view(from(start + c.at) + "&preview=4&span=16"), c.preview);
    EXPECT_EQ(view(from(start + c.at) + "&preview=4&span=16&image=1"), c.image);
    EXPECT_EQ(view(from(start + c.frame) + "&frame=1"), c.exact);
    // The smaller proxy: these cases are about the input's bounds.
    EXPECT_EQ(view(from(start + c.at) + "&proxy=16&span=48&quality=720"), c.proxy16);
    EXPECT_EQ(view(from(start + c.at) + "&proxy=4&span=12&quality=720"), c.proxy4);
    // Whatever the views say, the recording plays.
    if (c.exact != ok) {
      Reply whole = get(seg(id));
      ASSERT_EQ(whole.status, 200);
      EXPECT_EQ(decodeErrors(whole.body), "");
    }
  }
}

std::string boundName(const ::testing::TestParamInfo<int>& i) {
  const char* names[] = {"TenThousandPictures", "LongSoundRun", "GroupOf64MiB", "KeyframeOf4MiB",
                         "KeyframeOver4MiB"};
  return names[i.param];
}
INSTANTIATE_TEST_SUITE_P(Bounds, LargestFragment, ::testing::Range(0, 5), boundName);

// --- decoders end with their requests ---

// A file of /proc; empty or short when its process went away meanwhile
// (a read then fails with ESRCH, which the stream iterators would throw).
std::string procFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Processes of the whole system whose command line holds the text.
std::vector<pid_t> processesWith(const std::string& text) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string cmd = procFile(e.path() / "cmdline");
    if (cmd.find(text) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Children of this process that ended and were never waited for.
int zombieChildren() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string stat = procFile(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    n += state == 'Z' && ppid == ::getpid();
  }
  return n;
}

TEST_F(Archive, AClientGoneMidProxyLeavesNoDecoderBehind) {
  // A decoder that hangs before it starts: only the kill ends it.
  const std::string bin = pool / ".hang";
  fs::create_directories(bin);
  const std::string mark = "47.2" + std::to_string(::getpid() % 1000);
  base::WriteFileAtomic(bin + "/ffmpeg", "#!/bin/sh\nsleep " + mark + "\nexec '" +
                                             *base::LookPath("ffmpeg") + "' \"$@\"\n");
  fs::permissions(bin + "/ffmpeg", fs::perms::owner_all);
  const auto& s = rec->closed[1];
  const std::string target =
      "/api/v1/archive/" + seg(ids[1], from(s.Start + 200ms) + "&proxy=4&span=12");
  {
    PathGuard path(bin + ":" + std::string(std::getenv("PATH")));
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(srv->Port())));
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            token + "\r\n\r\n";
    asio::write(sock, asio::buffer(req));
    ASSERT_TRUE(testing::Eventually([&] { return !processesWith(mark).empty(); }, 20s));
    sock.close();
  }
  // Gone within the proxy's own 12 s and the second for its pipes.
  EXPECT_TRUE(testing::Eventually([&] { return processesWith(mark).empty(); }, 13s))
      << processesWith(mark).size() << " left";
  // A killed decoder is a zombie (with no command line) until it is waited for.
  EXPECT_TRUE(testing::Eventually([] { return zombieChildren() == 0; }, 5s)) << zombieChildren();
  // The cache is free again: the next view is made at once.
  Reply next = get(seg(ids[1], from(s.Start + 200ms) + "&proxy=4&span=12"));
  EXPECT_EQ(next.status, 200) << next.body;

  // Without ffmpeg (nor nice) on PATH: refused, and nothing left unwaited.
  PathGuard none(bin + "/nothing");
  Reply missing = get(seg(ids[1], from(s.Start + 700ms) + "&proxy=4&span=12"));
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.Error(), "Не удалось подготовить видеообзор этого фрагмента записи");
  EXPECT_EQ(zombieChildren(), 0);
}

}  // namespace
}  // namespace korvanta::api
