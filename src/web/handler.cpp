#include "web/handler.h"

#include <sys/mman.h>
#include <unistd.h>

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

struct Tree {
  std::map<std::string, std::shared_ptr<MemFile>, std::less<>> files;
  std::map<std::string, bool, std::less<>> dirs;  // directory names without "/"
};

std::shared_ptr<MemFile> memFile(const embedded::File& f) {
  auto m = std::make_shared<MemFile>();
  m->fd = ::memfd_create("korvanta-web", MFD_CLOEXEC);
  if (m->fd < 0) throw base::Error("web: memfd_create: " + base::ErrnoText(errno));
  std::size_t off = 0;
  while (off < f.size) {
    ssize_t n = ::write(m->fd, f.data + off, f.size - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error("web: запись встроенного файла: " + base::ErrnoText(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  m->size = static_cast<std::int64_t>(f.size);
  m->type = contentType(f.name);
  return m;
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
    const MemFile& f = isFile ? *it->second : *tree->files.find("index.html")->second;
    w.Header().Set("Content-Type", f.type);
    co_await api::serveFileRanges(r, w, f.fd, f.size, base::Time{});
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
    tree->files.emplace(n, memFile(f));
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
