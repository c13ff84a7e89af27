#include "detect/detector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace korvanta::detect {

bool maskGet(const CellMask& m, int cell) {
  if (cell < 0 || cell >= kCells) return false;
  return (m[static_cast<std::size_t>(cell / 8)] >> (cell % 8)) & 1;
}

void maskSet(CellMask& m, int cell) {
  if (cell < 0 || cell >= kCells) return;
  m[static_cast<std::size_t>(cell / 8)] |= static_cast<std::uint8_t>(1u << (cell % 8));
}

CellMask maskOr(const CellMask& a, const CellMask& b) {
  CellMask r;
  for (std::size_t i = 0; i < kMaskBytes; ++i) r[i] = a[i] | b[i];
  return r;
}

bool MaskEmpty(const CellMask& m) {
  return std::all_of(m.begin(), m.end(), [](std::uint8_t b) { return b == 0; });
}

bool MaskIntersects(const CellMask& a, const CellMask& b) {
  for (std::size_t i = 0; i < kMaskBytes; ++i) {
    if ((a[i] & b[i]) != 0) return true;
  }
  return false;
}

CellMask RectMask(double x0, double y0, double x1, double y1) {
  // std::minmax would order a NaN pair arbitrarily; the comparisons below
  // then fail for it, as they should.
  double xmin = x0, xmax = x1, ymin = y0, ymax = y1;
  if (xmax < xmin) std::swap(xmin, xmax);
  if (ymax < ymin) std::swap(ymin, ymax);
  CellMask m{};
  for (int r = 0; r < kGridRows; ++r) {
    double cy = (r + 0.5) / kGridRows;
    if (!(ymin <= cy && cy <= ymax)) continue;
    for (int c = 0; c < kGridCols; ++c) {
      double cx = (c + 0.5) / kGridCols;
      if (xmin <= cx && cx <= xmax) maskSet(m, r * kGridCols + c);
    }
  }
  return m;
}

CellMask MaskFromBytes(std::span<const std::uint8_t> b) {
  CellMask m{};
  std::copy_n(b.begin(), std::min(b.size(), kMaskBytes), m.begin());
  return m;
}

Params WithDefaults(Params p) {
  using namespace std::chrono_literals;
  if (p.Sensitivity <= 0) p.Sensitivity = 50;
  if (p.MinObjectPercent <= 0) p.MinObjectPercent = 1;
  if (p.MinDuration <= base::Duration::zero()) p.MinDuration = 500ms;
  if (p.Cooldown <= base::Duration::zero()) p.Cooldown = 3s;
  if (p.AbsorbFrames <= 0) p.AbsorbFrames = 50;
  return p;
}

int Threshold(std::int64_t sensitivity) {
  std::int64_t s = std::min<std::int64_t>(sensitivity, 100);
  std::int64_t t = 60 - s * 55 / 100;
  return static_cast<int>(std::max<std::int64_t>(t, 5));
}

Detector::Detector(Params p) : params_(WithDefaults(p)) {}

Detector::Result Detector::Push(std::span<const std::uint8_t> p, base::Time t) {
  Result res;
  res.Frame.Time = t;
  if (p.size() < kPictureBytes) return res;
  const std::uint8_t* px = p.data();
  if (!ready_) {
    // The state is made by the first picture, not before: a camera whose
    // detection is off never holds it.
    bg_.resize(kPictureBytes);
    stale_.assign(kPictureBytes, 0);
    for (std::size_t i = 0; i < kPictureBytes; ++i) bg_[i] = std::int32_t{px[i]} << 8;
    ready_ = true;
    return res;
  }
  std::int32_t* bg = bg_.data();
  std::uint8_t* stale = stale_.data();

  const int threshold = Threshold(params_.Sensitivity);
  std::int64_t absorb = params_.AbsorbFrames <= 0 ? 50 : params_.AbsorbFrames;
  const int limit = static_cast<int>(std::min<std::int64_t>(absorb, 255));

  // One pass in fixed point: a changed pixel that is not yet absorbed
  // follows by 1/256, every other pixel by 1/8.
  int changed[kCells] = {};
  for (int r = 0; r < kHeight; ++r) {
    int* row_cells = changed + (r / kCellSize) * kGridCols;
    const std::size_t base = static_cast<std::size_t>(r) * kWidth;
    for (int cx = 0; cx < kGridCols; ++cx) {
      int count = 0;
      const std::size_t off = base + static_cast<std::size_t>(cx) * kCellSize;
      for (int k = 0; k < kCellSize; ++k) {
        const std::size_t i = off + static_cast<std::size_t>(k);
        const std::int32_t v = px[i];
        const std::int32_t b = bg[i];
        const std::int32_t diff = std::abs(v - (b >> 8));
        const bool ch = diff > threshold;
        const int s = stale[i];
        const bool slow = ch && s < limit;
        stale[i] = static_cast<std::uint8_t>(ch ? s + (slow ? 1 : 0) : 0);
        const int shift = slow ? 8 : 3;
        bg[i] = b + (((v << 8) - b) >> shift);
        count += ch ? 1 : 0;
      }
      row_cells[cx] += count;
    }
  }

  const int minPix = static_cast<int>(std::max<std::int64_t>(cellPix_ / 8, 4));
  int counted = 0;
  for (int k = 0; k < kCells; ++k) {
    if (maskGet(params_.Mask, k) || changed[k] < minPix) continue;
    maskSet(res.Frame.Mask, k);
    ++counted;
  }
  res.Frame.Percent = counted * 100.0 / 300.0;
  res.Frame.Active = res.Frame.Percent >= params_.MinObjectPercent;
  res.Event = advance(res.Frame.Active, res.Frame.Mask, res.Frame.Percent, t);
  res.Frame.InMotion = inMotion_;
  return res;
}

std::optional<Event> Detector::advance(bool active, const CellMask& mask, double percent,
                                       base::Time t) {
  if (active) {
    acc_ = maskOr(acc_, mask);
    peak_ = std::max(peak_, percent);
    lastActive_ = t;
    if (inMotion_) return std::nullopt;
    if (!candidate_) {
      candidate_ = true;
      candidateAt_ = t;
    } else if (t - candidateAt_ >= params_.MinDuration) {
      inMotion_ = true;
      startedAt_ = candidateAt_;
    }
    return std::nullopt;
  }
  if (inMotion_) {
    if (t - lastActive_ >= params_.Cooldown) return take();
    return std::nullopt;
  }
  // A run that never reached the minimum duration keeps its cells and peak
  // for the next event.
  candidate_ = false;
  candidateAt_ = {};
  return std::nullopt;
}

Event Detector::take() {
  Event ev{startedAt_, lastActive_, acc_, peak_};
  inMotion_ = false;
  candidate_ = false;
  candidateAt_ = {};
  acc_ = {};
  peak_ = 0;
  return ev;
}

std::optional<Event> Detector::Flush() {
  if (!inMotion_) return std::nullopt;
  return take();
}

// --- scene sabotage ---

SabotageParams DefaultSabotage() {
  using namespace std::chrono_literals;
  return SabotageParams{true, 0.15, 235, 18, 6, 10s};
}

SceneStats sceneStats(std::span<const std::uint8_t> p, int w, int h) {
  if (w < 3 || h < 1) return {};
  const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  if (p.size() < count) return {};
  // First pass: a histogram and the sharpness sums; the second runs over the
  // 256 histogram bins, so the deviation needs no second look at the pixels.
  std::uint32_t hist[256] = {};
  std::uint64_t sharp = 0;
  const std::uint8_t* px = p.data();
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = px + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    std::uint32_t rs = 0;
    for (int x = 0; x < w; ++x) ++hist[row[x]];
    for (int x = 0; x + 2 < w; ++x) {
      rs += static_cast<std::uint32_t>(std::abs(int{row[x + 2]} - int{row[x]}));
    }
    sharp += rs;
  }
  std::uint64_t sum = 0;
  for (int v = 0; v < 256; ++v) sum += std::uint64_t{hist[v]} * static_cast<std::uint64_t>(v);
  SceneStats s;
  const double n = static_cast<double>(count);
  s.Mean = static_cast<double>(sum) / n;
  double dev = 0;
  for (int v = 0; v < 256; ++v) {
    if (hist[v] != 0) dev += hist[v] * std::fabs(v - s.Mean);
  }
  s.Contrast = dev / n;
  const double pairs = static_cast<double>(w - 2) * h;
  s.Sharp = static_cast<double>(sharp) / pairs;
  return s;
}

SabotageKind classify(const SceneStats& s, const SabotageParams& params) {
  if (s.Mean <= params.DarkBelow && s.Contrast <= params.FlatBelow) return kCovered;
  if (s.Mean >= params.GlareAbove && s.Contrast <= params.FlatBelow) return kGlare;
  if (s.Contrast > params.FlatBelow && s.Sharp / (1 + s.Contrast) <= params.BlurBelow) {
    return kBlur;
  }
  return {};
}

sabotage::Result sabotage::push(std::span<const std::uint8_t> p, int w, int h, base::Time t) {
  Result res;
  res.Stats = sceneStats(p, w, h);
  if (!params_.Enabled) return res;
  SabotageKind kind = classify(res.Stats, params_);
  if (kind != candidate_) {
    candidate_ = kind;
    since_ = t;
  }
  const bool held = t - since_ >= params_.Hold;
  if (kind.empty()) {
    if (!active_.empty() && held) {
      active_ = {};
      res.Event = SabotageEvent{kRestored, t, res.Stats};
    }
  } else if (kind != active_ && held) {
    active_ = kind;
    res.Event = SabotageEvent{kind, t, res.Stats};
  }
  return res;
}

}  // namespace korvanta::detect
