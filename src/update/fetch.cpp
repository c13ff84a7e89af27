#include "update/fetch.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

namespace korvanta::update {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  const base::Context* ctx;
  const Transfer* t;
  CURL* curl;
  bool statusSeen = false;
  bool stopped = false;
  bool bodyStarted = false;
  long status = 0;
};

bool seeStatus(Exchange& x) {
  if (x.statusSeen) return !x.stopped;
  x.statusSeen = true;
  curl_easy_getinfo(x.curl, CURLINFO_RESPONSE_CODE, &x.status);
  if (x.t->onStatus && !x.t->onStatus(x.status)) x.stopped = true;
  return !x.stopped;
}

std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  if (!seeStatus(x)) return 0;
  x.bodyStarted = true;
  if (!x.t->onBody) return len;
  const std::size_t took = x.t->onBody(std::string_view(data, len));
  if (took < len) {
    x.stopped = true;
    return took == 0 ? 0 : took;
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  return x.ctx->Done() ? 1 : 0;
}

}  // namespace

bool AllowedScheme(std::string_view url) {
  auto startsNoCase = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != p[i]) return false;
    }
    return true;
  };
  return startsNoCase("http://") || startsNoCase("https://");
}

long Perform(const base::Context& ctx, const Transfer& t) {
  if (!AllowedScheme(t.url)) throw base::Error(std::string(kSchemeText));
  globalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw FetchError("curl_easy_init failed", false, false, false);
  struct Free {
    CURL* c;
    ~Free() { curl_easy_cleanup(c); }
  } freeCurl{curl};

  Exchange x{&ctx, &t, curl};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Loopback never goes through a proxy named in the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (!t.userAgent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, t.userAgent.c_str());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.limit).count();
  if (ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = ctx.Done() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(curl);
  if (x.stopped && rc == CURLE_WRITE_ERROR) return x.status;
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    bool timedOut = rc == CURLE_OPERATION_TIMEDOUT;
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      auto err = ctx.Err();
      timedOut = err && base::is(err, base::ErrDeadlineExceeded);
      text = err ? base::message(err) : text;
    }
    const bool scheme = rc == CURLE_UNSUPPORTED_PROTOCOL;
    throw FetchError(text, timedOut, x.bodyStarted, scheme);
  }
  seeStatus(x);
  return x.status;
}

}  // namespace korvanta::update
