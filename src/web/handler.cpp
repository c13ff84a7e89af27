#include "web/handler.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

#include "api/archive.h"
#include "base/files.h"

namespace korvanta::web {

namespace {

// Scripts, styles, images and media only from this origin (blob: and data:
// for decoded media and pictures), no foreign frame around the page.
constexpr std::string_view kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "media-src 'self' blob: data:; connect-src 'self'; font-src 'self'; object-src 'none'; "
    "base-uri 'self'; form-action 'self'; frame-ancestors 'self'";

std::string contentType(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// One file held in an anonymous memory file, so the range-aware sender
// serves it like any file and nothing is read from disk.
struct MemFile {
  int fd = -1;
  std::int64_t size = 0;
  std::string type;
  ~MemFile() {
    if (fd >= 0) ::close(fd);
  }
};

// A file and, when the build made one, its gzip copy.
struct Entry {
  std::shared_ptr<MemFile> plain;
  std::shared_ptr<MemFile> gzip;
};

struct Tree {
  std::map<std::string, Entry, std::less<>> files;
  std::map<std::string, bool, std::less<>> dirs;  // directory names without "/"
};

std::shared_ptr<MemFile> memFile(std::string_view name, const unsigned char* data, std::size_t size) {
  auto m = std::make_shared<MemFile>();
  m->fd = ::memfd_create("korvanta-web", MFD_CLOEXEC);
  if (m->fd < 0) throw base::Error("web: memfd_create: " + base::ErrnoText(errno));
  std::size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(m->fd, data + off, size - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error("web: запись встроенного файла: " + base::ErrnoText(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  m->size = static_cast<std::int64_t>(size);
  m->type = contentType(name);
  return m;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Whether an Accept-Encoding value takes gzip: named (or "x-gzip"), or
// covered by "*", with a quality above zero.
bool acceptsGzip(std::string_view header) {
  int named = -1, any = -1;  // -1 absent, 0 refused, 1 accepted
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view coding = trimmed(item.substr(0, semi));
    bool ok = true;
    while (semi != std::string_view::npos) {
      item = item.substr(semi + 1);
      semi = item.find(';');
      std::string_view param = trimmed(item.substr(0, semi));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        // "0", "0.", "0.0" … "0.000" refuse; anything else accepts.
        std::string_view q = trimmed(param.substr(2));
        ok = !(q.starts_with("0") && q.find_first_not_of("0.") == std::string_view::npos);
      }
    }
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) {
      named = std::max(named, ok ? 1 : 0);
    } else if (coding == "*") {
      any = ok ? 1 : 0;
    }
  }
  return named >= 0 ? named == 1 : any == 1;
}

bool complete(std::span<const embedded::File> files) {
  bool index = false, asset = false;
  for (const auto& f : files) {
    std::string_view n(f.name);
    if (n == "index.html") index = true;
    if (n.starts_with("assets/") && n.size() > 7) asset = true;
  }
  return index && asset;
}

api::Handler fileHandler(std::shared_ptr<const Tree> tree) {
  return [tree](api::Request& r, api::Response& w) -> api::awaitable<void> {
    std::string_view path = r.Path;
    std::string name(path.starts_with("/") ? path.substr(1) : path);
    if (name.empty()) name = "index.html";
    auto it = tree->files.find(name);
    const bool isFile = it != tree->files.end();
    // A directory named without its "/" goes to the same path with one.
    if (!isFile && tree->dirs.contains(name)) {
      auto slash = name.rfind('/');
      w.Header().Set("Location", (slash == std::string::npos ? name : name.substr(slash + 1)) + "/");
      w.WriteHeader(301);
      co_return;
    }
    // The page itself has one address: "./" beside it.
    if (isFile && path == "/index.html") {
      w.Header().Set("Location", "./");
      w.WriteHeader(301);
      co_return;
    }
    // Only a real asset is immutable; the page, served for any other
    // name, is revalidated so a new version takes effect at once.
    w.Header().Set("Cache-Control", isFile && name.starts_with("assets/")
                                        ? "public, max-age=31536000, immutable"
                                        : "no-cache");
    w.Header().Set("Content-Security-Policy", std::string(kCSP));
    w.Header().Set("X-Content-Type-Options", "nosniff");
    const Entry& e = isFile ? it->second : tree->files.find("index.html")->second;
    w.Header().Set("Content-Type", e.plain->type);
    if (!e.gzip) {
      co_await api::serveFileRanges(r, w, e.plain->fd, e.plain->size, base::Time{});
      co_return;
    }
    // Both forms answer this name, so caches keep them apart. A range is
    // always of the plain bytes: offsets into a compressed copy would
    // depend on the build's compressor.
    w.Header().Set("Vary", "Accept-Encoding");
    if (r.Header.Has("Range") || !acceptsGzip(r.Header.Get("Accept-Encoding"))) {
      co_await api::serveFileRanges(r, w, e.plain->fd, e.plain->size, base::Time{});
      co_return;
    }
    w.Header().Set("Content-Encoding", "gzip");
    co_await api::serveFileRanges(r, w, e.gzip->fd, e.gzip->size, base::Time{});
  };
}

}  // namespace

api::Handler notBuilt() {
  return [](api::Request&, api::Response& w) -> api::awaitable<void> {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(503);
    w.Write(
        "Веб-интерфейс не собран.\n"
        "\n"
        "Соберите его и пересоберите сервер:\n"
        "  scripts/setup\n"
        "  cmake -S . -B build -G Ninja -DKORVANTA_WEB=ON\n"
        "  cmake --build build --target korvanta-server\n");
    co_return;
  };
}

api::Handler HandlerFor(std::span<const embedded::File> files) {
  if (!complete(files)) return notBuilt();
  auto tree = std::make_shared<Tree>();
  for (const auto& f : files) {
    std::string n(f.name);
    Entry e{memFile(n, f.data, f.size), nullptr};
    if (f.gzip != nullptr) e.gzip = memFile(n, f.gzip, f.gzipSize);
    tree->files.emplace(n, std::move(e));
    for (auto slash = n.find('/'); slash != std::string::npos; slash = n.find('/', slash + 1)) {
      tree->dirs.emplace(n.substr(0, slash), true);
    }
  }
  return fileHandler(std::move(tree));
}

api::Handler Handler() {
  static const api::Handler h = HandlerFor({embedded::kFiles, embedded::kFileCount});
  return h;
}

}  // namespace korvanta::web
