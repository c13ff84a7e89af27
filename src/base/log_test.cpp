#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace korvanta::base::log {
namespace {

// Sets the local zone for one test (POSIX rules, no zone files needed).
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Writes go into a pipe drained by a reader thread: a pipe, unlike a file,
// may take a long write in parts, which is what could split lines.
class CapturedOutput {
 public:
  CapturedOutput() {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe");
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = read(fds_[0], buf, sizeof buf)) > 0) {
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
    SetOutputFd(fds_[1]);
  }
  ~CapturedOutput() { Finish(); }
  // Stops capturing and returns everything written.
  std::string Finish() {
    if (fds_[1] >= 0) {
      SetOutputFd(2);
      close(fds_[1]);
      fds_[1] = -1;
      reader_.join();
      close(fds_[0]);
    }
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;
};

const Time kAt = Time::FromUTC(2026, 12, 15, 3, 1, 2, 345'678'901);

TEST(Log, TimeIsLocalWithMillisecondsAndOffset) {
  struct Case {
    const char* tz;
    const char* want;
  };
  const Case cases[] = {
      {"MSK-3", "2026-12-15T06:01:02.345+03:00"},
      {"UTC0", "2026-12-15T03:01:02.345Z"},
      {"EST5", "2026-12-14T22:01:02.345-05:00"},
      {"IST-5:30", "2026-12-15T08:31:02.345+05:30"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatTime(kAt), c.want) << c.tz;
  }
  ScopedTZ tz("UTC0");
  EXPECT_EQ(FormatTime(Time::FromUTC(2026, 1, 2, 3, 4, 5, 999'999)), "2026-01-02T03:04:05.000Z");
}

TEST(Log, LineLayout) {
  ScopedTZ tz("MSK-3");
  std::runtime_error err("disk full");
  EXPECT_EQ(FormatLineAt(kAt, Level::Info, "запуск сервера «Корванта»",
                         {{"camera", "cam-1"}, {"n", 42}, {"ok", true}, {"err", err}}),
            "time=2026-12-15T06:01:02.345+03:00 level=INFO msg=\"запуск сервера «Корванта»\" "
            "camera=cam-1 n=42 ok=true err=\"disk full\"");
  EXPECT_EQ(FormatLineAt(kAt, Level::Debug, "старт", {}),
            "time=2026-12-15T06:01:02.345+03:00 level=DEBUG msg=старт");
  EXPECT_EQ(FormatLineAt(kAt, Level::Warn, "x", {{"шифрование", "off"}}),
            "time=2026-12-15T06:01:02.345+03:00 level=WARN msg=x шифрование=off");
  EXPECT_EQ(FormatLineAt(kAt, Level::Error, "x", {}),
            "time=2026-12-15T06:01:02.345+03:00 level=ERROR msg=x");
}

TEST(Log, ValuesAreQuotedOnlyWhenNeeded) {
  struct Case {
    const char* name;
    std::string value;
    bool quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "rtsp://host:554/stream?a&b", false},
      {"cyrillic", "камера", false},
      {"printable symbols", "«ок»—№5€:/.,;!?'`", false},
      {"astral emoji", "\xF0\x9F\x8E\xA5", false},
      {"empty", "", true},
      {"blank", "a b", true},
      {"equals", "a=b", true},
      {"double quote", "a\"b", true},
      {"line feed", "a\nb", true},
      {"tab", "a\tb", true},
      {"delete", "a\x7f", true},
      {"invalid utf-8", "a\xff", true},
      {"truncated sequence", "\xD0", true},
      {"overlong slash", "\xC0\xAF", true},
      {"surrogate", "\xED\xA0\x80", true},
      {"no-break space", "a\xC2\xA0z", true},
      {"zero-width space", "a\xE2\x80\x8Bz", true},
      {"byte order mark", "\xEF\xBB\xBFz", true},
      {"c1 control", "\xC2\x85", true},
  };
  const std::string prefix = FormatLineAt(kAt, Level::Info, "m", {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = prefix + " k=" + (c.quoted ? quote(c.value) : c.value);
    EXPECT_EQ(FormatLineAt(kAt, Level::Info, "m", {{"k", c.value}}), want);
    std::string msg_line = FormatLineAt(kAt, Level::Info, c.value, {});
    EXPECT_EQ(msg_line.substr(msg_line.find(" msg=") + 5), c.quoted ? quote(c.value) : c.value);
  }
}

TEST(Log, DebugLinesOnlyWhenEnabled) {
  CapturedOutput out;
  SetDebug(false);
  Debug("hidden");
  Write(Level::Debug, "hidden too");
  Info("shown");
  SetDebug(true);
  EXPECT_TRUE(DebugEnabled());
  Debug("now shown");
  SetDebug(false);
  std::string text = out.Finish();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("level=INFO msg=shown\n"), std::string::npos);
  EXPECT_NE(text.find("level=DEBUG msg=\"now shown\"\n"), std::string::npos);
}

TEST(Log, MinimumLevelDropsLowerRecords) {
  CapturedOutput out;
  SetMinLevel(Level::Warn);
  Info("dropped");
  Warn("kept");
  Error("also kept");
  SetMinLevel(Level::Info);
  std::string text = out.Finish();
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("level=WARN msg=kept\n"), std::string::npos);
  EXPECT_NE(text.find("level=ERROR msg=\"also kept\"\n"), std::string::npos);
}

TEST(Log, ConcurrentWritersProduceWholeLines) {
  CapturedOutput out;
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // Longer than a pipe's atomic write, so only the lock keeps lines whole.
  const std::string filler(6000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Info("строка", {{"t", t}, {"i", i}, {"pad", filler}});
    });
  }
  for (auto& th : threads) th.join();

  const std::regex line_re(
      "time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d) level=INFO "
      "msg=строка t=(\\d+) i=(\\d+)");
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  std::istringstream in(out.Finish());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    const std::string tail = " pad=" + filler;
    ASSERT_GT(line.size(), tail.size()) << line.substr(0, 120);
    ASSERT_EQ(line.substr(line.size() - tail.size()), tail) << line.substr(0, 120);
    std::string head = line.substr(0, line.size() - tail.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(head, m, line_re)) << head;
    int t = std::stoi(m[2]);
    int i = std::stoi(m[3]);
    ASSERT_TRUE(t < kThreads && i < kLines);
    EXPECT_FALSE(seen[t][i]);
    seen[t][i] = true;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace korvanta::base::log
