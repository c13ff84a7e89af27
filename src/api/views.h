// The derived views of a recorded segment (keyframe preview, its still
// image, exact frame, speed proxy), reached from the segment route.
#pragma once

#include <cstdint>
#include <string>

#include "base/files.h"
#include "base/time.h"
#include "store/segments.h"

namespace korvanta::api {

class Response;

struct DerivedView {
  std::int64_t segID = 0;
  const store::SegmentFile* seg = nullptr;
  const base::Root* root = nullptr;
  std::string initPath;
  std::uint32_t timescale = 0;
  base::Time from;
  base::Duration span{0};
  int previewStep = 0;  // 0: not a preview
  bool image = false;
  int proxySpeed = 0;   // 0: not a proxy
  bool frame = false;
  std::string quality;
};

// The reply to a failed speed proxy.
void writeArchiveProxyError(Response& w, const std::exception_ptr& err);

}  // namespace korvanta::api
