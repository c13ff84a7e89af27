#include "web/handler.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "api/api_test_support.h"

namespace korvanta::web {
namespace {

using api::apitest::Do;
using api::apitest::Reply;
namespace asio = boost::asio;
using asio::ip::tcp;

constexpr unsigned char kPage[] = "<!doctype html><title>page</title>";
constexpr unsigned char kScript[] = "console.log('0123456789abcdefghijklmnopqrstuvwxyz');";
constexpr unsigned char kStyle[] = "body{color:red}";

std::size_t len(const unsigned char* s) { return std::strlen(reinterpret_cast<const char*>(s)); }
std::string text(const unsigned char* s) { return std::string(reinterpret_cast<const char*>(s)); }

const embedded::File kTree[] = {
    {"index.html", kPage, len(kPage)},
    {"assets/index-AbC123.js", kScript, len(kScript)},
    {"assets/style-Xy9.css", kStyle, len(kStyle)},
};

// The handler alone behind the HTTP server on a loopback port.
class Serve {
 public:
  explicit Serve(api::Handler h) : http_(std::move(h)) {
    acc_ = std::make_unique<tcp::acceptor>(rt_.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acc_->local_endpoint().port();
    base::Spawn(rt_, run(), "web test server");
  }
  ~Serve() {
    ctx_.Cancel();
    while (!stopped_ || http_.Connections() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rt_.Stop();
    rt_.Join();
  }
  Reply Get(const std::string& method, const std::string& path, const api::apitest::HeaderList& hs = {}) {
    return Do(port_, method, path, hs);
  }

 private:
  api::awaitable<void> run() {
    co_await http_.Serve(ctx_, *acc_);
    stopped_ = true;
  }
  base::Runtime rt_{2};
  base::Context ctx_ = base::Context::Background().WithCancel();
  api::HttpServer http_;
  std::unique_ptr<tcp::acceptor> acc_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
};

// gzip of a text (windowBits 31 asks zlib for the gzip wrapper).
std::string gzipOf(std::string_view in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The bytes a gzip body decodes to; a broken stream fails the test.
std::string gunzip(std::string_view in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not a complete gzip stream";
  inflateEnd(&z);
  return out;
}

constexpr std::string_view kYear = "public, max-age=31536000, immutable";

TEST(WebHandler, ServesTreeWithItsPolicies) {
  Serve s(HandlerFor(kTree));
  struct Case {
    std::string method, path;
    int status;
    std::string body, type, cache, location;
  };
  const std::string page = text(kPage);
  const Case cases[] = {
      {"GET", "/", 200, page, "text/html; charset=utf-8", "no-cache", ""},
      {"POST", "/", 200, page, "text/html; charset=utf-8", "no-cache", ""},
      {"GET", "/index.html", 301, "", "", "", "./"},
      {"GET", "/assets/index-AbC123.js", 200, text(kScript), "text/javascript; charset=utf-8",
       std::string(kYear), ""},
      {"GET", "/assets/style-Xy9.css", 200, text(kStyle), "text/css; charset=utf-8", std::string(kYear),
       ""},
      // Any other address is the page, revalidated: a missing asset name
      // must not pin the page in caches for a year.
      {"GET", "/archive/anything", 200, page, "text/html; charset=utf-8", "no-cache", ""},
      {"GET", "/assets/missing-1.js", 200, page, "text/html; charset=utf-8", "no-cache", ""},
      {"GET", "/assets/", 200, page, "text/html; charset=utf-8", "no-cache", ""},
      {"GET", "/assets", 301, "", "", "", "assets/"},
      {"GET", "/../index.html", 200, page, "text/html; charset=utf-8", "no-cache", ""},
      {"GET", "/assets//index-AbC123.js", 200, page, "text/html; charset=utf-8", "no-cache", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = s.Get(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Get("Location"), c.location);
    if (c.status != 200) continue;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Get("Content-Type"), c.type);
    EXPECT_EQ(r.Get("Cache-Control"), c.cache);
    EXPECT_FALSE(r.Has("ETag"));
    EXPECT_FALSE(r.Has("Last-Modified"));
    EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(r.Get("Content-Security-Policy").find("frame-ancestors 'self'"), std::string::npos);
  }
}

TEST(WebHandler, RangesAndHead) {
  Serve s(HandlerFor(kTree));
  Reply part = s.Get("GET", "/assets/index-AbC123.js", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, text(kScript).substr(0, 10));
  EXPECT_EQ(part.Get("Content-Range"), "bytes 0-9/" + std::to_string(len(kScript)));
  EXPECT_EQ(part.Get("Cache-Control"), kYear);

  Reply head = s.Get("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Get("Content-Length"), std::to_string(len(kPage)));
  EXPECT_EQ(head.Get("Cache-Control"), "no-cache");
}

// A tree whose page, script and style carry gzip copies, as the build
// makes them.
struct GzipTree {
  std::string page = text(kPage), script = text(kScript), style = text(kStyle);
  std::string gzPage = gzipOf(page), gzScript = gzipOf(script), gzStyle = gzipOf(style);
  std::vector<embedded::File> files;
  GzipTree() {
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    files = {
        {"index.html", kPage, page.size(), u(gzPage), gzPage.size()},
        {"assets/index-AbC123.js", kScript, script.size(), u(gzScript), gzScript.size()},
        {"assets/style-Xy9.css", kStyle, style.size(), u(gzStyle), gzStyle.size()},
    };
  }
};

TEST(WebHandler, GzipCopyWhenAccepted) {
  GzipTree t;
  Serve s(HandlerFor(t.files));
  struct Case {
    std::string path, body, gz;
  };
  const Case files[] = {
      {"/", t.page, t.gzPage},
      {"/archive/anything", t.page, t.gzPage},
      {"/assets/index-AbC123.js", t.script, t.gzScript},
      {"/assets/style-Xy9.css", t.style, t.gzStyle},
  };
  // Whether each Accept-Encoding value takes the gzip copy.
  const std::pair<std::string, bool> accepts[] = {
      {"gzip, deflate, br, zstd", true}, {"GZIP", true},         {"x-gzip", true},
      {"*", true},                       {"deflate, gzip;q=0.5", true},
      {"gzip;q=0", false},               {"gzip; q=0.000", false}, {"identity", false},
      {"br, *;q=0", false},              {"gzip;q=0, *", false},   {"", false},
  };
  for (const Case& c : files) {
    Reply plain = s.Get("GET", c.path);
    for (const auto& [value, gz] : accepts) {
      SCOPED_TRACE(c.path + " Accept-Encoding: " + value);
      Reply r = value.empty() ? s.Get("GET", c.path) : s.Get("GET", c.path, {{"Accept-Encoding", value}});
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Get("Vary"), "Accept-Encoding");
      EXPECT_EQ(r.Get("Content-Type"), plain.Get("Content-Type"));
      EXPECT_EQ(r.Get("Cache-Control"), plain.Get("Cache-Control"));
      EXPECT_EQ(r.Get("Content-Security-Policy"), plain.Get("Content-Security-Policy"));
      if (gz) {
        EXPECT_EQ(r.Get("Content-Encoding"), "gzip");
        EXPECT_EQ(r.body, c.gz);
        EXPECT_EQ(gunzip(r.body), plain.body);
      } else {
        EXPECT_FALSE(r.Has("Content-Encoding"));
        EXPECT_EQ(r.body, c.body);
      }
    }
  }

  // A range is of the plain bytes whatever the request accepts.
  Reply part = s.Get("GET", "/assets/index-AbC123.js", {{"Range", "bytes=0-9"}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_FALSE(part.Has("Content-Encoding"));
  EXPECT_EQ(part.body, t.script.substr(0, 10));

  Reply head = s.Get("HEAD", "/assets/style-Xy9.css", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(head.Get("Content-Length"), std::to_string(t.gzStyle.size()));
  EXPECT_EQ(head.body, "");

  // Redirects stay what they were.
  Reply redirect = s.Get("GET", "/index.html", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(redirect.status, 301);
  EXPECT_FALSE(redirect.Has("Content-Encoding"));
}

TEST(WebHandler, IncompleteTreeAnswersTheNote) {
  const embedded::File noAssets[] = {{"index.html", kPage, len(kPage)}};
  const embedded::File noPage[] = {{"assets/index-AbC123.js", kScript, len(kScript)}};
  for (auto tree : {std::span<const embedded::File>(noAssets), std::span<const embedded::File>(noPage),
                    std::span<const embedded::File>()}) {
    Serve s(HandlerFor(tree));
    for (const char* path : {"/", "/assets/index-AbC123.js", "/api/v1/whatever"}) {
      SCOPED_TRACE(path);
      Reply r = s.Get("GET", path);
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(r.Has("Cache-Control"));
      EXPECT_TRUE(r.body.starts_with("Веб-интерфейс не собран.\n\nСоберите его и пересоберите сервер:\n  "))
          << r.body;
    }
  }
}

// The interface this program carries: one page loading one script and one
// stylesheet from assets/, each served byte for byte.
TEST(WebHandler, EmbeddedBuild) {
  if (embedded::kFileCount == 0) GTEST_SKIP() << "built without the web interface";
  Serve s(Handler());
  std::string page;
  int scripts = 0, styles = 0;
  for (std::size_t i = 0; i < embedded::kFileCount; ++i) {
    const auto& f = embedded::kFiles[i];
    std::string name(f.name);
    std::string want(reinterpret_cast<const char*>(f.data), f.size);
    if (name == "index.html") {
      page = want;
      continue;
    }
    SCOPED_TRACE(name);
    Reply r = s.Get("GET", "/" + name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(r.Get("Cache-Control"), kYear);
    if (name.ends_with(".js")) ++scripts;
    if (name.ends_with(".css")) ++styles;
    // The build's gzip copy goes to a browser that accepts it and decodes
    // to the same file.
    ASSERT_NE(f.gzip, nullptr) << "no gzip copy";
    EXPECT_LT(f.gzipSize, f.size);
    Reply gz = s.Get("GET", "/" + name, {{"Accept-Encoding", "gzip, deflate, br"}});
    EXPECT_EQ(gz.status, 200);
    EXPECT_EQ(gz.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(gz.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(gz.Get("Cache-Control"), kYear);
    EXPECT_EQ(gunzip(gz.body), want);
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
  EXPECT_NE(page.find("<html lang=\"ru\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Корванта — администрирование</title>"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos) << "no inline script may need a CSP exception";
}

}  // namespace
}  // namespace korvanta::web
