// Delivery of one recorded segment: the file itself with byte ranges, or
// the whole fragments that cover a time window.
#include <sys/stat.h>

#include <charconv>
#include <cmath>

#include "api/archive.h"
#include "api/archive_media.h"
#include "api/server.h"
#include "api/views.h"
#include "auth/permission.h"
#include "base/asio.h"
#include "base/files.h"
#include "base/log.h"
#include "store/pool.h"
#include "store/segments.h"
#include "volume/volume.h"

namespace korvanta::api {

namespace {

constexpr base::Duration kSegmentBudget = std::chrono::seconds(30);

// A decimal 64-bit integer with an optional sign.
bool parseInt64(std::string_view s, std::int64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A review speed: 2, 4, 8 or 16.
bool parseSpeed(std::string_view s, int* out) {
  std::int64_t v = 0;
  if (!parseInt64(s, &v) || (v != 2 && v != 4 && v != 8 && v != 16)) return false;
  *out = static_cast<int>(v);
  return true;
}

// A decimal floating-point number (NaN and infinities parse too; the
// caller refuses them).
bool parseNumber(std::string_view s, double* out) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return false;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

awaitable<void> Server::serveSegment(Request& r, Response& w) {
  ScopedContext work{timeout(r, kSegmentBudget)};
  const base::Context& ctx = work.ctx;
  WriteDeadlineRelease release = archiveWriteDeadline(w, ctx);

  const std::string camera(r.PathValue("id"));
  if (!co_await allowCamera(w, r, auth::kArchiveView, camera)) co_return;
  std::int64_t segID = 0;
  if (!parseInt64(r.PathValue("seg"), &segID)) {
    writeErrorMsg(w, 400, "неверный идентификатор сегмента");
    co_return;
  }
  store::SegmentFile seg;
  {
    bool found = true;
    try {
      seg = co_await store::GetSegmentFile(ctx, *deps_.pool, segID);
    } catch (const std::exception&) {
      found = false;
    }
    if (!found) {
      writeErrorMsg(w, 404, "сегмент не найден");
      co_return;
    }
  }
  if (cameraKey(camera).value_or(camera) != seg.CameraID) {
    writeErrorMsg(w, 404, "сегмент принадлежит другой камере");
    co_return;
  }
  if (seg.Bytes <= 0) {
    writeErrorMsg(w, 409, "сегмент ещё не подтверждён");
    co_return;
  }
  // The pool, the file's presence and, for the whole file, the open file
  // in one trip to the blocking pool; the answers keep their order below.
  const bool inside = within(seg.PoolPath, base::JoinPath(seg.PoolPath, seg.Path));
  const std::string from = r.Query("from");
  base::Root root;
  std::exception_ptr poolErr, openErr;
  bool exists = false, complete = false;
  base::UniqueFd whole;
  struct stat st {};
  {
    auto job = [&] {
      try {
        root = volume::Open(seg.PoolPath, seg.VolumeID);
      } catch (...) {
        poolErr = std::current_exception();
        return;
      }
      if (!inside) return;
      try {
        exists = root.StatIfExists(seg.Path).has_value();
      } catch (const std::exception&) {
        exists = false;
      }
      if (!exists || !from.empty()) return;
      try {
        whole = root.OpenFile(seg.Path, O_RDONLY);
      } catch (...) {
        openErr = std::current_exception();
        return;
      }
      complete = ::fstat(whole.Get(), &st) == 0 && st.st_size >= seg.Bytes;
    };
    co_await base::RunBlocking(job);
  }
  if (poolErr) {
    writeErrorMsg(w, 503, base::message(poolErr));
    co_return;
  }
  if (!inside) {
    writeErrorMsg(w, 400, "недопустимый путь");
    co_return;
  }
  if (!exists) {
    writeErrorMsg(w, 410, "файл сегмента утрачен");
    co_return;
  }
  w.Header().Set("Content-Type", "video/mp4");
  w.Header().Set("Cache-Control", "private, no-store");

  const std::string preview = r.Query("preview");
  const std::string image = r.Query("image");
  const std::string proxy = r.Query("proxy");
  const std::string frame = r.Query("frame");
  const std::string span = r.Query("span");
  if (r.HasQuery("quality")) {
    const std::vector<std::string> q = r.QueryValues("quality");
    if (q.size() != 1 || q[0].empty() || proxy.empty()) {
      writeErrorMsg(w, 400, "качество доступно только для видеообзора: 720, 1080 или source");
      co_return;
    }
    if (q[0] != "720" && q[0] != "1080" && q[0] != "source") {
      writeErrorMsg(w, 400, "качество видеообзора должно быть 720, 1080 или source");
      co_return;
    }
  }
  if (!frame.empty() &&
      (frame != "1" || from.empty() || !proxy.empty() || !preview.empty() || !image.empty())) {
    writeErrorMsg(w, 400, "для точного кадра требуется время без других режимов обзора");
    co_return;
  }
  if (!proxy.empty() && from.empty()) {
    writeErrorMsg(w, 400, "для видеообзора требуется время начала");
    co_return;
  }

  if (from.empty()) {
    // The whole file, never past its committed size.
    if (openErr) {
      writeErrorMsg(w, 410, base::message(openErr));
      co_return;
    }
    if (!complete) {
      writeErrorMsg(w, 410, "файл записи неполный");
      co_return;
    }
    const base::Time modtime = base::Time::FromUnixNano(
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
    try {
      co_await serveFileRanges(r, w, whole.Get(), seg.Bytes, modtime);
    } catch (const std::exception&) {
      // The client went away or the time ran out: nothing more to say.
    }
    co_return;
  }

  base::Time at;
  try {
    at = base::ParseRFC3339(from);
  } catch (const std::exception&) {
    writeErrorMsg(w, 400, "неверное время начала куска");
    co_return;
  }
  int previewStep = 0;
  if (!preview.empty() && !parseSpeed(preview, &previewStep)) {
    writeErrorMsg(w, 400, "скорость обзора должна быть 2, 4, 8 или 16");
    co_return;
  }
  int proxySpeed = 0;
  if (!proxy.empty() && (!parseSpeed(proxy, &proxySpeed) || !preview.empty() || !image.empty())) {
    writeErrorMsg(w, 400, "скорость видеообзора должна быть 2, 4, 8 или 16");
    co_return;
  }
  double maxSpan = 30, spanSec = 8;
  if (!frame.empty()) {
    maxSpan = 1;
  } else if (proxySpeed != 0) {
    maxSpan = spanSec = 3.0 * proxySpeed;
  } else if (previewStep != 0) {
    maxSpan = std::min(120.0, 30.0 * previewStep);
  }
  if (!span.empty()) {
    double v = 0;
    if (!parseNumber(span, &v) || std::isnan(v) || std::isinf(v) || v <= 0 || v > maxSpan) {
      writeErrorMsg(w, 400, "недопустимая длина куска");
      co_return;
    }
    spanSec = v;
  }
  const base::Duration window(static_cast<std::int64_t>(spanSec * 1e9));

  ArchiveMedia media(root);
  const std::string legacyInit = seg.CameraID + "/" + seg.Role + "/init.mp4";
  std::string initPath;
  {
    std::exception_ptr err;
    try {
      auto job = [&] { return media.InitPath(seg.Path, legacyInit); };
      initPath = co_await base::RunBlocking(job);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      writeErrorMsg(w, 410, base::message(err));
      co_return;
    }
  }
  std::uint32_t timescale = 0;
  {
    bool ok = true;
    try {
      auto job = [&] { return media.TimeScale(initPath); };
      timescale = co_await base::RunBlocking(job);
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) {
      writeErrorMsg(w, 422, "описание видеозаписи недоступно");
      co_return;
    }
  }
  if (previewStep != 0 || proxySpeed != 0 || !frame.empty()) {
    DerivedView v;
    v.segID = segID;
    v.seg = &seg;
    v.root = &root;
    v.initPath = initPath;
    v.timescale = timescale;
    v.from = at;
    v.span = window;
    v.previewStep = previewStep;
    v.image = image == "1";
    v.proxySpeed = proxySpeed;
    v.frame = !frame.empty();
    v.quality = r.Query("quality");
    co_await serveDerived(r, w, ctx, v);
    co_return;
  }

  // The whole fragments that cover the window.
  FragmentSpan part;
  {
    std::exception_ptr err;
    try {
      auto job = [&] {
        return media.SelectRange(ctx, seg.Path, seg.Start, timescale, at, window, seg.Bytes);
      };
      part = co_await base::RunBlocking(job);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      writeErrorMsg(w, 422, "фрагмент записи недоступен: " + base::message(err));
      co_return;
    }
  }
  base::UniqueFd fd;
  {
    std::exception_ptr err;
    try {
      auto job = [&] { return root.OpenFile(seg.Path, O_RDONLY); };
      fd = co_await base::RunBlocking(job);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      writeErrorMsg(w, 410, base::message(err));
      co_return;
    }
  }
  w.Header().Set("X-Part-From", base::FormatRFC3339Nano(part.Start));
  w.Header().Set("X-Part-To", base::FormatRFC3339Nano(part.End));
  std::exception_ptr err;
  try {
    std::vector<BodyPart> body{{"", part.Offset, part.Length}};
    co_await w.SendFile(fd.Get(), std::move(body));
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    base::log::Warn("передача фрагмента прервана",
                    {{"сегмент", segID}, {"err", base::message(err)}});
  }
}

}  // namespace korvanta::api
