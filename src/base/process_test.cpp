#include "base/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/error.h"
#include "support/tempdir.h"

namespace korvanta::base {
namespace {

using korvanta::testing::TempDir;

namespace fs = std::filesystem;
using ::testing::HasSubstr;


ProcessResult run(std::vector<std::string> argv, ProcessOptions opts = {}) {
  opts.argv = std::move(argv);
  return RunProcess(Context::Background(), opts);
}

ProcessResult sh(const std::string& script, ProcessOptions opts = {}) {
  return run({"/bin/sh", "-c", script}, std::move(opts));
}

// Waits (without a time limit of its own: the test runner has one) until a
// file holds a line.
std::string waitForLine(const std::string& path) {
  for (;;) {
    std::ifstream in(path);
    std::string line;
    if (std::getline(in, line) && in.good()) return line;
    std::this_thread::sleep_for(5ms);
  }
}

// A process killed by SIGKILL may linger a moment, and stays a zombie
// when its new parent does not reap it; either way it runs no more.
void expectGone(pid_t pid) {
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) return;
    auto close = all.rfind(')');
    ASSERT_NE(close, std::string::npos);
    char state = all.at(close + 2);
    if (state == 'Z' || state == 'X') return;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(RunProcessTest, ExitStatuses) {
  struct Case {
    std::vector<std::string> argv;
    int exit_code, term_signal;
    std::string text;
  };
  const Case cases[] = {
      {{"/bin/true"}, 0, 0, "exit status 0"},
      {{"true"}, 0, 0, "exit status 0"},  // searched on PATH
      {{"/bin/false"}, 1, 0, "exit status 1"},
      {{"/bin/sh", "-c", "exit 3"}, 3, 0, "exit status 3"},
      {{"/bin/sh", "-c", "exit 255"}, 255, 0, "exit status 255"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, -1, SIGTERM, "signal: terminated"},
      {{"/bin/sh", "-c", "kill -KILL $$"}, -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    ProcessResult r = run(c.argv);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.term_signal, c.term_signal);
    EXPECT_EQ(r.Status().String(), c.text);
    EXPECT_EQ(r.Success(), c.exit_code == 0);
    EXPECT_FALSE(r.timed_out || r.canceled);
  }
}

TEST(RunProcessTest, BigStreamsBothWaysWithoutDeadlock) {
  const std::string input = RandomBytes(6 << 20);
  struct Case {
    std::string script;
    bool feed;
    std::size_t out, err;
  };
  // Each would stall a reader that finishes one pipe before the other or
  // writes all input before reading.
  const Case cases[] = {
      {"head -c 5000000 /dev/zero >&2; head -c 4000000 /dev/zero", false, 4000000, 5000000},
      {"head -c 4000000 /dev/zero; head -c 5000000 /dev/zero >&2", false, 4000000, 5000000},
      {"cat", true, input.size(), 0},
      {"cat >&2", true, 0, input.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessOptions opts;
    if (c.feed) opts.stdin_data = input;
    ProcessResult r = sh(c.script, opts);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), c.out);
    EXPECT_EQ(r.err.size(), c.err);
    EXPECT_FALSE(r.out_truncated || r.err_truncated);
    if (c.feed) {
      EXPECT_TRUE(r.out == input || r.err == input);
    }
  }
}

TEST(RunProcessTest, StdinForms) {
  ProcessOptions opts;
  opts.stdin_data = "hello\n";
  EXPECT_EQ(run({"/bin/cat"}, opts).out, "hello\n");
  opts.stdin_data = "";
  EXPECT_EQ(run({"/bin/cat"}, opts).out, "");
  // No input given: the child reads /dev/null, it does not wait on ours.
  ProcessResult r = run({"/bin/cat"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // A child that never reads its input: no SIGPIPE for us, no hang.
  opts.stdin_data = std::string(8 << 20, 'x');
  EXPECT_EQ(run({"/bin/true"}, opts).exit_code, 0);
  EXPECT_EQ(sh("head -c 10", opts).out, "xxxxxxxxxx");
}

TEST(RunProcessTest, OutputBound) {
  struct Case {
    std::size_t bound;
    std::size_t want;
    bool truncated;
  };
  const Case cases[] = {
      {1000, 1000, true},
      {1000000, 1000000, false},  // exactly the bound
      {0, 1000000, false},        // no bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    ProcessOptions opts;
    opts.max_output = c.bound;
    ProcessResult r =
        sh("head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; echo done >&2", opts);
    EXPECT_EQ(r.exit_code, 0) << "the child must not block on the dropped rest";
    EXPECT_EQ(r.out.size(), c.want);
    EXPECT_EQ(r.out_truncated, c.truncated);
    EXPECT_EQ(r.err.size(), c.bound == 0 ? 1000005 : std::min<std::size_t>(c.bound, 1000005));
    EXPECT_EQ(r.err_truncated, c.bound != 0 && c.bound < 1000005);
  }
}

TEST(RunProcessTest, TimeoutKillsTheGroup) {
  TempDir dir;
  ProcessOptions opts;
  opts.timeout = 300ms;
  ProcessResult r = sh("sleep 100 & echo $! > " + (dir / "pid") + "; sleep 100", opts);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.canceled);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_FALSE(r.Success());
  std::ifstream in(dir / "pid");
  pid_t grandchild = 0;
  if (in >> grandchild) expectGone(grandchild);
}

TEST(RunProcessTest, CancelKillsTheGroup) {
  TempDir dir;
  Context ctx = Context::Background().WithCancel();
  ProcessResult r;
  std::thread t([&] {
    ProcessOptions opts;
    opts.argv = {"/bin/sh", "-c", "sleep 100 & echo $! > " + (dir / "pid") + "; sleep 100"};
    r = RunProcess(ctx, opts);
  });
  pid_t grandchild = std::stoi(waitForLine(dir / "pid"));
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(r.canceled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  expectGone(grandchild);
}

TEST(RunProcessTest, ContextDeadlineAndEndedContext) {
  Context short_ctx = Context::Background().WithTimeout(100ms);
  ProcessOptions opts;
  opts.argv = {"/bin/sleep", "100"};
  ProcessResult r = RunProcess(short_ctx, opts);
  EXPECT_TRUE(r.canceled);
  EXPECT_EQ(r.term_signal, SIGKILL);

  // An ended context starts nothing.
  TempDir dir;
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  opts.argv = {"/bin/sh", "-c", "touch " + (dir / "ran")};
  r = RunProcess(ended, opts);
  EXPECT_TRUE(r.canceled);
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(RunProcessTest, StartFailures) {
  TempDir dir;
  std::ofstream(dir / "plain") << "#!/bin/sh\n";  // not executable
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const Case cases[] = {
      {{"korvanta-no-such-program"}, "запуск korvanta-no-such-program: No such file or directory"},
      {{dir / "none", "-x"}, "запуск " + (dir / "none") + ": No such file or directory"},
      {{dir / "plain"}, "запуск " + (dir / "plain") + ": Permission denied"},
      {{}, "запуск: пустой список аргументов"},
  };
  // A start failure leaves no child behind to be waited for: an unrelated
  // child of ours must keep its status.
  ChildOptions other_opts;
  other_opts.argv = {"/bin/sh", "-c", "exit 7"};
  other_opts.in = Stdio::Null;
  auto other = Child::Start(other_opts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      run(c.argv);
      ADD_FAILURE() << "started";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  try {
    run({"ffmpeg-korvanta-missing"});
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrNotExist));
    EXPECT_EQ(ErrnoOf(e), ENOENT);
  }
  EXPECT_EQ(other->Wait().exit_code, 7);
}

TEST(RunProcessTest, ChildSignalsStartClean) {
  // The server blocks these in every thread and may ignore SIGPIPE.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);

  ProcessResult r = run({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});

  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  unsigned long long blocked = 1, ignored = 1;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
      << r.out;
  EXPECT_EQ(blocked, 0u);
  // Signals 1..31 at their defaults; the C library keeps two real-time
  // signals of its own (32 and 33) ignored in every spawned child.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u);
}

TEST(RunProcessTest, OnlyStandardDescriptorsReachTheChild) {
  // A descriptor without close-on-exec, as a careless library would leave.
  int leaked = ::dup2(STDERR_FILENO, 100);
  ASSERT_EQ(leaked, 100);
  ProcessResult r = run({"/bin/ls", "/proc/self/fd"});
  ::close(leaked);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream in(r.out);
  std::vector<int> fds;
  for (int fd; in >> fd;) fds.push_back(fd);
  // 0, 1, 2 and the descriptor ls reads the listing through.
  EXPECT_THAT(fds, ::testing::ElementsAre(0, 1, 2, 3));
}

TEST(RunProcessTest, EnvironmentAndDirectory) {
  TempDir dir;
  ProcessOptions opts;
  opts.env = {"KORVANTA_X=значение", "PATH=/usr/bin:/bin"};
  opts.dir = dir.path();
  ProcessResult r = sh("echo \"$KORVANTA_X\"; pwd; echo \"${HOME-unset}\"", opts);
  EXPECT_EQ(r.out, "значение\n" + fs::canonical(dir.path()).string() + "\nunset\n");

  opts.dir = dir / "none";
  try {
    sh("true", opts);
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "запуск /bin/sh: chdir " + (dir / "none") + ": No such file or directory");
    EXPECT_TRUE(is(e, ErrNotExist));
  }
}

TEST(LookPathTest, Table) {
  TempDir dir;
  std::ofstream(dir / "plain") << "#!/bin/sh\n";
  fs::permissions(dir / "plain", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(LookPath("/bin/sh"), "/bin/sh");
  auto sh_path = LookPath("sh");
  ASSERT_TRUE(sh_path.has_value());
  EXPECT_TRUE(sh_path->ends_with("/sh"));
  EXPECT_EQ(LookPath("korvanta-no-such-program"), std::nullopt);
  EXPECT_EQ(LookPath(dir / "plain"), std::nullopt);  // not executable
  EXPECT_EQ(LookPath("/bin"), std::nullopt);           // a directory
  EXPECT_EQ(LookPath(""), std::nullopt);
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, -1);
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(ChildTest, StreamsThroughPipes) {
  ChildOptions opts;
  opts.argv = {"/bin/cat"};
  auto child = Child::Start(opts);
  EXPECT_GT(child->Pid(), 0);
  EXPECT_EQ(child->StderrFd(), -1);  // /dev/null unless asked
  EXPECT_NE(::fcntl(child->StdoutFd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(child->StdoutFd(), F_GETFD) & FD_CLOEXEC, 0);
  WriteAll(child->StdinFd(), "frame bytes", "stdin");
  child->CloseStdin();
  EXPECT_EQ(readAll(child->StdoutFd()), "frame bytes");

  ASSERT_GE(child->PidFd(), 0);
  pollfd p{child->PidFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, -1), 1);  // readable once it has exited
  EXPECT_EQ(child->Wait().exit_code, 0);
  EXPECT_EQ(child->Wait().exit_code, 0);  // answered again
  EXPECT_EQ(child->TryWait()->exit_code, 0);
}

TEST(ChildTest, StderrPipeAndTaking) {
  ChildOptions opts;
  opts.argv = {"/bin/sh", "-c", "echo out; echo err >&2; exit 4"};
  opts.in = Stdio::Null;
  opts.err = Stdio::Pipe;
  auto child = Child::Start(opts);
  EXPECT_EQ(child->StdinFd(), -1);
  UniqueFd out = child->TakeStdout();
  EXPECT_EQ(child->StdoutFd(), -1);
  EXPECT_EQ(readAll(out.Get()), "out\n");
  EXPECT_EQ(readAll(child->StderrFd()), "err\n");
  EXPECT_EQ(child->Wait().exit_code, 4);
}

TEST(ChildTest, KillWaysReachTheGroup) {
  TempDir dir;
  ChildOptions opts;
  opts.argv = {"/bin/sh", "-c", "sleep 100 & echo $! > " + (dir / "pid") + "; sleep 100"};
  opts.out = Stdio::Null;

  // Kill from another thread while one waits.
  auto a = Child::Start(opts);
  pid_t grandchild = std::stoi(waitForLine(dir / "pid"));
  std::thread killer([&] { a->Kill(); });
  ExitStatus st = a->Wait();
  killer.join();
  EXPECT_EQ(st.term_signal, SIGKILL);
  expectGone(grandchild);
  a->Kill();  // after reaping: nothing happens
  EXPECT_FALSE(a->TryWait()->Success());

  // The end of a context.
  fs::remove(dir / "pid");
  Context ctx = Context::Background().WithCancel();
  auto b = Child::Start(opts);
  b->KillOnDone(ctx);
  grandchild = std::stoi(waitForLine(dir / "pid"));
  EXPECT_FALSE(b->TryWait().has_value());
  ctx.Cancel();
  EXPECT_EQ(b->Wait().term_signal, SIGKILL);
  expectGone(grandchild);

  // Destruction of a running child kills and reaps it.
  fs::remove(dir / "pid");
  auto c = Child::Start(opts);
  pid_t pid = c->Pid();
  grandchild = std::stoi(waitForLine(dir / "pid"));
  c.reset();
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  expectGone(grandchild);
}

}  // namespace
}  // namespace korvanta::base
