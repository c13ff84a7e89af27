#include "recorder/index.h"

#include "base/eof.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "base/error.h"
#include "base/format.h"

namespace korvanta::recorder {
namespace {

constexpr std::uint16_t kIndexVersion = 1;
// Room reserved in advance, whatever the header claims.
constexpr std::size_t kReserveEntries = 4096;

void putU16(std::string& out, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void putU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint64_t getLE(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::uint32_t durationField(base::Duration d) {
  const std::int64_t us = d.count() / 1000;
  if (us <= 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(us, std::numeric_limits<std::uint32_t>::max()));
}

// Microseconds to an instant; values beyond the instant's range saturate.
base::Time fromMicro(std::int64_t us) {
  std::int64_t ns;
  if (__builtin_mul_overflow(us, std::int64_t{1000}, &ns)) {
    ns = us < 0 ? std::numeric_limits<std::int64_t>::min()
                : std::numeric_limits<std::int64_t>::max();
  }
  return base::Time::FromUnixNano(ns);
}

// Reads from src in large chunks and hands out fixed-size records.
class Buffered {
 public:
  explicit Buffered(const ByteSource& src) : src_(src) {}

  // Fills n bytes at out; answers how many were available before the end.
  std::size_t Full(char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (pos_ == len_) {
        if (eof_) break;
        len_ = src_(buf_, sizeof buf_);
        pos_ = 0;
        if (len_ == 0) {
          eof_ = true;
          break;
        }
      }
      const std::size_t k = std::min(n - got, len_ - pos_);
      std::memcpy(out + got, buf_ + pos_, k);
      got += k;
      pos_ += k;
    }
    return got;
  }

 private:
  const ByteSource& src_;
  char buf_[64 * 1024];
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

}  // namespace

std::string IndexPath(std::string_view segment_path) {
  std::string p(segment_path);
  for (std::size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') {
      p.resize(i - 1);
      break;
    }
  }
  return p + ".vidx";
}

std::string EncodeIndex(const std::vector<IndexEntry>& entries) {
  std::string out;
  out.reserve(kIndexHeaderSize + kIndexEntrySize * entries.size());
  out += kIndexMagic;
  putU16(out, kIndexVersion);
  putU16(out, 0);
  putU32(out, static_cast<std::uint32_t>(entries.size()));
  putU32(out, 0);
  for (const auto& e : entries) {
    putU64(out, static_cast<std::uint64_t>(e.PTS.UnixMicro()));
    putU64(out, e.Offset);
    putU32(out, e.Size);
    putU32(out, durationField(e.Duration));
  }
  return out;
}

void WriteIndex(int fd, const std::vector<IndexEntry>& entries, std::string_view shown_path) {
  base::WriteAll(fd, EncodeIndex(entries), shown_path);
}

std::vector<IndexEntry> ReadIndex(const ByteSource& src) {
  auto in = std::make_unique<Buffered>(src);
  char h[kIndexHeaderSize];
  std::size_t got;
  try {
    got = in->Full(h, sizeof h);
  } catch (...) {
    throw base::errorf("чтение заголовка индекса: %w", std::current_exception());
  }
  if (got < sizeof h) {
    base::Error cause(got == 0 ? base::ErrEOF : base::ErrUnexpectedEOF);
    throw base::errorf("чтение заголовка индекса: %w", cause);
  }
  if (std::string_view(h, 4) != kIndexMagic) {
    throw base::errorf("не файл индекса: подпись %q", std::string_view(h, 4));
  }
  const auto version = static_cast<unsigned>(getLE(h + 4, 2));
  if (version != kIndexVersion) throw base::errorf("неподдерживаемая версия индекса %d", version);
  const auto count = static_cast<std::uint32_t>(getLE(h + 8, 4));
  if (count > kMaxIndexEntries) throw base::errorf("слишком большой индекс: %d", count);

  std::vector<IndexEntry> entries;
  entries.reserve(std::min<std::size_t>(count, kReserveEntries));
  char r[kIndexEntrySize];
  while (in->Full(r, sizeof r) == sizeof r) {
    if (entries.size() == kMaxIndexEntries) throw base::Error("индекс превышает предел записей");
    IndexEntry e;
    e.PTS = fromMicro(static_cast<std::int64_t>(getLE(r, 8)));
    e.Offset = getLE(r + 8, 8);
    e.Size = static_cast<std::uint32_t>(getLE(r + 16, 4));
    e.Duration = std::chrono::microseconds(getLE(r + 20, 4));
    entries.push_back(e);
  }
  return entries;
}

std::vector<IndexEntry> ReadIndex(std::string_view data) {
  return ReadIndex(ByteSource([&data](char* buf, std::size_t n) {
    const std::size_t k = std::min(n, data.size());
    if (k > 0) std::memcpy(buf, data.data(), k);
    data.remove_prefix(k);
    return k;
  }));
}

std::vector<IndexEntry> ReadIndex(int fd, std::string_view shown_path) {
  return ReadIndex(ByteSource([fd, shown_path](char* buf, std::size_t n) -> std::size_t {
    for (;;) {
      ssize_t k = ::read(fd, buf, n);
      if (k >= 0) return static_cast<std::size_t>(k);
      if (errno != EINTR) throw base::OSError("read", shown_path, errno);
    }
  }));
}

}  // namespace korvanta::recorder
