#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

extern char** environ;

namespace korvanta::base {
namespace {

ExitStatus decode(int st) {
  if (WIFEXITED(st)) return {WEXITSTATUS(st), 0};
  if (WIFSIGNALED(st)) return {-1, WTERMSIG(st)};
  return {};
}

// A pipe whose ends are both above 2, so that placing them on 0, 1 and 2
// in the child can never overwrite one another.
void makePipe(UniqueFd& r, UniqueFd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OSError("pipe", "", errno);
  for (int& fd : fds) {
    if (fd <= 2) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      int e = errno;
      ::close(fd);
      if (moved < 0) {
        ::close(fds[0] == fd ? fds[1] : fds[0]);
        throw OSError("pipe", "", e);
      }
      fd = moved;
    }
  }
  r.Reset(fds[0]);
  w.Reset(fds[1]);
}

void setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};

struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

int pollMillis(std::optional<MonoClock::time_point> until) {
  if (!until) return -1;
  auto left = *until - MonoClock::now();
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
}

// Reads what is there now into sink (up to bound, dropping the rest);
// false at end of file. A few reads per round keep the other pipes served.
bool drain(int fd, std::string& sink, std::size_t bound, bool& truncated) {
  char buf[64 * 1024];
  for (int round = 0; round < 16; ++round) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      auto got = static_cast<std::size_t>(n);
      std::size_t room = bound == 0 ? got : bound - std::min(bound, sink.size());
      if (got > room) truncated = true;
      sink.append(buf, std::min(got, room));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    return false;  // a read error ends the stream like end of file
  }
  return true;
}

}  // namespace

// Writes to a pipe without a SIGPIPE for a reader that has gone: the
// signal is blocked in this thread for the call and a SIGPIPE it raised is
// taken back.
ssize_t WriteQuiet(int fd, const char* p, std::size_t n) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t r;
  do {
    r = ::write(fd, p, n);
  } while (r < 0 && errno == EINTR);
  int e = errno;
  if (r < 0 && e == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

std::string ExitStatus::String() const {
  if (term_signal != 0) {
    const char* descr = ::sigdescr_np(term_signal);
    if (!descr) return sprintf("signal: signal %d", term_signal);
    std::string name = descr;
    if (name[0] >= 'A' && name[0] <= 'Z') {
      name[0] = static_cast<char>(name[0] - 'A' + 'a');  // "Killed" -> "killed"
    }
    return "signal: " + name;
  }
  return sprintf("exit status %d", exit_code);
}

std::optional<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto i = path.find(':');
    std::string_view dir = path.substr(0, i);
    std::string cand = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
    if (executable(cand)) return cand;
    if (i == std::string_view::npos) return std::nullopt;
    path.remove_prefix(i + 1);
  }
}

// --- Child ---

std::unique_ptr<Child> Child::Start(const ChildOptions& opts) {
  if (opts.argv.empty()) throw Error("запуск: пустой список аргументов");
  const std::string& prog = opts.argv[0];

  std::unique_ptr<Child> c(new Child());
  UniqueFd in_r, out_w, err_w;
  if (opts.in == Stdio::Pipe) makePipe(in_r, c->in_);
  if (opts.out == Stdio::Pipe) makePipe(c->out_, out_w);
  if (opts.err == Stdio::Pipe) makePipe(c->err_, err_w);

  SpawnActions fa;
  auto place = [&](Stdio how, const UniqueFd& pipe_end, int target, int null_flags) {
    if (how == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa.a, pipe_end.Get(), target);
    if (how == Stdio::Null) {
      posix_spawn_file_actions_addopen(&fa.a, target, "/dev/null", null_flags, 0);
    }
  };
  place(opts.in, in_r, 0, O_RDONLY);
  place(opts.out, out_w, 1, O_WRONLY);
  place(opts.err, err_w, 2, O_WRONLY);
  if (!opts.dir.empty()) {
    // Checked here: a failed chdir in the child would read as a missing program.
    struct stat st;
    int e = ::stat(opts.dir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (e != 0) throw errorf("запуск %s: %w", prog, OSError("chdir", opts.dir, e));
    posix_spawn_file_actions_addchdir_np(&fa.a, opts.dir.c_str());
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&fa.a, 3);
#endif
  // Without closefrom every descriptor of ours is close-on-exec already.

  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr.a, 0);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &all);

  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 1);
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (!opts.env.empty()) {
    for (const auto& e : opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** env = opts.env.empty() ? environ : envp.data();

  pid_t pid = -1;
  int rc = prog.find('/') != std::string::npos
               ? posix_spawn(&pid, prog.c_str(), &fa.a, &attr.a, argv.data(), env)
               : posix_spawnp(&pid, prog.c_str(), &fa.a, &attr.a, argv.data(), env);
  if (rc != 0) throw OSError("запуск", prog, rc);
  c->pid_ = pid;
  // The child's ends live on in the child only.
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();
  for (const UniqueFd* fd : {&c->in_, &c->out_, &c->err_}) {
    if (*fd) setNonBlocking(fd->Get());
  }
  long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) c->pidfd_.Reset(static_cast<int>(pidfd));
  return c;
}

Child::~Child() {
  kill_on_done_.Reset();
  if (pid_ <= 0) return;  // never started
  Kill();
  Wait();
}

void Child::Kill() noexcept {
  std::lock_guard lock(mu_);
  // Until reaped the child's pid (and so its group id) cannot be reused.
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case it left its group
}

void Child::KillOnDone(const Context& ctx) {
  kill_on_done_ = ctx.OnDone([this] { Kill(); });
}

ExitStatus Child::Wait() {
  {
    std::lock_guard lock(mu_);
    // Without a pid, waitpid would take any child of the process.
    if (reaped_ || pid_ <= 0) return status_;
  }
  // Wait without reaping, so that Kill from another thread stays safe.
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  if (!reaped_) {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    // ECHILD: somebody reaped it for us (SIGCHLD ignored); status unknown.
    status_ = r == pid_ ? decode(st) : ExitStatus{};
    reaped_ = true;
  }
  return status_;
}

std::optional<ExitStatus> Child::TryWait() {
  std::lock_guard lock(mu_);
  if (reaped_ || pid_ <= 0) return status_;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return std::nullopt;
  if (r < 0 && errno == EINTR) return std::nullopt;
  status_ = r == pid_ ? decode(st) : ExitStatus{};
  reaped_ = true;
  return status_;
}

// --- RunProcess ---

ProcessResult RunProcess(const Context& ctx, const ProcessOptions& opts) {
  ProcessResult res;
  if (opts.argv.empty()) throw Error("запуск: пустой список аргументов");
  if (ctx.Done()) {
    res.canceled = true;
    return res;
  }

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) throw OSError("eventfd", "", errno);

  ChildOptions co;
  co.argv = opts.argv;
  co.env = opts.env;
  co.dir = opts.dir;
  co.in = opts.stdin_data ? Stdio::Pipe : Stdio::Null;
  co.out = Stdio::Pipe;
  co.err = Stdio::Pipe;
  std::unique_ptr<Child> child = Child::Start(co);

  Registration reg = ctx.OnDone([fd = wake.Get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  // The context's own deadline ends it through the callback above.
  std::optional<MonoClock::time_point> deadline;
  if (opts.timeout > Duration::zero()) deadline = MonoClock::now() + opts.timeout;

  std::string_view input = opts.stdin_data ? std::string_view(*opts.stdin_data) : "";
  if (opts.stdin_data && input.empty()) child->CloseStdin();
  bool killed = false, exited = false;
  const int pidfd = child->PidFd();

  for (;;) {
    const bool pipes_done = child->StdoutFd() < 0 && child->StderrFd() < 0;
    if (exited && (pipes_done || killed)) break;

    if (!killed) {
      if (ctx.Done()) {
        res.canceled = true;
      } else if (deadline && MonoClock::now() >= *deadline) {
        res.timed_out = true;
      }
      if (res.canceled || res.timed_out) {
        child->Kill();
        killed = true;
        child->CloseStdin();
      }
    }

    pollfd fds[5];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
    if (child->StdoutFd() >= 0) fds[i_out = n++] = {child->StdoutFd(), POLLIN, 0};
    if (child->StderrFd() >= 0) fds[i_err = n++] = {child->StderrFd(), POLLIN, 0};
    if (child->StdinFd() >= 0) fds[i_in = n++] = {child->StdinFd(), POLLOUT, 0};
    if (!killed) fds[n++] = {wake.Get(), POLLIN, 0};  // only wakes the loop
    if (pidfd >= 0 && !exited) fds[i_pid = n++] = {pidfd, POLLIN, 0};

    int wait_ms = killed ? -1 : pollMillis(deadline);
    // Without a process descriptor the exit is noticed by asking now and then.
    if (pidfd < 0 && !exited && (wait_ms < 0 || wait_ms > 20)) wait_ms = 20;
    int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw OSError("poll", "", errno);
    }

    if (i_out >= 0 && fds[i_out].revents != 0 &&
        !drain(child->StdoutFd(), res.out, opts.max_output, res.out_truncated)) {
      child->TakeStdout();
    }
    if (i_err >= 0 && fds[i_err].revents != 0 &&
        !drain(child->StderrFd(), res.err, opts.max_output, res.err_truncated)) {
      child->TakeStderr();
    }
    if (i_in >= 0 && fds[i_in].revents != 0) {
      if (fds[i_in].revents & (POLLERR | POLLHUP)) {
        child->CloseStdin();  // the child does not read its input
      } else {
        std::size_t chunk = std::min<std::size_t>(input.size(), 1 << 16);
        ssize_t w = WriteQuiet(child->StdinFd(), input.data(), chunk);
        if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
        if ((w < 0 && errno != EAGAIN) || input.empty()) child->CloseStdin();
      }
    }
    if (i_pid >= 0 && fds[i_pid].revents != 0) exited = true;
    if (pidfd < 0 && !exited && child->TryWait()) exited = true;
  }

  reg.Reset();
  ExitStatus st = child->Wait();
  res.exit_code = st.exit_code;
  res.term_signal = st.term_signal;
  return res;
}

}  // namespace korvanta::base
