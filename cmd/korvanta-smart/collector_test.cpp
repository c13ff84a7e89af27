// korvanta-smart as a process: refusals, and as root in a private mount
// namespace with a tmpfs on /run, the snapshot it leaves there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "health/smart.h"
#include "support/tempdir.h"

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kRefusal[] = "Run the korvanta-smart systemd service without arguments\n";

base::ProcessResult run(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.timeout = 120s;
  return base::RunProcess(base::Context(), o);
}

TEST(SmartCollector, RefusesArgumentsAndOtherUsers) {
  auto r = run({KORVANTA_SMART_BIN, "-h"});
  if (::geteuid() == 0) {
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, kRefusal);
    EXPECT_EQ(r.out, "");
  }
  if (::geteuid() != 0) {
    r = run({KORVANTA_SMART_BIN});
  } else if (base::LookPath("setpriv")) {
    r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KORVANTA_SMART_BIN});
  } else {
    GTEST_SKIP() << "no setpriv to run the program as an ordinary user";
  }
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, kRefusal);
}

// The whole disks the collector must list, from the host's own tables.
std::vector<std::string> hostDisks() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/sys/class/block")) {
    const std::string n = e.path().filename().string();
    if (!health::validDeviceName(n) || n.rfind("loop", 0) == 0 || n.rfind("ram", 0) == 0 ||
        n.rfind("zram", 0) == 0 || fs::exists(e.path() / "partition")) {
      continue;
    }
    struct stat st;
    if (::stat(("/dev/" + n).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) out.push_back("/dev/" + n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class InNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the collector runs as root only";
    if (!base::LookPath("unshare")) GTEST_SKIP() << "no unshare for a private mount namespace";
    auto probe = run({"unshare", "-m", "--propagation", "private", "true"});
    if (probe.exit_code != 0) {
      GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    }
  }
  // Runs the program with a fresh tmpfs on /run (and its directory when
  // asked); copies what it left there into out_.
  base::ProcessResult collect(bool make_dir, const std::string& path_env) {
    const std::string script =
        "set -e; mount -t tmpfs tmpfs /run; " +
        std::string(make_dir ? "mkdir /run/korvanta-smart; " : "") +
        "rc=0; PATH=\"$1\" \"$2\" || rc=$?; echo $rc > \"$3/rc\"; "
        "if [ -d /run/korvanta-smart ]; then ls -A /run/korvanta-smart > \"$3/list\"; "
        "[ -f /run/korvanta-smart/status.json ] && cp /run/korvanta-smart/status.json \"$3/\" && "
        "stat -c %a /run/korvanta-smart/status.json > \"$3/mode\"; fi; true";
    return run({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                path_env, KORVANTA_SMART_BIN, out_.path()});
  }
  std::string file(const std::string& name) {
    return fs::exists(out_ / name) ? base::ReadFile(out_ / name) : "";
  }

  testing::TempDir out_;
};

TEST_F(InNamespace, SnapshotOfTheHostsDisks) {
  const char* p = std::getenv("PATH");
  auto r = collect(true, p ? p : "/usr/sbin:/usr/bin:/sbin:/bin");
  ASSERT_EQ(file("rc"), "0\n") << r.err;
  EXPECT_EQ(file("list"), "status.json\n");  // no temporary file left
  EXPECT_EQ(file("mode"), "644\n");
  const base::Time now = base::Time::Now();
  health::SmartSnapshot s = health::DecodeSnapshot(file("status.json"));
  EXPECT_EQ(s.Version, 1);
  EXPECT_LE(s.At, now);
  EXPECT_GT(s.At, now - 5min);
  std::vector<std::string> got;
  for (const auto& d : s.Disks) got.push_back(d.Device);
  EXPECT_EQ(got, hostDisks());
  // The server reads it as it stands.
  EXPECT_EQ(health::readSmartSnapshot(out_ / "status.json", now).size(), got.size());
}

TEST_F(InNamespace, WithoutSmartctlEveryDiskSaysSo) {
  auto r = collect(true, out_ / "nothing");
  ASSERT_EQ(file("rc"), "0\n") << r.err;
  auto j = base::json_decode(file("status.json"));
  const auto disks = hostDisks();
  if (disks.empty()) {
    EXPECT_TRUE(j["disks"].is_null());
    return;
  }
  ASSERT_EQ(j["disks"].size(), disks.size());
  for (std::size_t i = 0; i < disks.size(); ++i) {
    EXPECT_EQ(base::json_encode(j["disks"][i]),
              R"({"device":")" + disks[i] + R"(","problem":"smartctl не установлен"})");
  }
}

TEST_F(InNamespace, NoDirectoryFails) {
  auto r = collect(false, out_ / "nothing");
  EXPECT_EQ(file("rc"), "1\n") << r.err;
  EXPECT_EQ(file("list"), "");
  // The program's own line went to the shell's standard error.
  EXPECT_NE(r.err.find("SMART collection failed: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace korvanta
