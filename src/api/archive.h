// Helpers of the archive endpoints: the "from"/"to" query pair, the
// containment test of a path in a pool root, the write deadline bound to a
// request's context, and range-aware serving of a file's first bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "base/context.h"
#include "base/time.h"

namespace korvanta::api {

// The span a request asks for, with the offsets its times were given in
// (0 for a defaulted time), so replies echo them as sent.
struct TimeRange {
  base::Time From;
  base::Time To;
  int FromOffset = 0;
  int ToOffset = 0;
};

// "from" and "to" as RFC 3339; each that is absent, empty or unparsable
// defaults to now minus one hour and now. No order is enforced.
TimeRange parseRange(const Request& r);

// The canonical text of a camera id; nullopt when it is no UUID (then it
// names no camera and nothing is recorded for it).
std::optional<std::string> cameraKey(std::string_view id);

// Whether path lies strictly below root, both made absolute against the
// working directory and cleaned; the root itself is not within itself.
bool within(std::string_view root, std::string_view path);

// The release of archiveWriteDeadline: after it (or the object's end) the
// context's end no longer touches the reply, and an action already begun
// has finished.
class WriteDeadlineRelease {
 public:
  WriteDeadlineRelease() = default;
  explicit WriteDeadlineRelease(base::Registration reg) : reg_(std::move(reg)) {}
  WriteDeadlineRelease(WriteDeadlineRelease&&) noexcept = default;
  WriteDeadlineRelease& operator=(WriteDeadlineRelease&&) noexcept = default;
  ~WriteDeadlineRelease() { (*this)(); }
  void operator()() { reg_.Reset(); }

 private:
  base::Registration reg_;
};

// A handler's working context, cancelled when the object goes. Declared
// before the release of archiveWriteDeadline, so that the release comes
// first: a reply still buffered when the handler returns must not meet a
// deadline of "now".
struct ScopedContext {
  base::Context ctx;
  ~ScopedContext() { ctx.Cancel(); }
};

// Bounds the reply's writes by ctx's deadline, and moves the bound to the
// instant ctx ends (cancelled, expired, session ended), so that no write of
// the reply can block after that.
[[nodiscard]] WriteDeadlineRelease archiveWriteDeadline(Response& w, const base::Context& ctx);

// One satisfiable byte range.
struct ByteRange {
  std::int64_t Start = 0;
  std::int64_t Length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// What a "Range" header asks of a body of size bytes.
struct RangeRequest {
  enum Kind {
    Whole,          // no bytes range: the whole body
    Partial,        // Ranges, in the order asked
    Malformed,      // a bytes range that does not parse or is inverted
    Unsatisfiable,  // every range starts at or past the end
  };
  Kind kind = Whole;
  std::vector<ByteRange> Ranges;
};
RangeRequest ParseByteRanges(std::string_view header, std::int64_t size);

// An HTTP date in any of its three forms; false when it is none.
bool ParseHTTPDate(std::string_view text, base::Time* out);

// Serves the first size bytes of the open file fd as the reply: the
// conditional headers by modification time (304, 412), "If-Range" by
// date, "Range" (206, multipart/byteranges for several, 416 with
// "Content-Range: bytes */size"), "Accept-Ranges", "Last-Modified" and
// "Content-Length". The reply's Content-Type is kept (and given to each
// part of a multipart reply). A failed send throws.
awaitable<void> serveFileRanges(Request& r, Response& w, int fd, std::int64_t size,
                                base::Time modtime);

}  // namespace korvanta::api
