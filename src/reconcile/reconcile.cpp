#include "reconcile/reconcile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/asio.h"
#include "base/eof.h"
#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "playback/fragment.h"
#include "playback/init.h"
#include "recorder/commit.h"
#include "recorder/files.h"
#include "recorder/segmenter.h"
#include "store/pool.h"
#include "store/pools.h"
#include "store/segments.h"
#include "volume/volume.h"

namespace korvanta::reconcile {
namespace {

using base::log::Level;
using boost::asio::awaitable;

inline const base::Sentinel ErrMarkerMismatch{"отметка фиксации не соответствует файлу"};
inline const base::Sentinel ErrContentMismatch{
    "содержимое не соответствует зафиксированной границе"};
inline const base::Sentinel ErrNoFrames{"нет кадров в сегменте"};

constexpr std::string_view kMain = "main";

// One segment file found on disk.
struct segFile {
  std::string rel;  // relative to the pool directory
  base::Time start;
  std::int64_t size = 0;
  base::Time mtime;
  bool active = false;
};

// The start time a segment file's name gives ("20240305T235959.250.m4s"),
// or nothing for any other name.
std::optional<base::Time> nameStart(std::string_view name) {
  constexpr std::string_view ext = ".m4s";
  if (name.size() != 19 + ext.size() || !name.ends_with(ext)) return std::nullopt;
  const auto num = [&](std::size_t at, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (name[i] < '0' || name[i] > '9') return -1;
      v = v * 10 + (name[i] - '0');
    }
    return v;
  };
  if (name[8] != 'T' || name[15] != '.') return std::nullopt;
  const int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2),
            s = num(13, 2), ms = num(16, 3);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      s < 0 || s > 59 || ms < 0) {
    return std::nullopt;
  }
  const base::Time t = base::Time::FromUTC(y, mo, d, h, mi, s, ms * 1'000'000);
  const base::Civil c = t.UTC();
  if (c.year != y || c.month != mo || c.day != d) return std::nullopt;  // 31 February
  return t;
}

base::Time mtimeOf(const struct stat& st) {
  return base::Time::FromUnixNano(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                  st.st_mtim.tv_nsec);
}

// The segment files of a camera below its "main" directory, in name order,
// regular files only; directories are entered, links never followed. Only
// names are read here: sizes and times are read for the files that need them.
std::vector<segFile> listSegments(const base::Context& ctx, const base::Root& root,
                                  const std::string& camera) {
  std::vector<segFile> out;
  const std::string main = camera + "/" + std::string(kMain);
  std::vector<base::DirEntry> top;
  try {
    top = root.ListDir(main);
  } catch (const std::exception& e) {
    if (base::ErrnoOf(e) == ENOENT) return out;
    throw;
  }
  const auto walk = [&](auto&& self, const std::string& dir,
                        const std::vector<base::DirEntry>& entries) -> void {
    for (const auto& e : entries) {
      ctx.Check();
      const std::string rel = dir + "/" + e.name;
      if (e.IsDir()) {
        self(self, rel, root.ListDir(rel));
      } else if (e.IsRegular()) {
        if (auto start = nameStart(e.name)) {
          segFile f;
          f.rel = rel;
          f.start = *start;
          out.push_back(std::move(f));
        }
      }
    }
  };
  walk(walk, main, top);
  return out;
}

// Frames read from the start of a file.
struct scan {
  std::int64_t frames = 0, keyframes = 0;
  base::Duration span{0};   // from the start to the end of the last frame
  std::int64_t bytes = 0;   // end of the last whole fragment
  std::exception_ptr torn;  // the reader's failure after the whole fragments
};

// Reads the fragments of rel from its start up to limit (0: the whole
// file). The context's end is thrown; any other reader failure ends the
// scan and is kept in torn. A file without frames gives ErrNoFrames, or
// the failure that came first.
scan scanPrefix(const base::Context& ctx, const playback::OpenFunc& open, const std::string& rel,
                base::Time start, std::uint32_t scale, std::int64_t limit) {
  scan s;
  playback::FragmentReader r =
      playback::OpenSegmentWith(ctx, open, rel, start, scale, base::Time(), limit);
  for (;;) {
    std::vector<playback::Frame> frames;
    try {
      frames = r.Next();
    } catch (const std::exception& e) {
      ctx.Check();
      if (!base::is(e, base::ErrEOF)) s.torn = std::current_exception();
      break;
    }
    for (const auto& f : frames) {
      ++s.frames;
      if (f.Keyframe) ++s.keyframes;
      s.span = f.At + f.Duration - start;
    }
    s.bytes = r.Offset();
  }
  try {
    r.Close();
  } catch (...) {
  }
  if (s.frames == 0) {
    if (s.torn) std::rethrow_exception(s.torn);
    throw base::Error(ErrNoFrames);
  }
  return s;
}

// The commit marker beside rel, read as the recorder's ReadCommit does
// but through the confined tree.
recorder::Segment readMarker(const base::Root& root, const std::string& rel) {
  const std::string path = recorder::CommitPath(rel);
  base::UniqueFd fd = root.OpenFile(path, O_RDONLY);
  return recorder::DecodeCommit(base::ReadUpTo(fd.Get(), recorder::kMaxCommitBytes, path));
}

std::int64_t roundSeconds(base::Duration d) {
  return static_cast<std::int64_t>(std::llround(std::chrono::duration<double>(d).count()));
}

// What the disk side decided for one file; the catalogue side acts on it.
struct plan {
  enum Kind { kNothing, kDefer, kPublish, kInsert } kind = kNothing;
  store::SegmentRecord row;
  bool had_row = false;
  bool corrupted = false;            // catalogued up to its whole fragments
  std::string warn;                  // logged with файл and err (kDefer, corrupted)
  std::exception_ptr err;
  base::UniqueFd fd;
  std::optional<base::FileLock> lock;  // on fd, held until the row is written
};

class poolPass {
 public:
  poolPass(base::Context ctx, std::shared_ptr<store::DB> db, const Logger& log, Result& res)
      : ctx_(std::move(ctx)), db_(std::move(db)), log_(log), res_(res) {}

  awaitable<void> pool(std::string pool_dir) {
    const std::string volume_id = co_await store::PoolVolumeID(ctx_, *db_, pool_dir);
    auto open = [&] { return volume::Open(pool_dir, volume_id); };
    root_ = co_await base::RunBlocking(open);
    dir_ = pool_dir;
    auto list = [&] { return root_.ListDir("."); };
    std::vector<base::DirEntry> entries;
    try {
      entries = co_await base::RunBlocking(list);
    } catch (...) {
      throw base::errorf("каталог архива недоступен: %w", std::current_exception());
    }
    if (entries.empty()) co_return;
    try {
      pool_id_ = co_await store::PoolIDByPath(ctx_, *db_, pool_dir);
    } catch (...) {
      throw base::errorf("пул хранения %s не найден в базе: %w", pool_dir,
                         std::current_exception());
    }
    const std::set<std::string> cameras = co_await store::CameraIDs(ctx_, *db_);
    for (const auto& e : entries) {
      if (!e.IsDir()) continue;
      if (cameras.contains(e.name)) {
        ctx_.Check();
        try {
          co_await camera(e.name);
        } catch (...) {
          ctx_.Check();
          warn("сверка камеры не удалась", {{"камера", e.name}, {"err", std::current_exception()}});
        }
        ++res_.CamerasChecked;
        continue;
      }
      auto looks = [&] { return looksLikeCamera(e.name); };
      if (co_await base::RunBlocking(looks)) {
        ++res_.Foreign;
        warn("в месте хранения есть архив камеры, которой нет в системе",
             {{"каталог", e.name}, {"путь", dir_}});
      }
    }
  }

 private:
  void warn(std::string_view msg, std::initializer_list<base::log::Field> f) {
    log_(Level::Warn, msg, f);
  }
  void info(std::string_view msg, std::initializer_list<base::log::Field> f) {
    log_(Level::Info, msg, f);
  }

  bool looksLikeCamera(const std::string& name) const {
    try {
      return S_ISDIR(root_.Lstat(name + "/" + std::string(kMain)).st_mode);
    } catch (const std::exception&) {
      return false;
    }
  }

  awaitable<void> camera(std::string cam) {
    auto list = [&] { return listSegments(ctx_, root_, cam); };
    std::vector<segFile> files = co_await base::RunBlocking(list);
    res_.FilesFound += static_cast<std::int64_t>(files.size());
    const std::map<std::string, base::Time> rows =
        co_await store::SegmentIndex(ctx_, *db_, cam, pool_id_);
    const std::set<std::string> active = co_await store::ActiveSegmentPaths(ctx_, *db_, cam, pool_id_);
    if (files.empty()) {
      if (!rows.empty()) {
        ++res_.SkippedCameras;
        warn("у камеры нет файлов архива, но есть записи в базе — сверка пропущена",
             {{"камера", cam}, {"записей", static_cast<std::int64_t>(rows.size())}});
      }
      co_return;
    }
    // The newest file may still be being written.
    std::size_t newest = 0;
    for (std::size_t i = 1; i < files.size(); ++i) {
      if (files[i].start > files[newest].start) newest = i;
    }
    std::unordered_set<std::string> seen;
    seen.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      segFile& f = files[i];
      seen.insert(f.rel);
      const bool has_row = rows.contains(f.rel);
      const bool row_active = has_row && active.contains(f.rel);
      if (has_row && !row_active) continue;
      ctx_.Check();
      auto decide = [&] {
        try {
          return examine(cam, f, i == newest, has_row);
        } catch (...) {
          ctx_.Check();
          plan d;
          d.kind = plan::kDefer;
          d.warn = "восстановление сегмента отложено";
          d.err = std::current_exception();
          return d;
        }
      };
      plan p = co_await base::RunBlocking(decide);
      co_await act(cam, f, p);
    }
    co_await forget(cam, rows, seen);
  }

  // The disk side of one file without a closed row.
  plan examine(const std::string& cam, segFile& f, bool newest, bool has_row) {
    plan p;
    p.had_row = has_row;
    const struct stat st = root_.Lstat(f.rel);
    f.size = static_cast<std::int64_t>(st.st_size);
    f.mtime = mtimeOf(st);
    f.active = newest && base::Time::Now() - f.mtime < kActiveWindow;

    const std::string marker = recorder::CommitPath(f.rel);
    bool have_marker = true;
    try {
      root_.Lstat(marker);
    } catch (const std::exception& e) {
      if (base::ErrnoOf(e) != ENOENT) {
        p.kind = plan::kDefer;  // cannot tell whether there is one
        return p;
      }
      have_marker = false;
    }
    if (have_marker) return committed(cam, f, std::move(p));
    if (f.active || has_row) return p;  // being written: its recorder reports it
    return byReading(cam, f, std::move(p), nullptr);
  }

  // Opens the file and takes the recorder's lock; false when a recorder holds it.
  bool lock(const segFile& f, plan& p) {
    p.fd = root_.OpenFile(f.rel, O_RDONLY);
    p.lock = base::FileLock::TryLock(p.fd.Get(), f.rel);
    return p.lock.has_value();
  }

  std::uint32_t timeScale(const std::string& cam, const segFile& f) {
    const playback::OpenFunc open = playback::RootOpen(root_);
    const std::string shared = cam + "/" + std::string(kMain) + "/init.mp4";
    return playback::TimeScaleWith(open, playback::SegmentInitPathWith(open, f.rel, shared));
  }

  plan committed(const std::string& cam, const segFile& f, plan p) {
    std::exception_ptr marker_err;
    try {
      const recorder::Segment m = readMarker(root_, f.rel);
      if (m.Path != f.rel || m.Start.Truncate(std::chrono::milliseconds(1)) != f.start ||
          f.size < m.Bytes) {
        throw base::Error(ErrMarkerMismatch);
      }
      const bool writing = !lock(f, p);
      std::uint32_t scale = 0;
      try {
        scale = timeScale(cam, f);
      } catch (...) {
        p.kind = plan::kDefer;
        p.warn = "не восстановлена граница записи";
        p.err = std::current_exception();
        return p;
      }
      std::optional<scan> s;
      try {
        s = scanPrefix(ctx_, playback::RootOpen(root_), f.rel, m.Start, scale, m.Bytes);
        if (s->torn) std::rethrow_exception(s->torn);
      } catch (...) {
        ctx_.Check();
        throw base::Error(ErrContentMismatch);
      }
      if (s->frames != m.Frames || s->keyframes != m.Keyframes ||
          std::chrono::abs(s->span - (m.End - m.Start)) > std::chrono::milliseconds(1)) {
        throw base::Error(ErrContentMismatch);
      }
      p.kind = plan::kPublish;
      p.row.Active = writing;
      p.row.CameraID = cam;
      p.row.PoolID = pool_id_;
      p.row.Role = std::string(kMain);
      p.row.Start = m.Start;
      p.row.End = m.End;
      p.row.Path = f.rel;
      p.row.Bytes = m.Bytes;
      p.row.Frames = static_cast<int>(s->frames);
      p.row.Keyframes = static_cast<int>(s->keyframes);
      for (const auto& a : m.Audio) p.row.Audio.emplace_back(a[0], a[1]);
      return p;
    } catch (...) {
      ctx_.Check();
      marker_err = std::current_exception();
    }
    // A marker that cannot be read or contradicts its file would hide the
    // file from the catalogue for good: without a row and without a writer
    // the file is read instead.
    if (!p.had_row && !p.fd) {
      try {
        if (!lock(f, p)) {
          p.kind = plan::kDefer;
          p.warn = "не восстановлена граница записи";
          p.err = marker_err;
          return p;
        }
      } catch (...) {
        marker_err = std::current_exception();
      }
    }
    if (p.had_row || !p.lock) {
      plan d;
      d.kind = plan::kDefer;
      d.warn = "не восстановлена граница записи";
      d.err = marker_err;
      return d;
    }
    return byReading(cam, f, std::move(p), marker_err);
  }

  // A closed file without a usable marker and without a row: its frames
  // are read. marker_err is the marker's failure, if it had one.
  plan byReading(const std::string& cam, const segFile& f, plan p, std::exception_ptr marker_err) {
    if (!p.lock && !lock(f, p)) return plan{};  // a recorder still writes it
    std::uint32_t scale = 0;
    try {
      scale = timeScale(cam, f);
    } catch (...) {
      plan d;
      d.kind = plan::kDefer;
      d.warn = "описание сегмента недоступно, восстановление отложено";
      d.err = std::current_exception();
      return d;
    }
    scan s;
    try {
      s = scanPrefix(ctx_, playback::RootOpen(root_), f.rel, f.start, scale, 0);
    } catch (...) {
      ctx_.Check();
      plan d;
      d.kind = plan::kDefer;
      d.warn = "восстановление сегмента отложено";
      d.err = std::current_exception();
      return d;
    }
    p.kind = plan::kInsert;
    p.row.CameraID = cam;
    p.row.PoolID = pool_id_;
    p.row.Role = std::string(kMain);
    p.row.Start = f.start;
    p.row.End = f.start + s.span;
    p.row.Path = f.rel;
    p.row.Bytes = s.torn ? s.bytes : f.size;
    p.row.Frames = static_cast<int>(s.frames);
    p.row.Keyframes = static_cast<int>(s.keyframes);
    if (marker_err) {
      p.corrupted = true;
      p.warn = "отметка фиксации испорчена, сегмент внесён по целым фрагментам";
      p.err = marker_err;
    } else if (s.torn) {
      p.corrupted = true;
      p.warn = "сегмент оборван, в базу внесены целые фрагменты";
      p.err = s.torn;
    }
    return p;
  }

  // The catalogue side of one file.
  awaitable<void> act(const std::string& cam, const segFile& f, plan& p) {
    switch (p.kind) {
      case plan::kNothing:
        co_return;
      case plan::kDefer:
        ++res_.Deferred;
        if (!p.warn.empty()) warn(p.warn, {{"файл", f.rel}, {"err", p.err}});
        co_return;
      case plan::kPublish: {
        try {
          co_await store::PublishSegment(ctx_, *db_, p.row);
        } catch (...) {
          ctx_.Check();
          ++res_.Deferred;
          warn("не восстановлена граница записи", {{"файл", f.rel}, {"err", std::current_exception()}});
          co_return;
        }
        if (!p.had_row) ++res_.Recovered;
        co_return;
      }
      case plan::kInsert: {
        bool inserted = false;
        try {
          inserted = co_await store::InsertSegment(ctx_, *db_, p.row);
        } catch (...) {
          ctx_.Check();
          ++res_.Deferred;
          warn("восстановление сегмента отложено", {{"файл", f.rel}, {"err", std::current_exception()}});
          co_return;
        }
        if (!inserted) {
          ++res_.AlreadyPresent;
          co_return;
        }
        if (p.corrupted) {
          ++res_.Corrupted;
          warn(p.warn, {{"файл", f.rel}, {"err", p.err}});
          co_return;
        }
        ++res_.Recovered;
        info("сегмент восстановлен в базе", {{"камера", cam},
                                             {"файл", f.rel},
                                             {"кадров", static_cast<std::int64_t>(p.row.Frames)},
                                             {"длительность", roundSeconds(p.row.End - p.row.Start)}});
        co_return;
      }
    }
  }

  // Rows whose file was not listed: deleted only when the confined tree
  // says the name does not exist.
  awaitable<void> forget(const std::string& cam, const std::map<std::string, base::Time>& rows,
                         const std::unordered_set<std::string>& seen) {
    std::vector<std::pair<std::string, base::Time>> unseen;
    for (const auto& [path, start] : rows) {
      if (!seen.contains(path)) unseen.emplace_back(path, start);
    }
    if (unseen.empty()) co_return;
    auto check = [&] {
      std::vector<std::pair<std::string, base::Time>> gone;
      for (const auto& row : unseen) {
        ctx_.Check();
        try {
          root_.Lstat(row.first);
        } catch (const std::exception& e) {
          // Only "does not exist": a walk or permission failure, or a name
          // that would lead out of the pool, keeps the row.
          const auto* os = dynamic_cast<const base::OSError*>(&e);
          if (os && os->Errno() == ENOENT) gone.push_back(row);
        }
      }
      return gone;
    };
    const auto gone = co_await base::RunBlocking(check);
    for (const auto& [path, start] : gone) {
      try {
        co_await store::DeleteSegmentRow(ctx_, *db_, cam, path, start);
      } catch (...) {
        ctx_.Check();
        warn("запись без файла не убрана", {{"файл", path}, {"err", std::current_exception()}});
        continue;
      }
      ++res_.Forgotten;
      info("запись без файла убрана из базы", {{"камера", cam}, {"файл", path}});
    }
  }

  base::Context ctx_;
  std::shared_ptr<store::DB> db_;
  const Logger& log_;
  Result& res_;
  base::Root root_;
  std::string dir_;
  std::string pool_id_;
};

Logger orDefault(Logger log) {
  if (log) return log;
  return [](Level level, std::string_view msg, std::initializer_list<base::log::Field> f) {
    if (level == Level::Debug && !base::log::DebugEnabled()) return;
    base::log::Write(level, msg, f);
  };
}

}  // namespace

bool Result::empty() const {
  return Recovered == 0 && Forgotten == 0 && Corrupted == 0 && Deferred == 0 && Foreign == 0;
}

Result& Result::operator+=(const Result& o) {
  CamerasChecked += o.CamerasChecked;
  FilesFound += o.FilesFound;
  Recovered += o.Recovered;
  Forgotten += o.Forgotten;
  SkippedCameras += o.SkippedCameras;
  Corrupted += o.Corrupted;
  Deferred += o.Deferred;
  Foreign += o.Foreign;
  AlreadyPresent += o.AlreadyPresent;
  return *this;
}

awaitable<Result> Run(base::Context ctx, std::shared_ptr<store::DB> db, std::string pool_dir,
                      Logger log, Result* sofar) {
  log = orDefault(std::move(log));
  Result res;
  std::exception_ptr err;
  try {
    poolPass pass(ctx, db, log, res);
    co_await pass.pool(pool_dir);
  } catch (...) {
    err = std::current_exception();
  }
  if (sofar) *sofar = res;
  if (err) std::rethrow_exception(err);
  co_return res;
}

awaitable<Result> AdoptPool(base::Context ctx, std::shared_ptr<store::DB> db, std::string pool_dir,
                            Logger log) {
  log = orDefault(std::move(log));
  const base::Context budget = ctx.WithTimeout(kAdoptBudget);
  Result r;
  try {
    r = co_await Run(budget, db, pool_dir, log);
  } catch (...) {
    log(Level::Warn, "внесение найденного архива не выполнено",
        {{"путь", pool_dir}, {"err", std::current_exception()}});
    throw;
  }
  log(Level::Info, "место хранения проверено на готовый архив",
      {{"путь", pool_dir},
       {"камер", r.CamerasChecked},
       {"файлов", r.FilesFound},
       {"внесено", r.Recovered},
       {"уже_числились", r.AlreadyPresent},
       {"чужих_каталогов", r.Foreign}});
  co_return r;
}

awaitable<Result> Pass(base::Context ctx, std::shared_ptr<store::DB> db, const Logger& given) {
  const Logger log = orDefault(given);
  Result total;
  std::vector<store::Pool> pools;
  try {
    pools = co_await store::ListPools(ctx, *db);
  } catch (...) {
    ctx.Check();
    log(Level::Warn, "сверка архива не выполнена", {{"err", std::current_exception()}});
    co_return total;
  }
  for (const store::Pool& p : pools) {
    ctx.Check();
    try {
      total += co_await Run(ctx, db, p.Path, log);
    } catch (...) {
      ctx.Check();
      log(Level::Warn, "сверка места хранения не выполнена",
          {{"место", p.Name}, {"путь", p.Path}, {"err", std::current_exception()}});
    }
  }
  if (!total.empty()) {
    log(Level::Warn, "сверка архива нашла расхождения",
        {{"восстановлено", total.Recovered},
         {"забыто", total.Forgotten},
         {"испорчено", total.Corrupted},
         {"отложено", total.Deferred},
         {"пропущено камер", total.SkippedCameras},
         {"чужих каталогов", total.Foreign}});
  } else {
    log(Level::Debug, "сверка архива: расхождений нет",
        {{"камер", total.CamerasChecked}, {"файлов", total.FilesFound}});
  }
  co_return total;
}

awaitable<void> Loop(base::Context ctx, std::shared_ptr<store::DB> db, base::Duration interval,
                     Logger log) {
  if (interval <= base::Duration::zero()) interval = std::chrono::hours(1);
  log = orDefault(std::move(log));
  auto next = base::MonoClock::now() + interval;
  while (!ctx.Done()) {
    try {
      co_await Pass(ctx, db, log);
    } catch (...) {
      if (ctx.Done()) co_return;
      log(Level::Warn, "сверка архива не выполнена", {{"err", std::current_exception()}});
    }
    const auto now = base::MonoClock::now();
    if (now < next) {
      bool ended = false;
      try {
        co_await base::Sleep(ctx, next - now);
      } catch (const std::exception&) {
        ended = true;
      }
      if (ended) co_return;
    }
    const auto woke = base::MonoClock::now();
    if (next <= woke) next += ((woke - next) / interval + 1) * interval;
  }
}

}  // namespace korvanta::reconcile
