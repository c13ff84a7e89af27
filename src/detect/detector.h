// Motion detection on small grey analysis pictures, and the scene
// classifier that tells a covered, dazzled or blurred view.
//
// Pictures are 320 x 240 bytes of 8-bit luminance, row after row from the
// top. The picture is cut into a 20 x 15 grid of 16 x 16 cells; a cell mask
// is a 300-bit set over that grid, used for excluded zones, the changed
// cells of a picture or an event, the motion index and the motion search.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace korvanta::detect {

inline constexpr int kWidth = 320;
inline constexpr int kHeight = 240;
inline constexpr std::size_t kPictureBytes = std::size_t{kWidth} * kHeight;  // 76,800
inline constexpr int kCellSize = 16;
inline constexpr int kGridCols = 20;
inline constexpr int kGridRows = 15;
inline constexpr int kCells = kGridCols * kGridRows;  // 300
inline constexpr std::size_t kMaskBytes = 38;

// Cell k = row * 20 + column is bit (k % 8) of byte (k / 8), bit 0 the
// least significant; the four high bits of byte 37 stay zero.
using CellMask = std::array<std::uint8_t, kMaskBytes>;

bool maskGet(const CellMask& m, int cell);
void maskSet(CellMask& m, int cell);
CellMask maskOr(const CellMask& a, const CellMask& b);
bool MaskEmpty(const CellMask& m);
// True when the two masks share a set bit.
bool MaskIntersects(const CellMask& a, const CellMask& b);
// The cells whose centre lies in the rectangle (x from 0 at the left edge
// to 1 at the right, y from 0 at the top to 1 at the bottom; the corners
// may come in any order; bounds included; NaN matches nothing).
CellMask RectMask(double x0, double y0, double x1, double y1);
// The first 38 bytes of b as a mask (fewer leave the rest clear).
CellMask MaskFromBytes(std::span<const std::uint8_t> b);

struct Params {
  std::int64_t Sensitivity = 0;    // 1..100 (more acts as 100); default 50
  double MinObjectPercent = 0;     // share of the 300 cells; default 1
  base::Duration MinDuration{0};   // default 500 ms
  base::Duration Cooldown{0};      // default 3 s
  CellMask Mask{};                 // excluded cells
  std::int64_t AbsorbFrames = 0;   // default 50
};

// Params with every value of 0 or less replaced by its default.
Params WithDefaults(Params p);

struct SceneStats {
  double Mean = 0;      // mean luminance 0..255
  double Contrast = 0;  // mean absolute deviation from Mean
  double Sharp = 0;     // mean absolute difference of pixels two columns apart
};

// The result for one analysed picture. A blank frame carries only Time.
struct Frame {
  base::Time Time;
  CellMask Mask{};       // changed cells that are not excluded
  double Percent = 0;    // changed cells * 100 / 300
  bool Active = false;
  bool InMotion = false;  // the motion state after this picture
  SceneStats Scene;       // filled in by the pipeline
};

// One finished motion.
struct Event {
  base::Time Start;  // first active picture of the run
  base::Time End;    // last active picture
  CellMask Mask{};
  double PeakPercent = 0;
};

class Detector {
 public:
  struct Result {
    detect::Frame Frame;
    std::optional<detect::Event> Event;
  };

  // The defaults applied; the background is allocated once, here.
  explicit Detector(Params p = {});

  // Replaces the parameters as given (no defaults); background and motion
  // state stay.
  void SetParams(const Params& p) { params_ = p; }
  const Params& params() const { return params_; }

  // Analyses one picture. A picture shorter than 76,800 bytes gives a blank
  // frame and changes nothing; the first full one seeds the background,
  // the only call that allocates.
  Result Push(std::span<const std::uint8_t> p, base::Time t);
  // Closes an open motion now.
  std::optional<detect::Event> Flush();

  bool Ready() const { return ready_; }
  bool InMotion() const { return inMotion_; }

 private:
  std::optional<detect::Event> advance(bool active, const CellMask& mask, double percent,
                                       base::Time t);
  detect::Event take();

  Params params_;
  std::vector<std::int32_t> bg_;     // background luminance * 256
  std::vector<std::uint8_t> stale_;  // consecutive changed pictures per pixel
  bool ready_ = false;
  std::int64_t cellPix_ = 256;
  bool inMotion_ = false;
  bool candidate_ = false;
  base::Time candidateAt_;
  base::Time startedAt_;
  base::Time lastActive_;
  CellMask acc_{};
  double peak_ = 0;
};

// The threshold a sensitivity gives: 60 - s * 55 / 100 (s capped at 100),
// at least 5.
int Threshold(std::int64_t sensitivity);

// --- scene sabotage ---

struct SabotageParams {
  bool Enabled = false;
  double BlurBelow = 0;
  double GlareAbove = 0;
  double DarkBelow = 0;
  double FlatBelow = 0;
  base::Duration Hold{0};
};

// Enabled, blur below 0.15, glare above 235, dark below 18, flat below 6,
// hold 10 s.
SabotageParams DefaultSabotage();

// "covered", "glare", "blur", "restored"; empty: no condition.
using SabotageKind = std::string_view;
inline constexpr SabotageKind kCovered = "covered";
inline constexpr SabotageKind kGlare = "glare";
inline constexpr SabotageKind kBlur = "blur";
inline constexpr SabotageKind kRestored = "restored";

struct SabotageEvent {
  SabotageKind Kind;
  base::Time At;
  SceneStats Stats;
};

// Mean, contrast and sharpness of a w x h picture; zeros when p is short,
// w < 3 or h < 1.
SceneStats sceneStats(std::span<const std::uint8_t> p, int w, int h);

// The condition a picture's figures show under params (empty: none).
SabotageKind classify(const SceneStats& s, const SabotageParams& params);

// The classifier: raises a condition once it has held for Hold, and
// "restored" once the normal view has held as long.
class sabotage {
 public:
  struct Result {
    SceneStats Stats;
    std::optional<SabotageEvent> Event;
  };

  explicit sabotage(SabotageParams p = DefaultSabotage()) : params_(p) {}
  void SetParams(const SabotageParams& p) { params_ = p; }
  const SabotageParams& params() const { return params_; }
  // Back to normal with no candidate; parameters stay.
  void Reset() {
    candidate_ = {};
    since_ = {};
    active_ = {};
  }
  SabotageKind Active() const { return active_; }

  Result push(std::span<const std::uint8_t> p, int w, int h, base::Time t);

 private:
  SabotageParams params_;
  SabotageKind candidate_;
  base::Time since_;
  SabotageKind active_;
};

}  // namespace korvanta::detect
