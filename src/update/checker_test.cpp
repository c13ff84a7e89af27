#include "update/checker.h"

#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "base/asio.h"
#include "base/crypto.h"
#include "base/files.h"
#include "support/check.h"
#include "support/clock.h"
#include "support/tempdir.h"
#include "update/fetch.h"
#include "update/publisher_test.h"
#include "update/release_server_test.h"

namespace korvanta::update {
namespace {

using testing::Eventually;
using testing::TempDir;

// Today at the given local time.
base::Time localTime(int hour, int minute) {
  time_t now = ::time(nullptr);
  struct tm tm{};
  ::localtime_r(&now, &tm);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return base::Time::FromUnix(::mktime(&tm));
}

bool exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

int modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return static_cast<int>(st.st_mode & 0777);
}

std::string fileJSON(const std::string& format, const std::string& url, std::int64_t size,
                     const std::string& sha) {
  return R"({"format":")" + format + R"(","arch":"amd64","url":")" + url +
         R"(","size":)" + std::to_string(size) + R"(,"sha256":")" + sha + R"("})";
}

// A manifest in its canonical form, written out by hand.
struct Release {
  std::string version = "2.1.0";
  std::string notes = "Исправления";
  bool critical = false;
  std::string min_version;
  std::string files = "[]";
  std::string Text() const {
    std::string s = R"({"version":")" + version + R"(","released_at":"2026-03-01T10:00:00.5+03:00")";
    if (!notes.empty()) s += R"(,"notes":")" + notes + "\"";
    if (critical) s += R"(,"critical":true)";
    if (!min_version.empty()) s += R"(,"min_version":")" + min_version + "\"";
    return s + R"(,"files":)" + files + "}";
  }
};

class CheckerTest : public ::testing::Test {
 protected:
  CheckerTest() : clock_(localTime(12, 0)) {
    package_ = std::string(300000, '\0');
    for (std::size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>(i * 7 + i / 251);
    srv_.Put("pkg.deb", package_);
    Options o;
    o.systemdDir = dir_ / "systemd";
    o.installer = dir_ / "korvanta-update";
    o.now = clock_.Func();
    o.debianMarker = dir_ / "debian_version";
    base::WriteFileAtomic(o.debianMarker, "12\n");
    opts_ = o;
  }
  ~CheckerTest() override {
    srv_.Release();
    rt_.Stop();
    rt_.Join();
  }

  std::shared_ptr<Checker> make(Options o) {
    return New("2.0.4", updates(), {pub_.Key()},
               [this] {
                 std::lock_guard l(mu_);
                 return url_;
               },
               [this] { return autoCritical_.load(); }, std::move(o));
  }
  std::shared_ptr<Checker> make() { return make(opts_); }

  // A failure is read where it happened and thrown again here: an
  // exception object shared across threads is beyond the race checker.
  struct Failed {
    std::string text;
    bool busy = false;
  };
  template <class T>
  static boost::asio::awaitable<std::optional<T>> capture(boost::asio::awaitable<T> a, Failed* f) {
    std::optional<T> out;
    try {
      T v = co_await std::move(a);
      out.emplace(std::move(v));
    } catch (const std::exception& e) {
      f->text = e.what();
      f->busy = base::is(e, errBusy);
    }
    co_return out;
  }
  static boost::asio::awaitable<bool> captureVoid(boost::asio::awaitable<void> a, Failed* f) {
    try {
      co_await std::move(a);
    } catch (const std::exception& e) {
      f->text = e.what();
      f->busy = base::is(e, errBusy);
      co_return false;
    }
    co_return true;
  }
  static void rethrow(const Failed& f) {
    if (f.busy) throw base::Error(errBusy);
    throw base::Error(f.text);
  }
  template <class T>
  T on(boost::asio::awaitable<T> aw) {
    Failed f;
    std::optional<T> r =
        boost::asio::co_spawn(rt_.executor(), capture(std::move(aw), &f), boost::asio::use_future).get();
    if (!r) rethrow(f);
    return std::move(*r);
  }
  void onVoid(boost::asio::awaitable<void> aw) {
    Failed f;
    if (!boost::asio::co_spawn(rt_.executor(), captureVoid(std::move(aw), &f), boost::asio::use_future).get()) {
      rethrow(f);
    }
  }
  std::string errorOf(const std::function<void()>& fn) { return testing::ErrorOf(fn); }

  void setURL(const std::string& u) {
    std::lock_guard l(mu_);
    url_ = u;
  }
  // Serves a signed release at /m.json and points the checker at it.
  std::string serve(const Release& r) {
    const std::string body = pub_.Envelope(r.Text());
    srv_.Put("m.json", body);
    setURL(srv_.URL("/m.json"));
    return body;
  }
  Release withPackage(std::int64_t size, const std::string& sha, const std::string& path = "/pkg.deb") {
    Release r;
    r.files = "[" + fileJSON("rpm", srv_.URL(path), size, sha) + "," +
              fileJSON("deb", srv_.URL(path), size, sha) + "]";
    return r;
  }
  std::string updates() const { return dir_ / "updates"; }
  std::string sha() const { return base::Sha256Hex(package_); }
  void installerPresent() {
    base::MkdirAll(dir_ / "systemd");
    base::WriteFileAtomic(dir_ / "korvanta-update", "");
  }

  TempDir dir_;
  ReleaseServer srv_;
  TestPublisher pub_;
  testing::ManualClock clock_;
  std::mutex mu_;
  std::string url_;
  std::atomic<bool> autoCritical_{false};
  std::string package_;
  Options opts_;
  base::Runtime rt_{2};
};

TEST_F(CheckerTest, BadAnswersRecordTheirTextAndKeepNothing) {
  TestPublisher other;
  Release good;
  Release changed = good;
  changed.notes = "Другие заметки";
  srv_.Put("malformed.json", "{\"manifest\":");
  srv_.Put("big.json", "{\"manifest\":{\"version\":\"9\"},\"signature\":\"" +
                           std::string(2 << 20, 'A') + "\"}");
  srv_.Put("unsigned.json", "{\"manifest\":" + good.Text() + "}");
  srv_.Put("changed.json", pub_.Envelope(changed.Text(), good.Text()));
  srv_.Put("foreign.json", other.Envelope(good.Text()));
  int closedPort;
  {
    ReleaseServer gone;
    closedPort = std::stoi(gone.URL("").substr(std::string("http://127.0.0.1:").size()));
  }
  const std::string prefix = "ответ сервера обновлений не разобран: ";
  struct Case {
    std::string url;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {srv_.URL("/status/404"), "сервер обновлений ответил 404"},
      {srv_.URL("/malformed.json"), prefix},
      {srv_.URL("/big.json"), prefix},
      {srv_.URL("/unsigned.json"), "это не описание выпуска"},
      {srv_.URL("/changed.json"), "выпуск подписан неизвестным ключом"},
      {srv_.URL("/foreign.json"), "выпуск подписан неизвестным ключом"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/m.json", "нет связи с сервером обновлений"},
      {"", "адрес сервера обновлений не задан"},
      {"   ", "адрес сервера обновлений не задан"},
      {"file:///etc/hostname", std::string(kSchemeText)},
      {"ftp://127.0.0.1/m.json", std::string(kSchemeText)},
      {srv_.URL("/redirect?to=file:///etc/hostname"), std::string(kSchemeText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto upd = make();
    setURL(c.url);
    clock_.Add(std::chrono::minutes(1));
    CheckResult r = on(upd->Check(base::Context()));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.state.problem.rfind(c.problem, 0), 0u) << r.state.problem;
    ASSERT_TRUE(r.state.checked_at);
    EXPECT_EQ(*r.state.checked_at, clock_.Now()) << "a failed check counts as a check";
    EXPECT_EQ(r.state.available, "");
    EXPECT_FALSE(exists(updates() + "/manifest.json"));
    EXPECT_EQ(errorOf([&] { onVoid(upd->StartDownload(base::Context())); }), "нового выпуска нет");
  }
  const std::string log = srv_.Log();
  EXPECT_EQ(log.find("hostname"), log.rfind("hostname"))
      << "the only request naming the file is the redirect itself: " << log;
}

TEST_F(CheckerTest, DeadlineOfTheCallerIsNoAnswer) {
  auto upd = make();
  setURL(srv_.URL("/hang"));
  CheckResult r = on(upd->Check(base::Context().WithTimeout(std::chrono::milliseconds(300))));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.state.problem, "сервер обновлений не ответил");
}

TEST_F(CheckerTest, NewerOwnAndOlderReleases) {
  auto upd = make();
  Release r = withPackage(static_cast<std::int64_t>(package_.size()), sha());
  const std::string body = serve(r);
  setURL(srv_.URL("/m.json?b=1&version=9&a=x+y"));
  CheckResult c = on(upd->Check(base::Context()));
  ASSERT_FALSE(c.err) << base::message(c.err);
  EXPECT_EQ(c.state.available, "2.1.0");
  EXPECT_EQ(c.state.notes, "Исправления");
  EXPECT_EQ(base::FormatRFC3339NanoIn(*c.state.released_at.at, c.state.released_at.offset_seconds),
            "2026-03-01T10:00:00.5+03:00");
  EXPECT_EQ(c.state.problem, "");
  EXPECT_EQ(base::ReadFile(updates() + "/manifest.json"), body);
  EXPECT_EQ(modeOf(updates() + "/manifest.json"), 0640);
  EXPECT_NE(srv_.Log().find("GET /m.json?a=x+y&b=1&version=2.0.4 UA=Korvanta/2.0.4\n"),
            std::string::npos)
      << srv_.Log();

  const std::string pkg = on(upd->Download(base::Context()));
  EXPECT_EQ(pkg, updates() + "/korvanta-2.1.0.deb");
  // The same manifest again keeps the download; changed notes forget it.
  c = on(upd->Check(base::Context()));
  EXPECT_EQ(c.state.downloaded, pkg);
  r.notes = "Новые заметки";
  serve(r);
  c = on(upd->Check(base::Context()));
  EXPECT_EQ(c.state.notes, "Новые заметки");
  EXPECT_EQ(c.state.downloaded, "");
  EXPECT_EQ(c.state.bytes_done, 0);

  for (const char* version : {"2.0.4", "v1.9.9"}) {
    SCOPED_TRACE(version);
    serve(r);
    ASSERT_FALSE(on(upd->Check(base::Context())).err);
    on(upd->Download(base::Context()));
    Release own = r;
    own.version = version;
    serve(own);
    c = on(upd->Check(base::Context()));
    ASSERT_FALSE(c.err) << base::message(c.err);
    EXPECT_EQ(c.state.available, "");
    EXPECT_EQ(c.state.notes, "");
    EXPECT_FALSE(c.state.released_at.at);
    EXPECT_EQ(c.state.downloaded, "");
    EXPECT_EQ(base::ReadFile(pkg), package_) << "the file stays on disk";
    EXPECT_EQ(errorOf([&] { onVoid(upd->StartDownload(base::Context())); }), "нового выпуска нет");
  }
}

TEST_F(CheckerTest, DownloadChecks) {
  const auto size = static_cast<std::int64_t>(package_.size());
  const std::string shaUpper = [&] {
    std::string s = sha();
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();
  Release rpmOnly;
  rpmOnly.files = "[" + fileJSON("rpm", srv_.URL("/pkg.deb"), size, sha()) + "]";
  Release needsStep = withPackage(size, sha());
  needsStep.min_version = "2.0.5";
  Release slash = withPackage(size, sha());
  slash.version = "2.1.0/../../x";
  const std::string sizeText = "в описании пакета отсутствуют допустимые размер и SHA-256";
  struct Case {
    std::string name;
    Release release;
    std::string want;
  };
  const std::vector<Case> refusals = {
      {"rpm only", rpmOnly, sizeText},
      {"intermediate version", needsStep, "для этого выпуска сначала нужна промежуточная версия: 2.0.5"},
      {"version with a slash", slash, "неверная версия пакета"},
      {"63 hex digits", withPackage(size, sha().substr(1)), sizeText},
      {"size 0", withPackage(0, sha()), sizeText},
      {"above 2 GiB", withPackage(2147483649LL, sha()), sizeText},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    auto upd = make();
    serve(c.release);
    ASSERT_FALSE(on(upd->Check(base::Context())).err);
    const std::string before = srv_.Log();
    EXPECT_EQ(errorOf([&] { onVoid(upd->StartDownload(base::Context())); }), c.want);
    EXPECT_EQ(upd->State().downloading, false);
    EXPECT_EQ(upd->State().problem, "") << "a refusal records nothing";
    EXPECT_EQ(srv_.Log(), before) << "nothing fetched";
  }

  const std::vector<Case> failures = {
      {"wrong digest", withPackage(size, base::Sha256Hex("other")), "контрольная сумма пакета не совпала"},
      {"one byte longer", withPackage(size - 1, sha()),
       "размер пакета не совпал: " + std::to_string(size) + " вместо " + std::to_string(size - 1)},
      {"one byte shorter", withPackage(size + 1, sha()),
       "размер пакета не совпал: " + std::to_string(size) + " вместо " + std::to_string(size + 1)},
      {"missing", withPackage(size, sha(), "/nothing.deb"), "пакет не отдан: 404"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    auto upd = make();
    serve(c.release);
    ASSERT_FALSE(on(upd->Check(base::Context())).err);
    EXPECT_EQ(errorOf([&] { on(upd->Download(base::Context())); }), c.want);
    State s = upd->State();
    EXPECT_EQ(s.problem, c.want);
    EXPECT_EQ(s.downloaded, "");
    EXPECT_FALSE(s.downloading);
    EXPECT_FALSE(exists(updates() + "/korvanta-2.1.0.deb.part"));
    EXPECT_FALSE(exists(updates() + "/korvanta-2.1.0.deb"));
  }

  // A package address of another scheme fetches nothing.
  {
    auto upd = make();
    Release r;
    r.files = "[" + fileJSON("deb", "file:///etc/hostname", size, sha()) + "]";
    serve(r);
    ASSERT_FALSE(on(upd->Check(base::Context())).err);
    EXPECT_EQ(errorOf([&] { on(upd->Download(base::Context())); }), kSchemeText);
  }

  // A host without the Debian marker takes the rpm package.
  {
    Options o = opts_;
    o.debianMarker = dir_ / "nothing";
    auto rpm = make(o);
    serve(rpmOnly);
    ASSERT_FALSE(on(rpm->Check(base::Context())).err);
    EXPECT_EQ(on(rpm->Download(base::Context())), updates() + "/korvanta-2.1.0.rpm");
  }

  auto upd = make();
  serve(withPackage(size, shaUpper));
  ASSERT_FALSE(on(upd->Check(base::Context())).err);
  const std::string pkg = on(upd->Download(base::Context()));
  State s = upd->State();
  EXPECT_EQ(s.downloaded, pkg);
  EXPECT_EQ(s.bytes_done, size);
  EXPECT_EQ(s.bytes_total, size);
  EXPECT_EQ(s.problem, "");
  EXPECT_EQ(base::ReadFile(pkg), package_);
  EXPECT_FALSE(exists(pkg + ".part"));
}

TEST_F(CheckerTest, SlowDownloadKeepsOthersOut) {
  auto upd = make();
  serve(withPackage(static_cast<std::int64_t>(package_.size()), sha(), "/slow/pkg.deb"));
  ASSERT_FALSE(on(upd->Check(base::Context())).err);
  const base::Time checkedAt = *upd->State().checked_at;
  clock_.Add(std::chrono::minutes(5));
  onVoid(upd->StartDownload(base::Context()));
  ASSERT_TRUE(Eventually([&] { return upd->State().bytes_done > 0; }));

  auto second = testing::FailureOf([&] { onVoid(upd->StartDownload(base::Context())); });
  ASSERT_TRUE(second);
  EXPECT_TRUE(base::is(second, errBusy));
  CheckResult c = on(upd->Check(base::Context()));
  ASSERT_TRUE(c.err);
  EXPECT_TRUE(base::is(c.err, errBusy));
  EXPECT_TRUE(c.state.downloading);
  EXPECT_EQ(*c.state.checked_at, checkedAt) << "a refused check records nothing";
  EXPECT_TRUE(base::is(testing::FailureOf([&] { upd->RequestInstall(); }), errBusy));
  EXPECT_EQ(c.state.bytes_total, static_cast<std::int64_t>(package_.size()));

  srv_.Release();
  ASSERT_TRUE(Eventually([&] {
    State s = upd->State();
    return !s.downloaded.empty() && !s.downloading;
  }, std::chrono::seconds(30)));
  EXPECT_EQ(upd->State().problem, "");
}

TEST_F(CheckerTest, InstallRequest) {
  auto upd = make();
  EXPECT_FALSE(upd->AutoInstallAvailable());
  EXPECT_FALSE(upd->State().auto_install);
  serve(withPackage(static_cast<std::int64_t>(package_.size()), sha()));
  ASSERT_FALSE(on(upd->Check(base::Context())).err);
  EXPECT_EQ(errorOf([&] { upd->RequestInstall(); }), "пакет ещё не скачан");
  on(upd->Download(base::Context()));
  upd->RequestInstall();
  EXPECT_EQ(base::ReadFile(updates() + "/install.request"), "korvanta-2.1.0.deb\n");
  EXPECT_EQ(modeOf(updates() + "/install.request"), 0640);
  base::MkdirAll(dir_ / "systemd");
  EXPECT_FALSE(upd->AutoInstallAvailable()) << "the installer is missing";
  installerPresent();
  EXPECT_TRUE(upd->State().auto_install);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(updates())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"install.request", "korvanta-2.1.0.deb", "manifest.json"}))
      << "no temporary file is left";
}

TEST_F(CheckerTest, AutomaticInstallationInTheNightWindow) {
  installerPresent();
  autoCritical_ = true;
  auto upd = make();
  Release r = withPackage(static_cast<std::int64_t>(package_.size()), sha());
  r.critical = true;
  serve(r);
  const std::string request = updates() + "/install.request";
  clock_.Set(localTime(1, 0));
  ASSERT_FALSE(on(upd->Check(base::Context())).err);
  for (auto [h, m] : {std::pair{2, 59}, std::pair{5, 0}}) {
    clock_.Set(localTime(h, m));
    onVoid(upd->maybeAutoInstall(base::Context()));
    EXPECT_FALSE(exists(request)) << h << ":" << m;
    EXPECT_EQ(upd->State().downloaded, "");
  }
  // The last check is older than an hour at 03:00: checked again first.
  clock_.Set(localTime(3, 0));
  onVoid(upd->maybeAutoInstall(base::Context()));
  EXPECT_EQ(base::ReadFile(request), "korvanta-2.1.0.deb\n");
  EXPECT_EQ(*upd->State().checked_at, localTime(3, 0));
  ::unlink(request.c_str());
  for (int minute : {30, 60, 90}) {
    clock_.Set(localTime(3, 0) + std::chrono::minutes(minute));
    onVoid(upd->maybeAutoInstall(base::Context()));
    EXPECT_FALSE(exists(request)) << "requested once";
  }
  // A new critical release is requested again.
  r.version = "2.2.0";
  serve(r);
  ASSERT_FALSE(on(upd->Check(base::Context())).err);
  onVoid(upd->maybeAutoInstall(base::Context()));
  EXPECT_EQ(base::ReadFile(request), "korvanta-2.2.0.deb\n");

  // A bad manifest at the next check writes no request.
  ::unlink(request.c_str());
  r.version = "2.3.0";
  serve(r);
  clock_.Set(localTime(3, 0));
  ASSERT_FALSE(on(upd->Check(base::Context())).err);
  srv_.Put("m.json", "{\"manifest\":");
  clock_.Set(localTime(4, 30));
  onVoid(upd->maybeAutoInstall(base::Context()));
  EXPECT_FALSE(exists(request));
  EXPECT_EQ(upd->State().problem.rfind("ответ сервера обновлений не разобран: ", 0), 0u);

  // Switched off: nothing.
  autoCritical_ = false;
  serve(r);
  clock_.Set(localTime(3, 10));
  ASSERT_FALSE(on(upd->Check(base::Context())).err);
  onVoid(upd->maybeAutoInstall(base::Context()));
  EXPECT_FALSE(exists(request));
}

TEST_F(CheckerTest, LoopChecksFirstThenDaily) {
  Options o = opts_;
  o.firstCheck = std::chrono::milliseconds(50);
  o.tick = std::chrono::milliseconds(50);
  auto upd = make(o);
  serve(Release{});
  base::Context ctx = base::Context().WithCancel();
  auto done = boost::asio::co_spawn(rt_.executor(), upd->Run(ctx), boost::asio::use_future);
  ASSERT_TRUE(Eventually([&] { return upd->State().available == "2.1.0"; }));
  auto requests = [&] {
    const std::string log = srv_.Log();
    return std::count(log.begin(), log.end(), '\n');
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(requests(), 1) << "no second check before a day has passed";
  clock_.Add(std::chrono::hours(24));
  EXPECT_TRUE(Eventually([&] { return requests() == 2; }));
  ctx.Cancel();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace korvanta::update
