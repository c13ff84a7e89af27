#include "api/archive_media.h"

namespace korvanta::api {

namespace {
[[noreturn]] void missing() { throw base::Error("чтение архива ещё не подключено"); }
}  // namespace

std::string ArchiveMedia::InitPath(const std::string&, const std::string&) const { missing(); }
std::string ArchiveMedia::InitBytes(const std::string&) const { missing(); }
std::string ArchiveMedia::VideoOnly(const std::string&) const { missing(); }
std::uint32_t ArchiveMedia::TimeScale(const std::string&) const { missing(); }
FragmentSpan ArchiveMedia::SelectRange(const base::Context&, const std::string&, base::Time,
                                       std::uint32_t, base::Time, base::Duration,
                                       std::int64_t) const {
  missing();
}

}  // namespace korvanta::api
