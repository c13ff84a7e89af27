// The segment fragment reader over a file and its index, as the pool
// import, reconciliation and a damaged disk hand them over: reading every
// fragment, seeking through the index, and choosing a window's fragments.
//
// Input: a selector byte (segment start, timescale, seek, window), two
// bytes of index length, the index file, then the segment file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <fcntl.h>

#include "fuzz.h"
#include "base/ticks.h"
#include "playback/fragment.h"
#include "recorder/index.h"

using namespace korvanta;

namespace {

// An anonymous in-memory file; every open gets its own offset.
class MemFile {
 public:
  MemFile(const char* name, std::string_view bytes) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
    if (fd_ < 0) __builtin_trap();
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) __builtin_trap();
      done += static_cast<std::size_t>(n);
    }
  }
  ~MemFile() { ::close(fd_); }
  base::UniqueFd Open() const {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_);
    return base::UniqueFd(::open(path, O_RDONLY | O_CLOEXEC));
  }

 private:
  int fd_;
};

const base::Time kStarts[] = {
    base::Time(),
    base::Time::FromUTC(2026, 3, 1, 12),
    base::Time::FromUnixNano(INT64_MAX - 1'000'000'000),
    base::Time::FromUnixNano(INT64_MIN + 1),
};
const std::uint32_t kScales[] = {90000, 1, 0xffffffffu, 1000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t sel = data[0];
  const std::size_t index_size = std::min<std::size_t>((data[1] << 8) | data[2], size - 3);
  const std::string_view index(reinterpret_cast<const char*>(data) + 3, index_size);
  const std::string_view segment(reinterpret_cast<const char*>(data) + 3 + index_size,
                                 size - 3 - index_size);
  const MemFile seg_file("seg", segment), index_file("idx", index);
  const std::string path = "cam/main/seg.m4s";
  const std::string index_path = recorder::IndexPath(path);
  const playback::OpenFunc open = [&](const std::string& p) {
    if (p == path) return seg_file.Open();
    if (p == index_path) return index_file.Open();
    throw base::Error("no such file");
  };

  const base::Time start = kStarts[sel & 3];
  const std::uint32_t scale = kScales[(sel >> 2) & 3];
  const base::Time seek =
      (sel & 0x10) ? base::AddSaturated(start, std::chrono::seconds(3)) : base::Time();
  const base::Context ctx;

  fuzz::Refused([&] { recorder::ReadIndex(index); });
  fuzz::Refused([&] {
    playback::FragmentReader r = playback::OpenSegmentWith(ctx, open, path, start, scale, seek, 0);
    if (sel & 0x20) r.AudioScale = 48000;
    for (int i = 0; i < 256; ++i) {
      bool more = true;
      fuzz::Refused([&] {
        try {
          // As a player reads: from the page cache when it can (a small
          // bound sends most fragments back), else the plain read.
          std::optional<std::vector<playback::Frame>> got;
          if (sel & 0x80) got = r.NextCached(i % 2 == 0 ? 1024 : playback::kCachedFragmentBytes);
          if (!got) got = r.Next();
          for (const auto& f : *got) {
            playback::h264IDR(f.Payload);
          }
        } catch (...) {
          more = false;
          throw;
        }
      });
      if (!more) break;
    }
    r.Close();
  });
  fuzz::Refused([&] {
    const base::Duration window = (sel & 0x40) ? std::chrono::seconds(4) : base::Duration::max();
    playback::SelectRangeWith(ctx, open, path, start, scale, seek, window, 0);
  });
  return 0;
}
