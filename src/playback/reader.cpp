#include "playback/reader.h"

#include <exception>
#include <optional>

#include "base/asio.h"
#include "base/files.h"
#include "playback/init.h"
#include "playback/open.h"
#include "store/pool.h"
#include "volume/volume.h"

namespace korvanta::playback {

namespace {

// A child context for one catalogue query, ended when the query is done.
struct QueryContext {
  base::Context ctx;
  explicit QueryContext(const base::Context& parent) : ctx(parent.WithTimeout(kCatalogLimit)) {}
  ~QueryContext() { ctx.Cancel(); }
};

}  // namespace

// A fragment read ahead: at once from the page cache, or by a job on the
// blocking pool that holds it, and the file, until it ends; ready tells the
// reader's task without waking its loop.
struct Reader::Ahead {
  std::shared_ptr<FragmentReader> fragment;
  std::atomic<bool> ready{false};
  base::Signal done;
  std::vector<Frame> frames;
  std::exception_ptr err;
};

Reader::Reader(base::Context ctx, std::shared_ptr<store::DB> pool, std::string cameraID)
    : ctx_(std::move(ctx)), pool_(std::move(pool)), cameraID_(std::move(cameraID)) {}

Reader::~Reader() = default;

auto Reader::Open(base::Context ctx, std::shared_ptr<store::DB> pool, std::string cameraID,
                  base::Time at) -> awaitable<std::unique_ptr<Reader>> {
  auto r = std::make_unique<Reader>(std::move(ctx), std::move(pool), std::move(cameraID));
  co_await r->Seek(at);
  co_return r;
}

void Reader::Close() {
  fragment_.reset();
  ahead_.reset();
  frames_.clear();
  pos_ = 0;
  segs_.clear();
  segIndex_ = 0;
}

auto Reader::listFrom(base::Time at) -> awaitable<void> {
  QueryContext q(ctx_);
  std::vector<store::SegmentFile> rows =
      co_await store::PlaybackSegments(q.ctx, *pool_, cameraID_, at, at + kReaderWindow, kReaderRows);
  const base::Time end = at + kReaderWindow;
  segs_ = std::move(rows);
  segIndex_ = 0;
  listedTo_ = end;
  // A cut window goes on where its rows end.
  if (static_cast<int>(segs_.size()) == kReaderRows && segs_.back().End.Before(end)) {
    listedTo_ = segs_.back().End;
  }
}

auto Reader::nextStart(base::Time at) -> awaitable<std::optional<base::Time>> {
  QueryContext q(ctx_);
  std::optional<base::Time> next = co_await store::NextSegmentStart(q.ctx, *pool_, cameraID_, at);
  co_return next;
}

FragmentReader Reader::openCatalogSegment(const base::Context& ctx, base::Time seek,
                                          const store::SegmentFile& row) {
  if (row.Bytes <= 0) throw base::Error(ErrUnconfirmedSegment);
  base::Root root = volume::Open(row.PoolPath, row.VolumeID);
  const OpenFunc open = RootOpen(root);
  const std::string shared = row.CameraID + "/" + row.Role + "/init.mp4";
  const std::string init = SegmentInitPathWith(open, row.Path, shared);
  const std::uint32_t scale = TimeScaleWith(open, init);
  return OpenSegmentWith(ctx, open, row.Path, row.Start, scale, seek, row.Bytes);
}

auto Reader::nextSegmentFrames() -> awaitable<std::optional<std::vector<Frame>>> {
  bool listed = false;
  // Once per call the listing may leap to the next recording's start: a
  // cursor just before a segment's end lists that segment again and again,
  // however far away the next recording lies.
  bool leapt = false;
  for (;;) {
    ctx_.Check();
    if (fragment_) {
      if (!ahead_) readAhead();
      // A cancelled wait leaves the read in ahead_: the file is never read
      // by two jobs at once.
      while (!ahead_->ready.load(std::memory_order_acquire)) co_await ahead_->done.Wait(ctx_);
      const std::shared_ptr<Ahead> a = std::move(ahead_);
      if (a->err) {
        fragment_.reset();
        if (!base::is(a->err, base::ErrEOF)) std::rethrow_exception(a->err);
        continue;
      }
      std::vector<Frame> got = std::move(a->frames);
      readAhead();
      std::size_t drop = 0;
      if (!cursor_.IsZero()) {
        while (drop < got.size() && got[drop].At.Before(cursor_)) ++drop;
      }
      if (drop < got.size()) {
        got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(drop));
        co_return got;
      }
      continue;
    }
    if (segIndex_ >= segs_.size()) {
      if (!listed) {
        listed = true;
        const base::Time from = cursor_.IsZero() ? listedTo_ : cursor_;
        co_await listFrom(from);
        if (segs_.empty()) {
          leapt = true;
          std::optional<base::Time> next = co_await nextStart(from);
          if (!next) co_return std::nullopt;
          co_await listFrom(*next);
          if (segs_.empty()) co_return std::nullopt;
        }
      } else if (!leapt) {
        leapt = true;
        std::optional<base::Time> next = co_await nextStart(listedTo_);
        if (!next) co_return std::nullopt;
        co_await listFrom(*next);
        if (segs_.empty()) co_return std::nullopt;
      } else {
        co_return std::nullopt;
      }
    }
    const store::SegmentFile row = segs_[segIndex_++];
    const base::Time seek = cursor_.IsZero() ? seekAt_ : cursor_;
    auto job = [ctx = ctx_, seek, row] { return openCatalogSegment(ctx, seek, row); };
    fragment_ = std::make_shared<FragmentReader>(co_await base::RunBlocking(job));
  }
}

void Reader::readAhead() {
  auto a = std::make_shared<Ahead>();
  ahead_ = a;
  // A fragment the page cache holds (the recorder wrote it moments ago, or
  // it was played before) is read here: a job on the blocking pool would
  // cost a thread's wake-up for a copy of a few hundred kilobytes.
  try {
    if (std::optional<std::vector<Frame>> got = fragment_->NextCached()) {
      a->frames = std::move(*got);
      a->ready.store(true, std::memory_order_relaxed);
      return;
    }
  } catch (...) {
    a->err = std::current_exception();
    a->ready.store(true, std::memory_order_relaxed);
    return;
  }
  a->fragment = fragment_;
  base::PostBlocking([a] {
    try {
      a->frames = a->fragment->Next();
    } catch (...) {
      a->err = std::current_exception();
    }
    a->fragment.reset();
    a->ready.store(true, std::memory_order_release);
    a->done.Notify();
  });
}

bool Reader::takeAhead() {
  if (!ahead_ || !ahead_->ready.load(std::memory_order_acquire) || ahead_->err) return false;
  frames_ = std::move(ahead_->frames);
  pos_ = 0;
  readAhead();
  return true;
}

auto Reader::Seek(base::Time at) -> awaitable<void> {
  fragment_.reset();
  ahead_.reset();
  seekAt_ = at;
  cursor_ = base::Time();
  frames_.clear();
  pos_ = 0;
  segs_.clear();
  segIndex_ = 0;
  co_await listFrom(at);
  std::vector<Frame> batch;
  std::size_t start = 0;
  for (;;) {
    std::optional<std::vector<Frame>> got = co_await nextSegmentFrames();
    if (!got) throw base::Error(base::ErrEOF);
    start = 0;
    for (std::size_t i = 0; i < got->size(); ++i) {
      if ((*got)[i].Keyframe && !(*got)[i].At.After(at)) start = i;
    }
    batch = std::move(*got);
    if (!batch.back().At.Before(at)) break;
  }
  frames_ = std::move(batch);
  pos_ = start;
}

std::optional<Frame> Reader::TryNext() {
  do {
    while (pos_ < frames_.size()) {
      Frame& f = frames_[pos_++];
      if (cursor_.IsZero() || !f.At.Before(cursor_)) {
        cursor_ = f.At + f.Duration;
        return std::move(f);
      }
    }
  } while (takeAhead());
  return std::nullopt;
}

auto Reader::Next() -> awaitable<Frame> {
  for (;;) {
    if (std::optional<Frame> f = TryNext()) co_return std::move(*f);
    std::optional<std::vector<Frame>> got = co_await nextSegmentFrames();
    if (!got) throw base::Error(base::ErrEOF);
    frames_ = std::move(*got);
    pos_ = 0;
  }
}

}  // namespace korvanta::playback
