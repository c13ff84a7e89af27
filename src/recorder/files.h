// File operations of recordings on a pool: the advisory lock that marks a
// file being written, and the atomic replacement of index and marker.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "recorder/commit.h"
#include "recorder/index.h"

namespace korvanta::recorder {

// Prefix of the temporary files of a replacement, followed by a random UUID.
inline constexpr std::string_view kTempPrefix = ".commit-";

// An exclusive, non-blocking, whole-file advisory lock on fd, held by its
// open file description until it is closed: another open of the same file
// fails to lock it, in this process too. When another handle holds it the
// system's error comes back at once (an OSError with EWOULDBLOCK).
void LockRecording(int fd, std::string_view shown_path = {});

// Writes one file's content; failures are thrown.
using WriteAction = std::function<void(int fd, const std::string& shown_path)>;

// Replaces rel (beneath root) atomically: write runs on a new temporary
// file ".commit-<uuid>" in rel's directory (exclusive, rw-r--r--), which is
// flushed, closed and renamed over rel. The temporary file never outlives
// the call. The directory is not flushed: see syncDirectoryAt.
void atomicFileAt(const base::Root& root, std::string_view rel, const WriteAction& write);

// Opens the directory rel beneath root, flushes it to disk and closes it.
void syncDirectoryAt(const base::Root& root, std::string_view rel);

// The index of the segment at segment_rel, replaced through atomicFileAt.
void WriteIndexAt(const base::Root& root, std::string_view segment_rel,
                  const std::vector<IndexEntry>& entries);
// The commit marker of seg beside the segment at segment_rel, likewise.
void WriteCommitAt(const base::Root& root, std::string_view segment_rel, const Segment& seg);

}  // namespace korvanta::recorder
