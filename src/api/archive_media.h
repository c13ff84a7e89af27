// What the archive endpoints read out of segment files, through a pool's
// confined root: the initialisation, its time scale and the fragments of
// a window.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/files.h"
#include "base/time.h"

namespace korvanta::api {

// Whole fragments of a segment file: bytes from Offset, and the instants of
// the first sample and of the end of the last one.
struct FragmentSpan {
  std::int64_t Offset = 0;
  std::int64_t Length = 0;
  base::Time Start;
  base::Time End;
};

class ArchiveMedia {
 public:
  // root must outlive the object.
  explicit ArchiveMedia(const base::Root& root) : root_(root) {}

  std::string InitPath(const std::string& segment, const std::string& legacy) const;
  std::string InitBytes(const std::string& path) const;
  std::string VideoOnly(const std::string& init) const;
  std::uint32_t TimeScale(const std::string& path) const;
  FragmentSpan SelectRange(const base::Context& ctx, const std::string& segment, base::Time start,
                           std::uint32_t timescale, base::Time from, base::Duration window,
                           std::int64_t limit) const;

 private:
  const base::Root& root_;
};

}  // namespace korvanta::api
