// Connection strings: parsing through libpq and keeping passwords out of
// error texts.
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/pgconn.h"

namespace korvanta::store::detail {

namespace {

constexpr std::string_view kMask = "xxxxx";

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t pos = s.find(what); pos != std::string::npos;
       pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

// Passwords of the key=value form. libpq may quote any later token of an
// unquoted password with blanks ("missing "=" after ..."), so every token up
// to the next one that looks like key=value counts as part of it.
void keyValueSecrets(std::string_view dsn, std::vector<std::string>& out) {
  constexpr std::string_view kw = "password";
  for (std::size_t pos = dsn.find(kw); pos != std::string_view::npos; pos = dsn.find(kw, pos + 1)) {
    if (pos > 0 && !isSpace(dsn[pos - 1])) continue;
    std::size_t i = pos + kw.size();
    while (i < dsn.size() && isSpace(dsn[i])) ++i;
    if (i >= dsn.size() || dsn[i] != '=') continue;
    ++i;
    while (i < dsn.size() && isSpace(dsn[i])) ++i;
    std::string value;
    if (i < dsn.size() && dsn[i] == '\'') {
      std::string raw;
      ++i;
      while (i < dsn.size() && dsn[i] != '\'') {
        if (dsn[i] == '\\' && i + 1 < dsn.size()) ++i;
        value += dsn[i];
        ++i;
      }
      out.push_back(value);
      continue;
    }
    std::size_t start = i;
    while (i < dsn.size() && !isSpace(dsn[i])) ++i;
    out.emplace_back(dsn.substr(start, i - start));
    // Following tokens without '=' belong to the same (broken) value.
    for (;;) {
      while (i < dsn.size() && isSpace(dsn[i])) ++i;
      std::size_t t = i;
      while (i < dsn.size() && !isSpace(dsn[i])) ++i;
      std::string_view tok = dsn.substr(t, i - t);
      if (tok.empty() || tok.find('=') != std::string_view::npos) break;
      out.emplace_back(tok);
    }
  }
}

// Passwords of the URL form: the part after ':' of the user information and
// a "password" query parameter.
void urlSecrets(std::string_view dsn, std::vector<std::string>& out) {
  std::size_t scheme = dsn.find("://");
  if (scheme == std::string_view::npos) return;
  std::string_view rest = dsn.substr(scheme + 3);
  std::size_t query = rest.find('?');
  std::string_view auth = rest.substr(0, query);
  std::size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    std::size_t colon = info.find(':');
    if (colon != std::string_view::npos) out.emplace_back(info.substr(colon + 1));
  }
  if (query == std::string_view::npos) return;
  std::string_view q = rest.substr(query + 1);
  for (std::size_t pos = q.find("password="); pos != std::string_view::npos;
       pos = q.find("password=", pos + 1)) {
    if (pos > 0 && q[pos - 1] != '&') continue;
    std::size_t start = pos + 9;
    std::size_t end = q.find('&', start);
    out.emplace_back(q.substr(start, end == std::string_view::npos ? q.size() - start : end - start));
  }
}

// "scheme://user:secret@" anywhere in text.
void maskUserInfo(std::string& text) {
  for (std::size_t pos = text.find("://"); pos != std::string::npos;
       pos = text.find("://", pos + 3)) {
    std::size_t start = pos + 3;
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '"' &&
           !isSpace(text[end])) {
      ++end;
    }
    std::string_view auth(text.data() + start, end - start);
    std::size_t at = auth.rfind('@');
    if (at == std::string_view::npos) continue;
    std::size_t colon = auth.find(':');
    if (colon == std::string_view::npos || colon > at) continue;
    text.replace(start + colon + 1, at - colon - 1, kMask);
  }
}

// "password=secret" anywhere in text.
void maskAssignments(std::string& text) {
  constexpr std::string_view kw = "password";
  for (std::size_t pos = text.find(kw); pos != std::string::npos;
       pos = text.find(kw, pos + kw.size())) {
    std::size_t i = pos + kw.size();
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && isSpace(text[i])) ++i;
    std::size_t end = i;
    if (end < text.size() && text[end] == '\'') {
      ++end;
      while (end < text.size() && text[end] != '\'') ++end;
      if (end < text.size()) ++end;
    } else {
      while (end < text.size() && !isSpace(text[end]) && text[end] != '&' && text[end] != '"') ++end;
    }
    if (end > i) text.replace(i, end - i, kMask);
  }
}

}  // namespace

std::string MaskPasswords(std::string text, const std::string& dsn) {
  std::vector<std::string> secrets;
  keyValueSecrets(dsn, secrets);
  urlSecrets(dsn, secrets);
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    // A short secret is masked where the text quotes it whole, so that
    // common letters elsewhere stay readable.
    if (s.size() >= 4) {
      replaceAll(text, s, kMask);
    } else {
      replaceAll(text, "\"" + s + "\"", "\"" + std::string(kMask) + "\"");
    }
  }
  maskUserInfo(text);
  maskAssignments(text);
  return text;
}

ConnParams ParseConnString(const std::string& dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err ? err : "out of memory";
    if (err) PQfreemem(err);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    throw base::Error(MaskPasswords(std::move(msg), dsn));
  }
  ConnParams p;
  std::string options;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string key = o->keyword;
    if (key == "options") {
      options = o->val;
      continue;
    }
    if (key == "client_encoding") continue;
    p.keys.push_back(std::move(key));
    p.values.emplace_back(o->val);
  }
  PQconninfoFree(opts);
  // The system's session settings come last so they win over the caller's.
  if (!options.empty()) options += ' ';
  options += "-c TimeZone=UTC";
  p.keys.emplace_back("options");
  p.values.push_back(std::move(options));
  p.keys.emplace_back("client_encoding");
  p.values.emplace_back("UTF8");
  return p;
}

}  // namespace korvanta::store::detail
