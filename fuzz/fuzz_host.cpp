// Texts the host and the release server hand over: the release manifest,
// SMART output and snapshots, /proc/net/dev, mountinfo, and database
// connection strings.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "fuzz.h"
#include "health/mounts.h"
#include "health/net.h"
#include "health/smart.h"
#include "store/pgconn.h"
#include "update/manifest.h"

using namespace korvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in(data, size);
  const std::string_view text = in.Rest();
  switch (in.Selector() % 6) {
    case 0:
      fuzz::Refused([&] {
        const update::Signed s = update::Parse(text);
        update::canonical(s.manifest);
        update::Verify(s, update::BuiltinKeys());
      });
      fuzz::Refused([&] { update::ParseKeys(text); });
      break;
    case 1: {
      const auto parts = in.Parts();
      fuzz::Refused([&] { update::Newer(parts[0], parts.size() > 1 ? parts[1] : "2.0.4"); });
      break;
    }
    case 2:
      fuzz::Refused([&] { health::parseSmart("/dev/sda", text); });
      fuzz::Refused([&] { health::EncodeSnapshot(health::DecodeSnapshot(text)); });
      break;
    case 3: {
      std::istringstream s{std::string(text)};
      health::parseProcNetDev(s);
      break;
    }
    case 4: {
      // The mount table from a file of its own; sysfs is missing.
      const int fd = ::memfd_create("mountinfo", MFD_CLOEXEC);
      if (fd < 0) __builtin_trap();
      if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        __builtin_trap();
      }
      char path[64];
      std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
      health::MountSources src{path, "/nonexistent-sysfs"};
      fuzz::Refused([&] { health::mountDevice("/var/lib/korvanta/pool", src); });
      ::close(fd);
      fuzz::Refused([&] { health::baseDevice(std::string(text)); });
      break;
    }
    default:
      fuzz::Refused([&] { store::detail::ParseConnString(std::string(text)); });
      fuzz::Refused([&] { store::detail::MaskPasswords("connect " + std::string(text), std::string(text)); });
      break;
  }
  return 0;
}
