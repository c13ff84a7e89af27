// Child processes: argv only (never a shell), each in a process group of
// its own so that killing it takes its descendants too.
//
// Children start with an empty signal mask and default signal actions
// (the server blocks SIGINT/SIGTERM and may ignore SIGPIPE; a child must
// not inherit that) and with no descriptors but 0, 1 and 2.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/time.h"

namespace korvanta::base {

// How a child ended: exit_code is -1 when a signal ended it.
struct ExitStatus {
  int exit_code = -1;
  int term_signal = 0;
  bool Success() const { return exit_code == 0; }
  // "exit status 1", "signal: killed".
  std::string String() const;
};

struct ProcessOptions {
  std::vector<std::string> argv;        // argv[0] without "/" is searched on PATH
  std::optional<std::string> stdin_data;  // nullopt: standard input is /dev/null
  Duration timeout{0};                    // 0: none
  // Bound on the collected stdout and stderr each (0: none); the rest is
  // read and dropped so the child never blocks on a full pipe.
  std::size_t max_output = 16u << 20;
  std::vector<std::string> env;  // "K=V" entries; empty: inherit
  std::string dir;               // working directory; empty: inherit
};

struct ProcessResult {
  int exit_code = -1;
  int term_signal = 0;
  std::string out, err;
  bool timed_out = false;  // opts.timeout passed and the group was killed
  bool canceled = false;   // the context ended (and the group was killed, when started)
  bool out_truncated = false, err_truncated = false;
  bool Success() const { return exit_code == 0 && !timed_out && !canceled; }
  ExitStatus Status() const { return {exit_code, term_signal}; }
};

// Runs a child to its end, feeding stdin_data and collecting both outputs
// concurrently; it returns once the child has exited and both outputs are
// at end of file (a descendant left holding them keeps it waiting, up to
// the timeout). The timeout and the end of ctx kill the whole group. A
// program that cannot be started throws OSError "запуск <argv[0]>: <reason>"
// ("запуск ffmpeg: No such file or directory"). When ctx has already ended
// nothing is started and the result says canceled.
ProcessResult RunProcess(const Context& ctx, const ProcessOptions& opts);

// The full path of an executable program: name itself when it holds a
// "/", else the first match on PATH.
std::optional<std::string> LookPath(const std::string& name);

// write(2) to a pipe whose reader may have gone: EPIPE without a SIGPIPE
// for the process (blocked in this thread for the call, a raised one taken
// back).
ssize_t WriteQuiet(int fd, const char* p, std::size_t n);

enum class Stdio { Pipe, Null, Inherit };

struct ChildOptions {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // empty: inherit
  std::string dir;
  Stdio in = Stdio::Pipe;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Null;  // a stderr pipe nobody reads would stall the child
};

// A long-lived child fed and read by its owner (an event loop, a thread).
// Destroying it kills the group and reaps the child when still running.
class Child {
 public:
  // Throws OSError "запуск <argv[0]>: <reason>" or a pipe failure.
  static std::unique_ptr<Child> Start(const ChildOptions& opts);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const noexcept { return pid_; }
  // Becomes readable when the child has exited (-1 when the kernel has no
  // process descriptors).
  int PidFd() const noexcept { return pidfd_.Get(); }
  // Our ends of the pipes: non-blocking, closed on exec; -1 when not a pipe
  // or taken.
  int StdinFd() const noexcept { return in_.Get(); }
  int StdoutFd() const noexcept { return out_.Get(); }
  int StderrFd() const noexcept { return err_.Get(); }
  // Hands a pipe end over (to an event loop object that closes it).
  UniqueFd TakeStdin() noexcept { return std::move(in_); }
  UniqueFd TakeStdout() noexcept { return std::move(out_); }
  UniqueFd TakeStderr() noexcept { return std::move(err_); }
  // Ends the child's input (it sees end of file).
  void CloseStdin() noexcept { in_.Reset(); }

  // SIGKILL to the child's group; does nothing once the child is reaped.
  // Safe from any thread.
  void Kill() noexcept;
  // Kills the group when ctx ends (at once when it has ended).
  void KillOnDone(const Context& ctx);
  // Blocks until the child exits and reaps it; later calls answer the same.
  ExitStatus Wait();
  // The status when the child has exited (reaping it), else nullopt.
  std::optional<ExitStatus> TryWait();

 private:
  Child() = default;

  pid_t pid_ = -1;
  UniqueFd pidfd_, in_, out_, err_;
  std::mutex mu_;
  bool reaped_ = false;
  ExitStatus status_;
  Registration kill_on_done_;
};

}  // namespace korvanta::base
