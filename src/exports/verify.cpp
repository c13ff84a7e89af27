#include "exports/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "exports/manifest.h"

namespace korvanta::exports {

namespace {

constexpr std::size_t kMaxManifest = 1 << 20;

base::UniqueFd openReading(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw base::OSError("open", path, errno);
  return fd;
}

bool plainName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\\') == std::string::npos;
}

std::string localTime(const Stamp& s, bool millis) {
  if (s.IsZero()) return "01.01.0001 00:00:00";
  base::Civil c = s.At.Local();
  char buf[64];
  if (millis)
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d.%03d", c.day, c.month, c.year,
                  c.hour, c.minute, c.second, c.nanosecond / 1000000);
  else
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", c.day, c.month, c.year, c.hour,
                  c.minute, c.second);
  return buf;
}

}  // namespace

// The report on success; throws the failure's message otherwise.
std::string verifyExport(const std::string& manifestPath, const std::string& filePath,
                         const std::string& key) {
  base::UniqueFd mfd = openReading(manifestPath);
  struct stat st {};
  if (::fstat(mfd.Get(), &st) != 0) throw base::OSError("stat", manifestPath, errno);
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxManifest))
    throw base::Error("описание должно быть обычным файлом до 1 МиБ");
  std::string text = base::ReadUpTo(mfd.Get(), kMaxManifest + 1, manifestPath);
  if (text.size() > kMaxManifest) throw base::Error("описание слишком велико");
  Manifest m = Manifest::Parse(text);
  m.Verify();
  if (!key.empty() && key != m.PublicKey) throw base::Error("запись подписана другим сервером");

  base::UniqueFd rfd;
  if (!filePath.empty()) {
    rfd = openReading(filePath);
  } else {
    if (!plainName(m.FileName))
      throw base::Error("описание содержит небезопасное имя файла; задайте -file явно");
    // Confined to the manifest's directory: no path or link leads out.
    base::Root root = base::Root::Open(base::PathDir(manifestPath));
    try {
      rfd = root.OpenFile(m.FileName, O_RDONLY | O_NONBLOCK);
    } catch (const base::Error& e) {
      const std::string base = base::PathBase(manifestPath);
      if (!base::is(e, base::ErrNotExist) || !base.ends_with(".json")) throw;
      rfd = root.OpenFile(base.substr(0, base.size() - 5), O_RDONLY | O_NONBLOCK);
    }
  }
  if (::fstat(rfd.Get(), &st) != 0) throw base::OSError("stat", filePath, errno);
  if (!S_ISREG(st.st_mode)) throw base::Error("запись должна быть обычным файлом");
  base::Sha256Hasher h;
  std::vector<char> buf(1 << 20);
  std::int64_t size = 0;
  for (;;) {
    ssize_t n = ::read(rfd.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::OSError("read", filePath.empty() ? m.FileName : filePath, errno);
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<std::size_t>(n));
    size += n;
  }
  if (size != m.FileSize || base::HexEncode(h.Final()) != m.SHA256)
    throw base::Error("файл не соответствует описанию: размер или хеш отличаются");

  std::string out;
  out += "Запись     " + m.FileName + "\n";
  out += "Камера     " + m.CameraName + " (" + m.Camera + ")\n";
  out += "Интервал   " + localTime(m.From, false) + " — " + localTime(m.To, false) + "\n";
  if (!m.CoversFrom.IsZero())
    out += "В файле    " + localTime(m.CoversFrom, true) + " — " + localTime(m.CoversTo, true) +
           ", кадров " + std::to_string(m.Frames) + "\n";
  out += "Выгружено  " + localTime(m.ExportedAt, false) + ", пользователь " + m.ExportedBy + "\n";
  out += "Сервер     " + m.PublicKey + "\n";
  out += "Подпись и содержимое файла проверены\n";
  if (!key.empty())
    out += "Запись подписана ожидаемым ключом сервера\n";
  else
    out += "Ключ взят из описания; принадлежность серверу не проверена. Для проверки сервера "
           "укажите -key.\n";
  return out;
}


}  // namespace korvanta::exports
