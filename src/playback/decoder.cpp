#include "playback/decoder.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/process.h"

namespace korvanta::playback {
namespace {

constexpr std::size_t kErrLimit = 8192;
constexpr base::Duration kPipeWait = std::chrono::seconds(1);
constexpr std::size_t kChunk = 64 * 1024;
std::atomic<bool> niceDecoders{true};
std::atomic<int> budgetScale{1};

}  // namespace

std::size_t limitedImageBuffer::Write(media::ByteView b) {
  if (b.size() > limit_ - buf_.size()) throw base::Error("decoder output limit");
  buf_.insert(buf_.end(), b.begin(), b.end());
  return b.size();
}

DecoderInput BytesInput(media::ByteView data) {
  auto pos = std::make_shared<std::size_t>(0);
  return [data, pos](std::uint8_t* buf, std::size_t n) {
    const std::size_t k = std::min(n, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

std::vector<std::string> decoderCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (niceDecoders.load() && base::LookPath("nice")) argv = {"nice", "-n", "10"};
  argv.push_back("ffmpeg");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

media::Bytes runDecoder(const base::Context& ctx, const std::vector<std::string>& args,
                        const DecoderInput& input, std::size_t out_limit) {
  ctx.Check();
  base::ChildOptions opts;
  opts.argv = decoderCommand(args);
  opts.in = opts.out = opts.err = base::Stdio::Pipe;
  std::unique_ptr<base::Child> child = base::Child::Start(opts);
  child->KillOnDone(ctx);
  base::UniqueFd in = child->TakeStdin(), out = child->TakeStdout(), err = child->TakeStderr();

  limitedImageBuffer stdout_buf(out_limit), stderr_buf(kErrLimit);
  std::exception_ptr failure;  // of the input or an output bound
  std::vector<std::uint8_t> pending(kChunk);
  std::size_t pending_at = 0, pending_len = 0;
  bool input_done = false;
  std::optional<base::MonoClock::time_point> give_up;
  std::uint8_t buf[kChunk];

  auto fail = [&](std::exception_ptr e) {
    if (!failure) failure = std::move(e);
    child->Kill();
    in.Reset();
  };
  while (static_cast<bool>(out) || static_cast<bool>(err)) {
    if ((ctx.Done() || failure) && !give_up) {
      child->Kill();
      in.Reset();
      give_up = base::MonoClock::now() + kPipeWait;
    }
    if (give_up && base::MonoClock::now() >= *give_up) break;
    // Refill the input before polling, so an empty input closes at once.
    while (static_cast<bool>(in) && pending_at == pending_len && !input_done) {
      try {
        pending_len = input(pending.data(), pending.size());
      } catch (...) {
        fail(std::current_exception());
        break;
      }
      pending_at = 0;
      if (pending_len == 0) {
        input_done = true;
        in.Reset();
      }
    }
    pollfd fds[3];
    int n = 0;
    int in_i = -1, out_i = -1, err_i = -1;
    if (static_cast<bool>(in)) fds[in_i = n++] = {in.Get(), POLLOUT, 0};
    if (static_cast<bool>(out)) fds[out_i = n++] = {out.Get(), POLLIN, 0};
    if (static_cast<bool>(err)) fds[err_i = n++] = {err.Get(), POLLIN, 0};
    const int r = ::poll(fds, static_cast<nfds_t>(n), 50);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(std::make_exception_ptr(base::OSError("poll", "", errno)));
      continue;
    }
    if (in_i >= 0 && fds[in_i].revents != 0) {
      // A child that has its picture may exit before reading all its input:
      // that must not raise SIGPIPE in the server.
      const ssize_t w =
          base::WriteQuiet(in.Get(), reinterpret_cast<const char*>(pending.data()) + pending_at,
                           pending_len - pending_at);
      if (w > 0) {
        pending_at += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        in.Reset();  // the child stopped reading (EPIPE): its exit tells why
      }
    }
    auto drain = [&](int i, base::UniqueFd& fd, limitedImageBuffer& into) {
      if (i < 0 || fds[i].revents == 0) return;
      const ssize_t got = ::read(fd.Get(), buf, sizeof buf);
      if (got > 0) {
        try {
          into.Write(media::ByteView(buf, static_cast<std::size_t>(got)));
        } catch (...) {
          fail(std::current_exception());
          fd.Reset();
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.Reset();
      }
    };
    drain(out_i, out, stdout_buf);
    drain(err_i, err, stderr_buf);
  }
  in.Reset();
  out.Reset();
  err.Reset();
  if (give_up) child->Kill();
  const base::ExitStatus st = child->Wait();
  if (failure) std::rethrow_exception(failure);
  if (ctx.Done()) std::rethrow_exception(ctx.Err());
  if (!st.Success()) {
    std::string text = st.String();
    std::string e(stderr_buf.Bytes().begin(), stderr_buf.Bytes().end());
    while (!e.empty() && (e.back() == '\n' || e.back() == '\r' || e.back() == ' ')) e.pop_back();
    if (!e.empty()) text += ": " + e;
    throw base::Error(text);
  }
  return stdout_buf.Take();
}

namespace detail {
base::Duration DecoderBudget(base::Duration normal) { return normal * budgetScale.load(); }
void SetDecodersForTests(bool lowPriority, int scale) {
  niceDecoders.store(lowPriority);
  budgetScale.store(scale < 1 ? 1 : scale);
}
}  // namespace detail

}  // namespace korvanta::playback
