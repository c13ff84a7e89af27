// How package playback reaches archive files: every read goes through an
// open function the caller supplies, so files of a bound pool are reached
// only through its confined root.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/files.h"

namespace korvanta::playback {

// Maps a path to a file opened read-only, or throws the open's error.
using OpenFunc = std::function<base::UniqueFd(const std::string& path)>;

// The plain file open (paths as given, absolute or from the working directory).
OpenFunc PlainOpen();
// Opens paths relative to root and never outside it; root must outlive the
// function's calls (the files opened stay usable after it is closed).
OpenFunc RootOpen(const base::Root& root);
// The same, keeping the root alive as long as the function.
OpenFunc RootOpen(std::shared_ptr<const base::Root> root);

}  // namespace korvanta::playback
