// Derived archive views: previews stream stored keyframes; the still image,
// the exact frame and the speed proxy are produced by the outside decoder
// through the server's one view cache.
#include "api/views.h"

#include <fcntl.h>

#include "api/archive.h"
#include "api/server.h"
#include "base/asio.h"
#include "base/format.h"
#include "base/log.h"
#include "playback/exact.h"
#include "playback/init.h"
#include "playback/preview.h"
#include "playback/proxy.h"
#include "playback/thumbnail.h"
#include "resource/budget.h"

namespace korvanta::api {
namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kPreviewReserve = 24 * kMiB;
constexpr std::int64_t kStillReserve = 32 * kMiB;
constexpr std::int64_t kDecodeReserve = 64 * kMiB;

// A reservation on the Network budget, given back when the handler returns.
class Reservation {
 public:
  Reservation(resource::Budget* b, std::int64_t n) : b_(b), n_(n) {
    ok_ = resource::Acquire(b_, n_);
  }
  ~Reservation() {
    if (ok_) resource::Release(b_, n_);
  }
  bool Ok() const { return ok_; }

 private:
  resource::Budget* b_;
  std::int64_t n_;
  bool ok_ = false;
};

std::int64_t unixMilli(base::Time t) {
  const std::int64_t ns = t.UnixNano();
  return ns / 1'000'000;
}

std::string text(const media::Bytes& b) { return std::string(b.begin(), b.end()); }

bool canceled(const std::exception_ptr& e) {
  return base::is(e, base::ErrCanceled) || base::is(e, base::ErrDeadlineExceeded);
}

// The decoder's budget refusal, worded by the configured limit.
void refuseDecode(Response& w, resource::Budget* b) {
  const std::int64_t limit = b ? b->Stats().Limit : 0;
  if (limit >= kDecodeReserve) {
    w.Header().Set("Retry-After", "1");
    writeErrorMsg(w, 503, "лимит видеообзора занят");
    return;
  }
  writeErrorMsg(w, 503,
                base::sprintf("Недостаточный лимит памяти для просмотра архива: требуется 64 МиБ, "
                              "настроено %d МиБ",
                              limit / kMiB));
}

}  // namespace

void writeArchiveProxyError(Response& w, const std::exception_ptr& err) {
  if (base::is(err, playback::ErrThumbnailBusy)) {
    w.Header().Set("Retry-After", "1");
    writeErrorMsg(w, 503, "декодер обзора занят");
  } else if (canceled(err)) {
    writeErrorMsg(w, 503, "Запрос видеообзора прерван или превысил время ожидания");
  } else {
    writeErrorMsg(w, 422, "Не удалось подготовить видеообзор этого фрагмента записи");
  }
}

playback::ThumbnailCache& Server::thumbnails() {
  std::call_once(thumbnailsOnce_, [this] { thumbnails_ = std::make_shared<playback::ThumbnailCache>(); });
  return *thumbnails_;
}

awaitable<void> Server::serveDerived(Request& r, Response& w, const base::Context& ctx,
                                     const DerivedView& v) {
  resource::Budget* budget = deps_.network.get();
  const store::SegmentFile& seg = *v.seg;
  const base::Root& root = *v.root;
  const playback::OpenFunc open = playback::RootOpen(root);
  playback::ThumbnailCache& cache = thumbnails();
  auto openFile = [&]() -> awaitable<std::pair<base::UniqueFd, std::string>> {
    std::string failure;
    base::UniqueFd fd;
    try {
      auto job = [&] { return root.OpenFile(seg.Path, O_RDONLY); };
      fd = co_await base::RunBlocking(job);
    } catch (...) {
      failure = base::message(std::current_exception());
    }
    co_return std::make_pair(std::move(fd), failure);
  };

  if (v.previewStep != 0) {
    Reservation hold(budget, v.image ? kStillReserve : kPreviewReserve);
    if (!hold.Ok()) {
      writeErrorMsg(w, 503, "лимит ускоренного обзора занят");
      co_return;
    }
    std::vector<playback::PreviewFrame> plan;
    {
      std::exception_ptr err;
      try {
        auto job = [&] {
          return playback::PreviewPlan(ctx, open, seg.Path, seg.Start, v.timescale, v.from, v.span,
                                       std::chrono::seconds(v.previewStep), seg.Bytes);
        };
        plan = co_await base::RunBlocking(job);
      } catch (...) {
        err = std::current_exception();
      }
      if (err) {
        writeErrorMsg(w, 422, "обзор записи недоступен: " + base::message(err));
        co_return;
      }
    }
    auto [fd, failure] = co_await openFile();
    if (!failure.empty()) {
      writeErrorMsg(w, 410, failure);
      co_return;
    }
    if (v.image) {
      media::Bytes jpeg;
      std::exception_ptr err;
      try {
        auto job = [&] {
          const playback::StillSegment still{open,    seg.Path,  v.initPath, seg.Start,
                                             seg.End, seg.Bytes, v.timescale, fd.Get()};
          return playback::CachedStill(
              ctx, cache,
              [&](std::uint64_t baseTime) {
                return base::sprintf("%s/%d/%d", seg.CameraID, v.segID, baseTime);
              },
              still, plan.front(), std::chrono::seconds(v.previewStep));
        };
        jpeg = co_await base::RunBlocking(job);
      } catch (...) {
        err = std::current_exception();
      }
      if (err) {
        if (base::is(err, playback::ErrThumbnailBusy)) w.Header().Set("Retry-After", "1");
        writeErrorMsg(w, 503, "Облегчённый обзор временно недоступен");
        co_return;
      }
      if (ctx.Done()) co_return;
      w.Header().Set("Content-Type", "image/jpeg");
      w.Header().Set("X-Archive-Frame", std::to_string(unixMilli(plan.front().At)));
      w.Header().Set("X-Archive-Image", "1");
      w.Header().Set("Content-Length", std::to_string(jpeg.size()));
      w.WriteHeader(200);
      w.Write(text(jpeg));
      co_return;
    }
    std::string frames = "[";
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (i) frames += ",";
      frames += "[" + std::to_string(unixMilli(plan[i].At)) + "," +
                std::to_string(unixMilli(plan[i].To)) + "]";
    }
    frames += "]";
    w.Header().Set("X-Archive-Frames", frames);
    w.Header().Set("X-Archive-Preview", std::to_string(v.previewStep));
    w.Header().Set("X-Accel-Buffering", "no");
    w.Header().Set("X-Part-From", base::FormatRFC3339Nano(plan.front().At));
    w.Header().Set("X-Part-To", base::FormatRFC3339Nano(plan.back().To));
    bool begun = false;
    std::exception_ptr err;
    try {
      for (std::size_t i = 0; i < plan.size(); ++i) {
        ctx.Check();
        const int f = fd.Get();
        const playback::PreviewFrame& frame = plan[i];
        const auto seq = static_cast<std::uint32_t>(i + 1);
        auto job = [f, &frame, seq] { return playback::previewBytes(f, frame, seq); };
        const media::Bytes bytes = co_await base::RunBlocking(job);
        begun = true;
        w.Write(text(bytes));
        co_await w.Flush();
      }
    } catch (...) {
      err = std::current_exception();
    }
    if (!err) co_return;
    if (!begun) {
      writeErrorMsg(w, 422, "опорный кадр недоступен");
      co_return;
    }
    if (!ctx.Done() && !canceled(err)) {
      base::log::Warn("передача обзора прервана", {{"сегмент", v.segID}, {"err", base::message(err)}});
    }
    w.Abort();
    co_return;
  }

  // The exact frame and the speed proxy decode: the largest reservation.
  Reservation hold(budget, kDecodeReserve);
  if (!hold.Ok()) {
    refuseDecode(w, budget);
    co_return;
  }
  // Tested before the range is looked for: at the end the range lookup
  // would answer a bare end of file instead.
  if (v.frame && (v.from < seg.Start || v.from >= seg.End)) {
    writeErrorMsg(w, 422, "точный кадр вне подтверждённого интервала");
    co_return;
  }
  const base::Duration window = v.frame ? base::Duration(1) : v.span;
  playback::FragmentRange range;
  {
    std::exception_ptr err;
    try {
      auto job = [&] {
        return playback::SelectRangeWith(ctx, open, seg.Path, seg.Start, v.timescale, v.from,
                                         window, seg.Bytes);
      };
      range = co_await base::RunBlocking(job);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      writeErrorMsg(w, 422, "фрагмент записи недоступен: " + base::message(err));
      co_return;
    }
  }
  auto [fd, failure] = co_await openFile();
  if (!failure.empty()) {
    writeErrorMsg(w, 410, failure);
    co_return;
  }

  if (v.frame) {
    playback::ExactFrame frame;
    {
      bool ok = true;
      try {
        auto job = [&] {
          return playback::ExactFramePlan(ctx, fd.Get(), seg.Start, v.timescale, range, v.from);
        };
        frame = co_await base::RunBlocking(job);
      } catch (const std::exception&) {
        ok = false;
      }
      if (!ok) {
        if (!ctx.Done()) writeErrorMsg(w, 422, "точный кадр записи недоступен");
        co_return;
      }
    }
    if (frame.FrameEnd > seg.End) frame.FrameEnd = seg.End;
    const std::string key = base::sprintf("frame/%s/%d/%d/%d/%d", seg.CameraID, v.segID,
                                          frame.GOPOffset, frame.GOPLength, frame.DecodeTime);
    media::Bytes jpeg;
    std::exception_ptr err;
    try {
      auto job = [&] {
        return cache.Get(ctx, key, [&] {
          const media::Bytes init = playback::InitBytesWith(open, v.initPath);
          return playback::ExactJPEG(ctx, init, fd.Get(), frame);
        });
      };
      jpeg = co_await base::RunBlocking(job);
    } catch (...) {
      err = std::current_exception();
    }
    if (ctx.Done()) co_return;
    if (err) {
      if (base::is(err, playback::ErrThumbnailBusy)) {
        w.Header().Set("Retry-After", "1");
        writeErrorMsg(w, 503, "декодер обзора занят");
      } else {
        writeErrorMsg(w, 422, "точный кадр записи недоступен");
      }
      co_return;
    }
    w.Header().Set("Content-Type", "image/jpeg");
    w.Header().Set("X-Archive-Frame", std::to_string(unixMilli(frame.FrameStart)));
    w.Header().Set("X-Part-From", base::FormatRFC3339Nano(frame.FrameStart));
    w.Header().Set("X-Part-To", base::FormatRFC3339Nano(frame.FrameEnd));
    w.Header().Set("Content-Length", std::to_string(jpeg.size()));
    w.WriteHeader(200);
    if (r.Method != "HEAD") w.Write(text(jpeg));
    co_return;
  }

  // The speed proxy.
  if (range.Length > 64 * kMiB || range.End - range.Start > std::chrono::seconds(60)) {
    writeErrorMsg(w, 422, "фрагмент слишком велик для видеообзора");
    co_return;
  }
  const base::Time start = playback::ProxyFrom(range.Start, v.from);
  const std::string quality = v.quality.empty() ? "1080" : v.quality;
  const std::string key =
      base::sprintf("proxy/%s/%d/%d/%d/%d/%d/%s", seg.CameraID, v.segID, range.Offset,
                    range.Length, v.proxySpeed, start.UnixNano(), quality);
  media::Bytes proxy;
  std::pair<int, int> size{0, 0};
  std::exception_ptr err;
  try {
    auto job = [&] {
      return cache.GetLimited(ctx, key, playback::kMaxViewBytes, [&] {
        const media::Bytes init = playback::InitBytesWith(open, v.initPath);
        const std::vector<playback::ProxyQuality> qs{quality};
        return playback::VideoProxy(ctx, init, fd.Get(), v.proxySpeed, range, v.from, qs);
      });
    };
    proxy = co_await base::RunBlocking(job);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    writeArchiveProxyError(w, err);
    co_return;
  }
  if (ctx.Done()) co_return;
  try {
    size = playback::ProxyDimensions(proxy);
  } catch (...) {
    writeArchiveProxyError(w, std::current_exception());
    co_return;
  }
  w.Header().Set("X-Archive-Proxy", std::to_string(v.proxySpeed));
  w.Header().Set("X-Archive-Quality", quality);
  w.Header().Set("X-Archive-Width", std::to_string(size.first));
  w.Header().Set("X-Archive-Height", std::to_string(size.second));
  w.Header().Set("X-Part-From", base::FormatRFC3339Nano(start));
  w.Header().Set("X-Part-To", base::FormatRFC3339Nano(range.End));
  w.Header().Set("Content-Length", std::to_string(proxy.size()));
  w.WriteHeader(200);
  if (r.Method != "HEAD") w.Write(text(proxy));
}

}  // namespace korvanta::api
