// The archive frame reader: a camera's recorded main-track segments as one
// time-ordered sequence of frames from a chosen moment on, across segment
// boundaries, gaps and catalogue windows.
//
// Owned by one task. Catalogue queries are awaited on the caller's loop;
// opening and reading segment files runs on the blocking pool, where the
// open file's next fragment is read while the one before it is handed out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "playback/fragment.h"
#include "store/segments.h"

namespace korvanta::store {
class DB;
}

namespace korvanta::playback {

inline const base::Sentinel ErrUnconfirmedSegment{"сегмент не подтверждён"};

// The catalogue window listed at a time and its row limit.
inline constexpr base::Duration kReaderWindow = std::chrono::minutes(30);
inline constexpr int kReaderRows = 500;
inline constexpr base::Duration kCatalogLimit = std::chrono::seconds(10);

class Reader {
 public:
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  // A reader sought to at; the seek's failure (ErrEOF when nothing is
  // recorded at or after at) is thrown.
  static awaitable<std::unique_ptr<Reader>> Open(base::Context ctx,
                                                 std::shared_ptr<store::DB> pool,
                                                 std::string cameraID, base::Time at);

  Reader(base::Context ctx, std::shared_ptr<store::DB> pool, std::string cameraID);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // The next frame is the last keyframe at or before at within the first
  // fragment that reaches at (its first frame when it has none); ErrEOF
  // when nothing is recorded at or after at.
  awaitable<void> Seek(base::Time at);
  // The next frame, never earlier than the end of the one before; ErrEOF
  // at the end of the archive, after which a later call looks again.
  awaitable<Frame> Next();
  // The next frame when Next would give it without waiting for a file or
  // the catalogue; nothing otherwise (Next then reads on).
  std::optional<Frame> TryNext();
  void Close();

 private:
  awaitable<void> listFrom(base::Time at);
  // A batch of frames, or nothing when the archive ends here for now.
  awaitable<std::optional<std::vector<Frame>>> nextSegmentFrames();
  awaitable<std::optional<base::Time>> nextStart(base::Time at);
  // Starts reading the open file's next fragment; TryNext takes it when
  // done, so frames crossing a fragment need no wait.
  void readAhead();
  // The read ahead, when done without an error, becomes the frames at hand.
  bool takeAhead();
  // Blocking: the row's segment opened for reading from seek.
  static FragmentReader openCatalogSegment(const base::Context& ctx, base::Time seek,
                                           const store::SegmentFile& row);

  base::Context ctx_;
  std::shared_ptr<store::DB> pool_;
  std::string cameraID_;
  std::vector<store::SegmentFile> segs_;
  std::size_t segIndex_ = 0;
  base::Time listedTo_;
  std::vector<Frame> frames_;
  std::size_t pos_ = 0;
  // Shared with a read ahead under way, which may outlive a seek or the
  // reader; only one read uses it at a time.
  std::shared_ptr<FragmentReader> fragment_;
  struct Ahead;
  std::shared_ptr<Ahead> ahead_;
  base::Time seekAt_;
  base::Time cursor_;
};

}  // namespace korvanta::playback
