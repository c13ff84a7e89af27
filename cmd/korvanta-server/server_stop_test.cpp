// A stop signal at any moment of a first start (empty database) ends the
// server with status 0: before the schema, while the first administrator is
// made, as the listener opens and just after.
//
// KORVANTA_STOP_CYCLES (default 2) sets the starts per moment, for long runs
// under the sanitizers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "loopback_test_support.h"
#include "server_process_test.h"
#include "support/check.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace korvanta::server {
namespace {

using namespace looptest;

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestDatabase;

struct Moment {
  const char* name;
  const char* after;  // log text that starts the delay
  std::chrono::milliseconds delay;
};

// The texts mark the steps: the program's start, the last migration (the
// administrator's password is hashed next), the account made, the listener.
const Moment kMoments[] = {
    {"AtStart", "запуск сервера", 0ms},
    {"DuringMigrations", "запуск сервера", 60ms},
    {"BeforeAdmin", "0008_catalogue_pool_indexes", 0ms},
    {"DuringAdmin", "0008_catalogue_pool_indexes", 40ms},
    {"AfterAdmin", "создана учётная запись администратора", 0ms},
    {"Listening", "интерфейс слушает", 0ms},
    {"JustAfterListening", "интерфейс слушает", 8ms},
    {"AfterListening", "интерфейс слушает", 250ms},
};

int cycles() {
  const char* v = std::getenv("KORVANTA_STOP_CYCLES");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 2;
}

class StopDuringStart : public ::testing::TestWithParam<Moment> {};

TEST_P(StopDuringStart, EndsWithStatusZero) {
  const Moment& m = GetParam();
  for (int i = 0; i < cycles(); ++i) {
    TestDatabase tdb;
    TempDir dir;
    const std::string addr = "127.0.0.1:" + std::to_string(freePort());
    ServerProcess p({"-data", dir.path() + "/archive", "-dsn", tdb.DSN(), "-listen", addr});
    // A first start hashes a password and migrates: slow on a loaded machine.
    ASSERT_TRUE(testing::Eventually(
        [&] { return p.Log().find(m.after) != std::string::npos; }, 60s))
        << p.Log();
    // Later delays of a cycle shift a little, so repeated runs meet
    // neighbouring moments too.
    std::this_thread::sleep_for(m.delay + std::chrono::milliseconds(i % 7));
    p.Terminate();
    base::ExitStatus st = p.Wait();
    std::string log = p.Log();
    EXPECT_EQ(st.exit_code, 0) << m.name << " cycle " << i << ": " << st.String() << "\n" << log;
    EXPECT_EQ(log.find("level=ERROR"), std::string::npos) << log;
    if (st.exit_code != 0) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, StopDuringStart, ::testing::ValuesIn(kMoments),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvanta::server
