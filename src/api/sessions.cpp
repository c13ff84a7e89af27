// Sessions and sign-in: where the token comes from, the session lookup of
// every request, the client address, sign-in, sign-out, the current user
// and the own password change.
#include "store/sessions.h"

#include <arpa/inet.h>

#include <cstring>

#include "api/body.h"
#include "api/request_body.h"
#include "api/server.h"
#include "auth/permission.h"
#include "auth/token.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "config/chain.h"
#include "store/settings.h"

namespace korvanta::api {

namespace {

std::string_view trimWS(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The host part of "host:port" or "[v6]:port"; the whole text when it has
// no port.
std::string_view peerHost(std::string_view peer) {
  if (!peer.empty() && peer.front() == '[') {
    auto close = peer.find(']');
    if (close != std::string_view::npos && close + 1 < peer.size() && peer[close + 1] == ':') {
      return peer.substr(1, close - 1);
    }
    return peer;
  }
  auto colon = peer.rfind(':');
  if (colon == std::string_view::npos || peer.find(':') != colon) return peer;
  return peer.substr(0, colon);
}

// A text member of a request object; absent or null gives "".
bool textField(const nlohmann::ordered_json& j, const char* name, std::string* out, Response& w) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) {
    out->clear();
    return true;
  }
  if (!it->is_string()) {
    writeErrorMsg(w, 400,
                  base::sprintf("json: cannot unmarshal %s into field %s of type string",
                                it->type_name(), name));
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    auto r = base::decode_rune(s);
    s.remove_prefix(static_cast<std::size_t>(r.width));
    ++n;
  }
  return n;
}

nlohmann::ordered_json okReply() {
  nlohmann::ordered_json j;
  j["ok"] = true;
  return j;
}

}  // namespace

std::string tokenFrom(const Request& r) {
  std::string_view authz = r.Header.Get("Authorization");
  // Transports trim a field's trailing blanks, so "Bearer " arrives as
  // "Bearer": still a bearer header, with an empty token.
  if (authz == "Bearer") return "";
  if (authz.starts_with("Bearer ")) return std::string(trimWS(authz.substr(7)));
  if (auto c = r.Cookie(kSessionCookie)) return *c;
  return r.Query("token");
}

bool isIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  unsigned char addr[16];
  return inet_pton(AF_INET, buf, addr) == 1 || inet_pton(AF_INET6, buf, addr) == 1;
}

bool isLoopback(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  unsigned char a[16];
  if (inet_pton(AF_INET, buf, a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, buf, a) != 1) return false;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, one, 16) == 0) return true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, mapped, 12) == 0 && a[12] == 127;
}

std::string clientIP(const Request& r) {
  std::string_view host = peerHost(r.Peer);
  if (isLoopback(host)) {
    // Several fields of the name form one list; a proxy may add its entry
    // as a field of its own after the client's, so the last field counts.
    std::vector<std::string_view> fields = r.Header.Values("X-Forwarded-For");
    std::string_view xff = fields.empty() ? std::string_view{} : fields.back();
    if (!xff.empty()) {
      // The local proxy appends the address it saw; whatever comes before
      // it was written by the client.
      auto comma = xff.rfind(',');
      std::string_view last = trimWS(comma == std::string_view::npos ? xff : xff.substr(comma + 1));
      if (isIP(last)) return std::string(last);
    }
  }
  return std::string(host);
}

api::Handler Server::applicationAuth(api::Handler files, api::Handler authed) {
  return [files, authed](Request& r, Response& w) -> awaitable<void> {
    if ((r.Method == "GET" || r.Method == "HEAD") &&
        (r.Path == "/" || r.Path == "/index.html" || r.Path.starts_with("/assets/"))) {
      co_await files(r, w);
    } else {
      co_await authed(r, w);
    }
  };
}

api::Handler Server::authenticate(api::Handler next) {
  return [this, next](Request& r, Response& w) -> awaitable<void> {
    const std::string token = tokenFrom(r);
    if (token.empty()) {
      co_await next(r, w);
      co_return;
    }
    base::Context ctx = r.Ctx.WithTimeout(std::chrono::seconds(5));
    std::exception_ptr err;
    std::optional<auth::User> user;
    try {
      user.emplace(co_await store::SessionUser(ctx, *deps_.pool, auth::TokenHash(token)));
    } catch (...) {
      err = std::current_exception();
    }
    ctx.Cancel();
    if (err && !base::is(err, store::ErrNoRows)) {
      base::log::Error("session lookup failed", {{"err", err}});
      w.Header().Set("Retry-After", "5");
      writeErrorMsg(w, 503, "Проверка сеанса временно недоступна. Повторите попытку.");
      co_return;
    }
    if (user) r.User = std::make_shared<const auth::User>(std::move(*user));
    co_await next(r, w);
  };
}

awaitable<base::Duration> Server::sessionTTL(base::Context ctx) {
  config::Chain chain;
  try {
    chain = co_await store::SettingsChain(ctx, *deps_.pool);
  } catch (...) {
    chain = config::SystemOnly();
  }
  co_return std::chrono::hours(24) * chain.Int("web.session_days");
}

awaitable<void> Server::loginError(Response& w, std::exception_ptr e) {
  if (base::is(e, store::ErrInvalidCredentials)) {
    writeErrorMsg(w, 401, "Неверное имя пользователя или пароль");
    co_return;
  }
  base::log::Error("login failed", {{"err", e}});
  writeErrorMsg(w, 503, "Вход временно недоступен. Повторите попытку.");
}

awaitable<void> Server::login(Request& r, Response& w) {
  base::Context ctx = timeout(r, std::chrono::seconds(15));
  auto body = co_await readObject(r, w);
  if (!body) co_return;
  std::string username, password;
  if (!textField(*body, "username", &username, w) || !textField(*body, "password", &password, w)) {
    co_return;
  }
  std::exception_ptr err;
  std::optional<auth::User> user;
  try {
    user.emplace(co_await store::Authenticate(ctx, *deps_.pool, username, password));
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    store::JSONMap details;
    details["reason"] = base::message(err);
    co_await auditResult(r, username, "auth.login", "", "", "denied", std::move(details));
    co_await loginError(w, err);
    co_return;
  }
  base::Time expires;
  auth::Token token;
  try {
    token = auth::NewToken();
    base::Duration ttl = co_await sessionTTL(ctx);
    // Kept for the operator only: what the database cannot hold is replaced.
    std::string ua = toStorable(r.Header.Get("User-Agent"));
    expires = co_await store::CreateSession(ctx, *deps_.pool, token.Digest, user->ID,
                                            user->AuthVersion, ttl, clientIP(r), ua);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    co_await loginError(w, err);
    co_return;
  }
  co_await auditResult(r, user->Username, "auth.login", "", "", "ok", {});
  std::string cookie = std::string(kSessionCookie) + "=" + token.Text +
                       "; Path=/; Expires=" + HTTPDate(expires) + "; HttpOnly";
  if (r.TLS) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  w.Header().Add("Set-Cookie", cookie);
  nlohmann::ordered_json j;
  j["expires_at"] = base::FormatRFC3339Nano(expires);
  j["token"] = token.Text;
  j["user"] = *user;
  writeJSON(w, 200, j);
}

awaitable<void> Server::logout(Request& r, Response& w) {
  base::Context ctx = timeout(r, std::chrono::seconds(5));
  const std::string token = tokenFrom(r);
  if (!token.empty()) {
    std::exception_ptr err;
    try {
      co_await store::DeleteSession(ctx, *deps_.pool, auth::TokenHash(token));
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      base::log::Error("session revocation failed", {{"err", err}});
      writeErrorMsg(w, 503, "Не удалось завершить сеанс. Повторите выход.");
      co_return;
    }
  }
  if (userFrom(r) != nullptr) co_await audit(r, "auth.logout", "", "");
  std::string cookie = std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly";
  if (r.TLS) cookie += "; Secure";
  w.Header().Add("Set-Cookie", cookie);
  writeJSON(w, 200, okReply());
}

awaitable<void> Server::me(Request& r, Response& w) {
  const auth::User* u = userFrom(r);
  if (u == nullptr) {
    writeErrorMsg(w, 401, "не выполнен вход");
    co_return;
  }
  nlohmann::ordered_json j;
  j["permissions"] = nlohmann::ordered_json::array();
  for (const auth::Permission& p : auth::PermissionCatalog) j["permissions"].push_back(p);
  j["user"] = *u;
  writeJSON(w, 200, j);
}

awaitable<void> Server::changePassword(Request& r, Response& w) {
  base::Context ctx = timeout(r, std::chrono::seconds(15));
  const auth::User* u = userFrom(r);
  if (u == nullptr) {
    writeErrorMsg(w, 401, "не выполнен вход");
    co_return;
  }
  auto body = co_await readObject(r, w);
  if (!body) co_return;
  std::string oldPw, newPw;
  if (!textField(*body, "old", &oldPw, w) || !textField(*body, "new", &newPw, w)) co_return;
  if (runeCount(newPw) < 8) {
    writeErrorMsg(w, 400, "новый пароль короче восьми знаков");
    co_return;
  }
  auth::TokenDigest keep = auth::TokenHash(tokenFrom(r));
  std::exception_ptr err;
  try {
    co_await store::ChangeOwnPassword(ctx, *deps_.pool, u->ID, oldPw, newPw, keep);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    store::JSONMap details;
    details["reason"] = base::message(err);
    co_await auditResult(r, u->Username, "auth.password", "", "", "denied", std::move(details));
    if (base::is(err, store::ErrInvalidCredentials)) {
      writeErrorMsg(w, 403, "текущий пароль указан неверно");
    } else {
      writeErrorMsg(w, 400, base::message(err));
    }
    co_return;
  }
  co_await auditResult(r, u->Username, "auth.password", "", "", "ok", {});
  writeJSON(w, 200, okReply());
}

}  // namespace korvanta::api
