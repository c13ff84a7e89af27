// The segment index: a little-endian table beside each segment file with
// one entry per fragment, so archive reading can seek by time without
// scanning the file.
//
//   header (16 bytes): "KIDX", u16 version 1, 2 zero bytes, u32 count,
//                      4 zero bytes
//   entry  (24 bytes): i64 first frame time (µs since the epoch), u64 moof
//                      offset, u32 fragment size (moof + mdat), u32 duration
//                      in µs
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/time.h"

namespace korvanta::recorder {

inline constexpr std::string_view kIndexMagic = "KIDX";
inline constexpr std::size_t kIndexHeaderSize = 16;
inline constexpr std::size_t kIndexEntrySize = 24;
// The reader refuses larger indexes.
inline constexpr std::size_t kMaxIndexEntries = 1'000'000;

struct IndexEntry {
  base::Time PTS;              // the fragment's keyframe; whole µs when read back
  std::uint64_t Offset = 0;    // of the moof in the segment file
  std::uint32_t Size = 0;      // moof and mdat together
  base::Duration Duration{0};  // first to last frame plus one frame estimate

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// The index file's name for a segment path: the extension of the last
// element (from its last ".") replaced by ".vidx"; a path without one gets
// ".vidx" appended. Recorder and archive readers share it.
std::string IndexPath(std::string_view segment_path);

// The whole index file. Times and durations are truncated to microseconds;
// a duration beyond the field's 32 bits (about 71.6 minutes) is stored as
// the largest value, a negative one as 0.
std::string EncodeIndex(const std::vector<IndexEntry>& entries);
// EncodeIndex written to fd; the first write error is thrown.
void WriteIndex(int fd, const std::vector<IndexEntry>& entries, std::string_view shown_path = {});

// A source of bytes: fills at most n bytes of buf and answers how many,
// 0 at the end of the data; failures are thrown.
using ByteSource = std::function<std::size_t(char* buf, std::size_t n)>;

// The entries of an index. Errors: "чтение заголовка индекса: %w" (fewer
// than 16 bytes: "EOF" or "unexpected EOF"), "не файл индекса: подпись %q",
// "неподдерживаемая версия индекса %d", "слишком большой индекс: %d" (the
// header count above the limit) and "индекс превышает предел записей".
// Entries are read to the end of the data whatever the header count says;
// a final partial entry is ignored. Other read errors come back unchanged.
std::vector<IndexEntry> ReadIndex(const ByteSource& src);
std::vector<IndexEntry> ReadIndex(std::string_view data);
std::vector<IndexEntry> ReadIndex(int fd, std::string_view shown_path = {});

}  // namespace korvanta::recorder
