// SMART figures: smartctl's JSON (fixtures in its 7.3 schema), runs of a
// stand-in smartctl for the failures, the real smartctl where it answers,
// and the snapshot file the collector writes.
#include "health/smart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "support/check.h"
#include "support/clock.h"
#include "support/tempdir.h"

namespace korvanta::health {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string fixture(const std::string& name) {
  return base::ReadFile(std::string(KORVANTA_SOURCE_DIR) + "/src/health/testdata/" + name);
}

TEST(ParseSmart, Fixtures) {
  struct Case {
    const char* file;
    Disk want;
  };
  auto disk = [](Disk d) { return d; };
  const Case cases[] = {
      {"ata_hdd.json", disk({.Device = "/dev/x", .Model = "WDC WD5000AAKX-00ERMA0",
                             .Serial = "WD-WCC2EXAMPLE1", .SizeGB = 500, .Health = "в норме",
                             .TempC = 35, .Hours = 21345})},
      {"ata_ssd.json", disk({.Device = "/dev/x", .Model = "KINGSTON SA400S37240G",
                             .Serial = "50026B7782EXAMPLE", .SizeGB = 240, .Health = "в норме",
                             .TempC = 29, .Hours = 5120, .Reallocated = 3, .Pending = 2,
                             .WearPct = 3})},
      {"nvme.json", disk({.Device = "/dev/x", .Model = "Samsung SSD 970 EVO Plus 1TB",
                          .Serial = "S4EWNX0EXAMPLE", .SizeGB = 1000, .Health = "в норме",
                          .TempC = 41, .Hours = 9021, .WearPct = 7})},
      {"failed.json", disk({.Device = "/dev/x", .Model = "ST2000DM001-1CH164",
                            .Serial = "Z1E0EXAMPLE", .SizeGB = 2000, .Health = "отказ",
                            .TempC = 38, .Hours = 40321, .Reallocated = 3912, .Pending = 16})},
      // Recorded from smartctl 7.3 on a virtio disk of a virtual machine.
      {"virtual_disk.json",
       disk({.Device = "/dev/x",
             .Problem = "SMART недоступен: виртуальный диск или устройство без поддержки"})},
      {"open_failed.json",
       disk({.Device = "/dev/x", .Model = "left over", .SizeGB = 1,
             .Problem = "Smartctl open device: /dev/sdz failed: No such device"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::json_encode(ToJSON(parseSmart("/dev/x", fixture(c.file)))),
              base::json_encode(ToJSON(c.want)))
        << c.file;
  }
}

TEST(ParseSmart, Edges) {
  struct Case {
    const char* output;
    const char* json;
  };
  const Case cases[] = {
      {"not json {", R"({"device":"/dev/x","problem":"ответ smartctl не разобран"})"},
      {"", R"({"device":"/dev/x","problem":"ответ smartctl не разобран"})"},
      {R"({"model_name": 5})", R"({"device":"/dev/x","problem":"ответ smartctl не разобран"})"},
      // No self-assessment: a virtual disk still shows what it told.
      {R"({"model_name":"QEMU HARDDISK","user_capacity":{"bytes":10737418240}})",
       R"({"device":"/dev/x","model":"QEMU HARDDISK","size_gb":10,"problem":"SMART недоступен: виртуальный диск или устройство без поддержки"})"},
      // Open failure without an error message.
      {R"({"smartctl":{"exit_status":3,"messages":[{"string":"x","severity":"warning"}]}})",
       R"({"device":"/dev/x","problem":"нет доступа к диску"})"},
      // Other exit bits do not stop the reading.
      {R"({"smartctl":{"exit_status":4},"smart_status":{"passed":true}})",
       R"({"device":"/dev/x","health":"в норме"})"},
      // Wear: 233 named with "life" over 231, raw values above 100 ignored,
      // NVMe percentage used over both.
      {R"({"smart_status":{"passed":true},"ata_smart_attributes":{"table":[
          {"id":231,"name":"SSD_Life_Left","raw":{"value":80}},
          {"id":233,"name":"Media_Wearout_Indicator_LIFE","raw":{"value":150}},
          {"id":233,"name":"Remaining_Lifetime_Perc","raw":{"value":91}}]}})",
       R"({"device":"/dev/x","health":"в норме","wear_pct":9})"},
      {R"({"smart_status":{"passed":true},"temperature":{"current":30},
          "nvme_smart_health_information_log":{"temperature":50,"power_on_hours":0,"percentage_used":0}})",
       R"({"device":"/dev/x","health":"в норме","temp_c":30})"},
      {R"({"user_capacity":{"bytes":999999999},"smart_status":{}})",
       R"({"device":"/dev/x","health":"отказ"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::json_encode(ToJSON(parseSmart("/dev/x", c.output))), c.json) << c.output;
  }
}

TEST(Disk, BadAndJSON) {
  struct Case {
    Disk d;
    bool bad;
  };
  for (const Case& c : {Case{{.Health = "в норме"}, false}, Case{{.Health = "отказ"}, true},
                        Case{{.Reallocated = 1}, true}, Case{{.Pending = 1}, true},
                        Case{{.WearPct = 89}, false}, Case{{.WearPct = 90}, true},
                        Case{{.Problem = "x"}, false}}) {
    EXPECT_EQ(c.d.Bad(), c.bad) << base::json_encode(ToJSON(c.d));
  }
  EXPECT_EQ(base::json_encode(ToJSON(Disk{.Device = "/dev/sda"})), R"({"device":"/dev/sda"})");
  Disk full{"/dev/sda", "M", "S", 500, "в норме", 35, 10, 1, 2, 3, {"a", "b"}, "p"};
  const std::string text = base::json_encode(ToJSON(full));
  EXPECT_EQ(text,
            R"({"device":"/dev/sda","model":"M","serial":"S","size_gb":500,"health":"в норме",)"
            R"("temp_c":35,"hours":10,"reallocated":1,"pending":2,"wear_pct":3,"pools":["a","b"],)"
            R"("problem":"p"})");
  EXPECT_EQ(DiskFromJSON(base::json_decode(text)), full);
}

// A directory with an executable "smartctl" made of a shell script, put
// first and alone on PATH for the test's life.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    oldPath_ = p ? p : "";
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
  void script(const std::string& body) {
    const std::string path = dir_ / "smartctl";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  testing::TempDir dir_;
  std::string oldPath_;
};

TEST_F(StandIn, Failures) {
  base::Context bg;
  EXPECT_EQ(readSmart(bg, "/dev/sda").Problem, "smartctl не установлен");

  struct Case {
    const char* body;
    const char* problem;
  };
  for (const Case& c : {
           Case{"exit 1", "smartctl не отвечает"},
           Case{"exit 0", "smartctl ничего не ответил"},
           Case{"kill -9 $$", "smartctl не отвечает"},
           Case{"echo 'not json'; exit 0", "ответ smartctl не разобран"},
           // Findings in the exit bits: the output still counts.
           Case{"echo '{\"smart_status\":{\"passed\":false}}'; exit 8", ""},
       }) {
    script(c.body);
    Disk d = readSmart(bg, "/dev/sda");
    EXPECT_EQ(d.Device, "/dev/sda") << c.body;
    EXPECT_EQ(d.Problem, c.problem) << c.body;
  }
  EXPECT_EQ(readSmart(bg, "/dev/sda").Health, "отказ");

  // Too slow for the time left: the run is killed.
  script("exec /bin/sleep 30");
  EXPECT_EQ(readSmart(bg.WithTimeout(300ms), "/dev/sda").Problem, "диск не ответил");
  // The time already spent: nothing is started.
  base::Context spent = bg.WithTimeout(1ns);
  spent.Wait();
  EXPECT_EQ(readSmart(spent, "/dev/sda").Problem, "диск не ответил");
  base::Context canceled = bg.WithCancel();
  canceled.Cancel();
  EXPECT_EQ(readSmart(canceled, "/dev/sda").Problem, "smartctl: context canceled");
}

TEST_F(StandIn, ArgumentsGoWithoutAShell) {
  const std::string out = dir_ / "args";
  script("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + out + "; exit 1");
  readSmart(base::Context(), "/dev/a b;$(touch x)");
  EXPECT_EQ(base::ReadFile(out), "-j\n-H\n-A\n-i\n/dev/a b;$(touch x)\n");
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST(ShortSmartErr, Order) {
  auto deadline = std::make_exception_ptr(base::Error(base::ErrDeadlineExceeded));
  auto exited = std::make_exception_ptr(SmartctlExit(base::ExitStatus{1, 0}));
  auto other = std::make_exception_ptr(base::Error("запуск smartctl: Permission denied"));
  EXPECT_EQ(shortSmartErr(deadline), "диск не ответил");
  EXPECT_EQ(shortSmartErr(exited), "smartctl не отвечает");
  EXPECT_EQ(shortSmartErr(other), "smartctl: запуск smartctl: Permission denied");
  // A killed run that also has a status counts as the time running out.
  auto both = std::make_exception_ptr(base::Error("signal: killed", deadline));
  EXPECT_EQ(shortSmartErr(both), "диск не ответил");
}

TEST(RealSmartctl, AnswersEveryWholeDisk) {
  if (!base::LookPath("smartctl")) GTEST_SKIP() << "smartctl is not installed";
  int seen = 0;
  for (const auto& e : fs::directory_iterator("/sys/class/block")) {
    const std::string name = e.path().filename().string();
    if (fs::exists(e.path() / "partition") || name.rfind("loop", 0) == 0 ||
        name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0) {
      continue;
    }
    Disk d = readSmart(base::Context(), "/dev/" + name);
    ++seen;
    EXPECT_EQ(d.Device, "/dev/" + name);
    // Data, or a reason in the system's words or the device's own.
    EXPECT_NE(d.Problem, "ответ smartctl не разобран") << name;
    EXPECT_NE(d.Problem, "smartctl ничего не ответил") << name;
    EXPECT_NE(d.Problem.rfind("smartctl: ", 0), 0u) << name << ": " << d.Problem;
    if (d.Problem.empty()) {
      EXPECT_FALSE(d.Health.empty()) << name;
    }
  }
  if (seen == 0) GTEST_SKIP() << "no whole disk is visible here";
}

TEST(DeviceName, Pattern) {
  struct Case {
    std::string name;
    bool ok;
  };
  for (const Case& c : {Case{"sda", true}, Case{"nvme0n1", true}, Case{"dm-0", true},
                        Case{"md_d0.x", true}, Case{"0a", true}, Case{"-sda", false},
                        Case{"_a", false}, Case{"", false}, Case{"sd a", false},
                        Case{"sda/1", false}, Case{"sdä", false}, Case{std::string(64, 'a'), true},
                        Case{std::string(65, 'a'), false}, Case{"sda\n", false}}) {
    EXPECT_EQ(validDeviceName(c.name), c.ok) << c.name;
  }
}

// The snapshot the collector writes, read the way the server reads it.
class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "sys/dev/block");
    fs::create_directories(dir_ / "sys/devices/sda/sda1");
    fs::create_directories(dir_ / "sys/devices/sda/sda2");
    fs::create_directories(dir_ / "sys/devices/nvme0n1");
    std::ofstream(dir_ / "sys/devices/sda/sda1/partition") << "1\n";
    std::ofstream(dir_ / "sys/devices/sda/sda2/partition") << "2\n";
    fs::create_directory_symlink("../../devices/sda/sda1", dir_ / "sys/dev/block/8:1");
    fs::create_directory_symlink("../../devices/sda/sda2", dir_ / "sys/dev/block/8:2");
    fs::create_directory_symlink("../../devices/nvme0n1", dir_ / "sys/dev/block/259:0");
    std::ofstream(dir_ / "mountinfo") << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                         "2 1 8:2 / /srv/b rw - ext4 /dev/sda2 rw\n"
                                         "3 1 259:0 / /srv/n rw - ext4 /dev/nvme0n1 rw\n"
                                         "4 1 0:9 / /srv/t rw - tmpfs tmpfs rw\n";
    opts_.snapshot = dir_ / "status.json";
    opts_.mounts = {dir_ / "mountinfo", dir_ / "sys"};
    opts_.now = clock_.Func();
    pools_ = {{"Юг", "/srv/b/pool"}, {"Архив", "/var/a"}, {"Быстрое", "/srv/n"},
              {"Ночь", "/srv/t/x"}};
  }
  void write(const SmartSnapshot& s) { std::ofstream(opts_.snapshot) << EncodeSnapshot(s); }
  SmartSnapshot snap(base::Duration age, std::vector<Disk> disks = {}) {
    return {1, clock_.Now() - age, std::move(disks)};
  }
  std::string refresh() {
    Smart smart(opts_);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Disk& d : *smart.Refresh(base::Context(), pools_)) list.push_back(ToJSON(d));
    EXPECT_EQ(base::json_encode(list), [&] {
      nlohmann::ordered_json again = nlohmann::ordered_json::array();
      for (const Disk& d : *smart.Last()) again.push_back(ToJSON(d));
      return base::json_encode(again);
    }());
    return base::json_encode(list);
  }

  testing::TempDir dir_;
  testing::ManualClock clock_{base::Time::FromUTC(2026, 12, 15, 10)};
  SmartOptions opts_;
  std::map<std::string, std::string> pools_;
};

TEST_F(Snapshot, RecordsByDeviceWithPoolsSorted) {
  write(snap(1min, {Disk{.Device = "/dev/sda", .Model = "A", .Reallocated = 3},
                    Disk{.Device = "/dev/sdq", .Model = "no pool here"}}));
  // Three pools on two partitions of one disk (the tmpfs one lies on "/"),
  // one on a disk the snapshot lacks.
  EXPECT_EQ(refresh(),
            R"([{"device":"/dev/nvme0n1","pools":["Быстрое"],"problem":"SMART-сборщик не нашёл устройство"},)"
            R"({"device":"/dev/sda","model":"A","reallocated":3,"pools":["Архив","Ночь","Юг"]}])");

  // "disks" null is a valid snapshot with no disk.
  std::ofstream(opts_.snapshot, std::ios::trunc)
      << R"({"version":1,"at":")" << base::FormatRFC3339Nano(clock_.Now()) << R"(","disks":null})";
  EXPECT_NE(refresh().find("SMART-сборщик не нашёл устройство"), std::string::npos);
  // A pool whose device cannot be found is left out.
  opts_.mounts.mountinfo = dir_ / "none";
  EXPECT_EQ(refresh(), "[]");
}

TEST_F(Snapshot, SizeTimeAndVersionLimits) {
  const std::string stale =
      R"([{"device":"/dev/nvme0n1","pools":["Быстрое"],"problem":"Снимок SMART недоступен или устарел"},)"
      R"({"device":"/dev/sda","pools":["Архив","Ночь","Юг"],"problem":"Снимок SMART недоступен или устарел"}])";
  auto used = [&](const SmartSnapshot& s) {
    write(s);
    return refresh() != stale;
  };
  EXPECT_TRUE(used(snap(-59s)));
  EXPECT_FALSE(used(snap(-61s)));
  EXPECT_TRUE(used(snap(15min)));
  EXPECT_FALSE(used(snap(15min + 1s)));
  SmartSnapshot v2 = snap(0s);
  v2.Version = 2;
  EXPECT_FALSE(used(v2));

  // Exactly 1 MiB is read, one byte more is refused.
  std::string text = EncodeSnapshot(snap(0s, {Disk{.Device = "/dev/sda", .Model = "A"}}));
  text.resize(kMaxSnapshot, ' ');
  std::ofstream(opts_.snapshot, std::ios::trunc) << text;
  EXPECT_NE(refresh(), stale);
  EXPECT_EQ(readSmartSnapshot(opts_.snapshot, clock_.Now()).at("/dev/sda").Model, "A");
  std::ofstream(opts_.snapshot, std::ios::app) << ' ';
  EXPECT_EQ(refresh(), stale);
  EXPECT_EQ(testing::ErrorOf([&] { readSmartSnapshot(opts_.snapshot, clock_.Now()); }),
            "SMART snapshot too large");

  for (const char* bad : {"", "{", "[]", R"({"version":"1"})", R"({"version":1,"at":"вчера"})",
                          R"({"version":1,"at":"2026-12-15T10:00:00Z","disks":[{"device":5}]})"}) {
    std::ofstream(opts_.snapshot, std::ios::trunc) << bad;
    EXPECT_EQ(refresh(), stale) << bad;
  }
  EXPECT_EQ(testing::ErrorOf([&] {
              write(snap(16min));
              readSmartSnapshot(opts_.snapshot, clock_.Now());
            }),
            "SMART snapshot stale");
}

TEST_F(Snapshot, NoFileRunsSmartctlHere) {
  const char* p = std::getenv("PATH");
  const std::string old = p ? p : "";
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  const std::string got = refresh();
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(got,
            R"([{"device":"/dev/nvme0n1","pools":["Быстрое"],"problem":"smartctl не установлен"},)"
            R"({"device":"/dev/sda","pools":["Архив","Ночь","Юг"],"problem":"smartctl не установлен"}])");
}

}  // namespace
}  // namespace korvanta::health
