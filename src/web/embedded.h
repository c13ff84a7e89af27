// The built web interface, compiled into the program (generated source).
#pragma once

#include <cstddef>

namespace korvanta::web::embedded {

struct File {
  const char* name;  // path inside the tree, e.g. "assets/index-ab12.js"
  const unsigned char* data;
  std::size_t size;
  // The same bytes gzip-compressed at build time, when that saves space.
  const unsigned char* gzip = nullptr;
  std::size_t gzipSize = 0;
};

extern const File kFiles[];
extern const std::size_t kFileCount;

}  // namespace korvanta::web::embedded
