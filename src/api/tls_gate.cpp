#include "api/tls_gate.h"

#include "tlsman/acme.h"
#include "tlsman/manager.h"

namespace korvanta::api {

namespace {

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

void plain(Response& w, int code, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(code);
  w.Write(text);
}

}  // namespace

Handler acmeHandler(const std::shared_ptr<tlsman::Manager>& man, Handler next) {
  std::shared_ptr<tlsman::AcmeClient> client = man ? man->acme() : nullptr;
  if (!client) return next;
  return [client, next](Request& r, Response& w) -> awaitable<void> {
    if (!r.Path.starts_with(kChallengePrefix)) {
      co_await next(r, w);
      co_return;
    }
    auto answer = client->HTTPChallenge(r.Path.substr(kChallengePrefix.size()));
    if (!answer) {
      plain(w, 404, "404 page not found\n");
      co_return;
    }
    plain(w, 200, *answer);
  };
}

Handler RedirectPlain(std::shared_ptr<tlsman::Manager> man, Handler next) {
  return [man, next](Request& r, Response& w) -> awaitable<void> {
    if (!man || r.TLS || !man->Enabled()) {
      co_await next(r, w);
      co_return;
    }
    if (man->Mode() == "letsencrypt" && r.Path.starts_with("/.well-known")) {
      Handler h = acmeHandler(man, next);
      co_await h(r, w);
      co_return;
    }
    // Without a Host there is no address to send the client to.
    const std::string_view host = r.Header.Get("Host");
    if (host.empty()) {
      plain(w, 400, "400 Bad Request: в запросе нет заголовка Host\n");
      co_return;
    }
    std::string to = "https://" + std::string(host) + r.Path;
    if (!r.RawQuery.empty()) to += "?" + r.RawQuery;
    w.Header().Set("Location", to);
    w.WriteHeader(301);
  };
}

}  // namespace korvanta::api
