#include "ingest/rtsp.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/crypto.h"
#include "base/format.h"

namespace korvanta::ingest {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool istarts(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Where the authority of an address ends (first "/", "?" or end).
std::size_t authorityEnd(std::string_view s, std::size_t from) {
  const std::size_t e = s.find_first_of("/?", from);
  return e == std::string_view::npos ? s.size() : e;
}

}  // namespace

// --- addresses ---

std::string Url::String() const {
  std::string out = scheme + "://";
  if (host.find(':') != std::string::npos) {
    out += "[" + host + "]";
  } else {
    out += host;
  }
  if (port != 554) out += ":" + std::to_string(port);
  out += path;
  return out;
}

Url ParseUrl(std::string_view text) {
  Url u;
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) throw base::Error("адрес не начинается с rtsp://");
  u.scheme = lower(text.substr(0, sep));
  if (u.scheme != "rtsp") throw base::errorf("неподдерживаемая схема адреса %q", u.scheme);
  const std::size_t a = sep + 3;
  const std::size_t e = authorityEnd(text, a);
  std::string_view auth = text.substr(a, e - a);
  const std::size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    auth = auth.substr(at + 1);
    u.has_user = true;
    const std::size_t colon = info.find(':');
    u.user = percentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) u.password = percentDecode(info.substr(colon + 1));
  }
  std::string_view port;
  if (!auth.empty() && auth.front() == '[') {
    const std::size_t close = auth.find(']');
    if (close == std::string_view::npos) throw base::Error("неверный адрес IPv6 в адресе RTSP");
    u.host = std::string(auth.substr(1, close - 1));
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') throw base::Error("неверный узел в адресе RTSP");
      port = rest.substr(1);
    }
  } else {
    const std::size_t colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      port = auth.substr(colon + 1);
      auth = auth.substr(0, colon);
    }
    u.host = std::string(auth);
  }
  if (u.host.empty()) throw base::Error("в адресе RTSP нет узла");
  for (char c : u.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@') {
      throw base::Error("неверный узел в адресе RTSP");
    }
  }
  if (!port.empty()) {
    int p = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p < 1 || p > 65535) {
      throw base::Error("неверный порт в адресе RTSP");
    }
    u.port = static_cast<std::uint16_t>(p);
  }
  u.path = std::string(text.substr(e));
  if (u.path.empty() || u.path.front() == '?') u.path = "/" + u.path;
  for (char c : u.path) {
    if (static_cast<unsigned char>(c) <= ' ') throw base::Error("неверный путь в адресе RTSP");
  }
  return u;
}

std::string RedactUrl(std::string_view text) {
  const std::size_t sep = text.find("://");
  const std::size_t a = sep == std::string_view::npos ? 0 : sep + 3;
  const std::size_t e = authorityEnd(text, a);
  const std::string_view auth = text.substr(a, e - a);
  const std::size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const std::string_view info = auth.substr(0, at);
  const std::size_t colon = info.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, a));
  out += info.substr(0, colon);
  out += text.substr(a + at);
  return out;
}

// --- messages ---

const std::string* Message::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

std::vector<std::string_view> Message::HeaderAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) out.emplace_back(v);
  }
  return out;
}

long Message::CSeq() const {
  const std::string* v = Header("CSeq");
  if (!v) return -1;
  std::string_view t = trim(*v);
  long n = -1;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  if (r.ec != std::errc() || n < 0) return -1;
  return n;
}

std::size_t ParseMessage(std::string_view buf, Message& out) {
  // Leading blank lines between messages are allowed.
  std::size_t start = 0;
  while (start < buf.size() && (buf[start] == '\r' || buf[start] == '\n')) ++start;
  std::string_view b = buf.substr(start);
  std::size_t end = std::string_view::npos;
  std::size_t sep = 0;
  for (std::size_t i = 0; i + 1 < b.size() && i < kMaxHeaderBytes + 4; ++i) {
    if (b[i] != '\n') continue;
    if (b[i + 1] == '\n') {
      end = i;
      sep = 2;
      break;
    }
    if (b[i + 1] == '\r' && i + 2 < b.size() && b[i + 2] == '\n') {
      end = i;
      sep = 3;
      break;
    }
  }
  if (end == std::string_view::npos) {
    if (b.size() > kMaxHeaderBytes) throw base::Error("заголовки сообщения RTSP длиннее 64 КиБ");
    return 0;
  }
  if (end > kMaxHeaderBytes) throw base::Error("заголовки сообщения RTSP длиннее 64 КиБ");
  Message m;
  std::string_view head = b.substr(0, end);
  bool first = true;
  while (!head.empty()) {
    const std::size_t nl = head.find('\n');
    std::string_view line = trim(head.substr(0, nl));
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (first) {
      first = false;
      if (line.starts_with("RTSP/")) {
        const std::size_t s1 = line.find(' ');
        if (s1 == std::string_view::npos) throw base::Error("неверная строка состояния RTSP");
        std::string_view rest = line.substr(s1 + 1);
        const std::size_t s2 = rest.find(' ');
        std::string_view code = rest.substr(0, s2);
        int status = 0;
        auto r = std::from_chars(code.data(), code.data() + code.size(), status);
        if (r.ec != std::errc() || r.ptr != code.data() + code.size() || status < 100 ||
            status > 999) {
          throw base::Error("неверная строка состояния RTSP");
        }
        m.status = status;
        if (s2 != std::string_view::npos) m.reason = std::string(trim(rest.substr(s2 + 1)));
      } else {
        const std::size_t s1 = line.find(' ');
        const std::size_t s2 = line.rfind(' ');
        if (s1 == std::string_view::npos || s2 == s1 || !line.substr(s2 + 1).starts_with("RTSP/")) {
          throw base::Error("неверное сообщение RTSP");
        }
        m.request = true;
        m.method = std::string(line.substr(0, s1));
        m.uri = std::string(trim(line.substr(s1 + 1, s2 - s1 - 1)));
      }
      continue;
    }
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // tolerated, as many cameras need
    m.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                           std::string(trim(line.substr(colon + 1))));
  }
  std::size_t body = 0;
  if (const std::string* cl = m.Header("Content-Length")) {
    std::string_view t = trim(*cl);
    unsigned long long n = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
      throw base::Error("неверный Content-Length в сообщении RTSP");
    }
    if (n > kMaxBodyBytes) throw base::Error("тело сообщения RTSP больше 1 МиБ");
    body = static_cast<std::size_t>(n);
  }
  const std::size_t body_at = end + sep;
  if (b.size() < body_at + body) return 0;
  m.body = std::string(b.substr(body_at, body));
  out = std::move(m);
  return start + body_at + body;
}

// --- session description ---

bool SameEncoding(std::string_view a, std::string_view b) { return iequals(a, b); }

Sdp ParseSdp(std::string_view text) {
  Sdp sdp;
  SdpMedia* cur = nullptr;
  auto format = [&](int pt) -> SdpFormat* {
    if (!cur) return nullptr;
    for (auto& f : cur->formats) {
      if (f.payload_type == pt) return &f;
    }
    return nullptr;
  };
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() < 2 || line[1] != '=') continue;
    const char kind = line[0];
    std::string_view value = line.substr(2);
    if (kind == 'm') {
      sdp.media.emplace_back();
      cur = &sdp.media.back();
      std::vector<std::string_view> parts;
      while (!value.empty()) {
        const std::size_t sp = value.find(' ');
        if (sp != 0) parts.push_back(value.substr(0, sp));
        value = sp == std::string_view::npos ? std::string_view() : value.substr(sp + 1);
      }
      if (!parts.empty()) cur->type = lower(parts[0]);
      for (std::size_t i = 3; i < parts.size() && cur->formats.size() < 64; ++i) {
        int pt = -1;
        auto r = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), pt);
        if (r.ec != std::errc() || pt < 0 || pt > 127) continue;
        SdpFormat f;
        f.payload_type = pt;
        cur->formats.push_back(std::move(f));
      }
      continue;
    }
    if (kind != 'a') continue;
    const std::size_t colon = value.find(':');
    const std::string_view name = value.substr(0, colon);
    const std::string_view arg = colon == std::string_view::npos ? "" : trim(value.substr(colon + 1));
    if (name == "control") {
      (cur ? cur->control : sdp.control) = std::string(arg);
    } else if (name == "rtpmap" || name == "fmtp") {
      const std::size_t sp = arg.find_first_of(" \t");
      std::string_view ptext = arg.substr(0, sp);
      int pt = -1;
      auto r = std::from_chars(ptext.data(), ptext.data() + ptext.size(), pt);
      if (r.ec != std::errc()) continue;
      SdpFormat* f = format(pt);
      if (!f || sp == std::string_view::npos) continue;
      std::string_view rest = trim(arg.substr(sp + 1));
      if (name == "rtpmap") {
        const std::size_t s1 = rest.find('/');
        f->encoding = std::string(rest.substr(0, s1));
        if (s1 != std::string_view::npos) {
          std::string_view rate = rest.substr(s1 + 1);
          const std::size_t s2 = rate.find('/');
          std::string_view ch = s2 == std::string_view::npos ? "" : rate.substr(s2 + 1);
          rate = rate.substr(0, s2);
          std::from_chars(rate.data(), rate.data() + rate.size(), f->clock_rate);
          if (!ch.empty()) std::from_chars(ch.data(), ch.data() + ch.size(), f->channels);
        }
      } else {
        while (!rest.empty()) {
          const std::size_t semi = rest.find(';');
          std::string_view kv = trim(rest.substr(0, semi));
          rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
          const std::size_t eq = kv.find('=');
          if (eq == std::string_view::npos || eq == 0) continue;
          f->fmtp[lower(trim(kv.substr(0, eq)))] = std::string(trim(kv.substr(eq + 1)));
        }
      }
    }
  }
  return sdp;
}

std::string ResolveControl(std::string_view base, std::string_view control) {
  if (istarts(control, "rtsp://") || istarts(control, "rtsps://")) return std::string(control);
  if (control.empty() || control == "*") return std::string(base);
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  if (control.front() == '/') control.remove_prefix(1);
  out += control;
  return out;
}

std::vector<media::Bytes> DecodeSpropParameterSets(std::string_view value) {
  std::vector<media::Bytes> out;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view part = trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (part.empty()) continue;
    try {
      std::string raw = base::Base64Decode(part);
      if (!raw.empty()) out.emplace_back(raw.begin(), raw.end());
    } catch (const std::exception&) {
      // Some cameras pad badly; without padding it may still decode.
      try {
        while (!part.empty() && part.back() == '=') part.remove_suffix(1);
        std::string raw = base::Base64RawDecode(part);
        if (!raw.empty()) out.emplace_back(raw.begin(), raw.end());
      } catch (const std::exception&) {
      }
    }
  }
  return out;
}

media::Bytes DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw base::Error("неверная шестнадцатеричная строка");
  media::Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int h = hexval(hex[i]), l = hexval(hex[i + 1]);
    if (h < 0 || l < 0) throw base::Error("неверная шестнадцатеричная строка");
    out.push_back(static_cast<std::uint8_t>(h * 16 + l));
  }
  return out;
}

// --- authentication ---

namespace {

// Parses `scheme k=v, k="v, w", ...` (one challenge per header value; a
// value holding a second scheme starts a new challenge).
void parseChallengeValue(std::string_view v, std::vector<Challenge>& out) {
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) ++i;
  };
  while (true) {
    skipSpace();
    if (i >= v.size()) return;
    std::size_t s = i;
    while (i < v.size() && v[i] != ' ' && v[i] != ',' && v[i] != '=') ++i;
    std::string_view token = v.substr(s, i - s);
    if (i < v.size() && v[i] == '=') {
      // A parameter of the current challenge.
      ++i;
      std::string value;
      if (i < v.size() && v[i] == '"') {
        ++i;
        while (i < v.size() && v[i] != '"') {
          if (v[i] == '\\' && i + 1 < v.size()) ++i;
          value.push_back(v[i++]);
        }
        if (i < v.size()) ++i;
      } else {
        std::size_t vs = i;
        while (i < v.size() && v[i] != ',') ++i;
        value = std::string(trim(v.substr(vs, i - vs)));
      }
      if (!out.empty()) out.back().params[lower(token)] = value;
    } else {
      Challenge c;
      c.scheme = lower(token);
      out.push_back(std::move(c));
    }
  }
}

std::string param(const Challenge& c, const char* key) {
  auto it = c.params.find(key);
  return it == c.params.end() ? std::string() : it->second;
}

}  // namespace

std::vector<Challenge> ParseChallenges(const Message& response) {
  std::vector<Challenge> out;
  for (auto v : response.HeaderAll("WWW-Authenticate")) parseChallengeValue(v, out);
  return out;
}

std::string Md5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

bool Authenticator::Challenged(const Message& response) {
  if (!have_) return false;
  const auto challenges = ParseChallenges(response);
  const Challenge* digest = nullptr;
  const Challenge* basic = nullptr;
  for (const auto& c : challenges) {
    if (c.scheme == "digest" && !digest) {
      const std::string alg = lower(param(c, "algorithm"));
      if (alg.empty() || alg == "md5" || alg == "md5-sess") digest = &c;
    } else if (c.scheme == "basic" && !basic) {
      basic = &c;
    }
  }
  const bool answered = digest_ || basic_;
  if (digest) {
    const bool stale = iequals(param(*digest, "stale"), "true");
    if (answered && !stale) return false;
    digest_ = true;
    basic_ = false;
    realm_ = param(*digest, "realm");
    nonce_ = param(*digest, "nonce");
    opaque_ = param(*digest, "opaque");
    algorithm_ = param(*digest, "algorithm");
    qop_auth_ = false;
    // The view must point into a string that outlives the loop.
    const std::string offered = param(*digest, "qop");
    std::string_view qop = offered;
    while (!qop.empty()) {
      const std::size_t comma = qop.find(',');
      if (iequals(trim(qop.substr(0, comma)), "auth")) qop_auth_ = true;
      qop = comma == std::string_view::npos ? std::string_view() : qop.substr(comma + 1);
    }
    nc_ = 0;
    return true;
  }
  if (basic && !answered) {
    basic_ = true;
    return true;
  }
  return false;
}

std::string Authenticator::Header(std::string_view method, std::string_view uri) {
  if (basic_) return "Basic " + base::Base64Encode(user_ + ":" + password_);
  if (!digest_) return {};
  std::string ha1 = Md5Hex(user_ + ":" + realm_ + ":" + password_);
  std::string cnonce = cnonce_;
  if (cnonce.empty()) cnonce = base::HexEncode(base::RandomBytes(8));
  if (iequals(algorithm_, "md5-sess")) ha1 = Md5Hex(ha1 + ":" + nonce_ + ":" + cnonce);
  const std::string ha2 = Md5Hex(std::string(method) + ":" + std::string(uri));
  std::string out = "Digest username=\"" + user_ + "\", realm=\"" + realm_ + "\", nonce=\"" +
                    nonce_ + "\", uri=\"" + std::string(uri) + "\"";
  std::string response;
  if (qop_auth_) {
    ++nc_;
    const std::string nc = base::sprintf("%08x", nc_);
    response = Md5Hex(ha1 + ":" + nonce_ + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    out += ", response=\"" + response + "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"";
  } else {
    response = Md5Hex(ha1 + ":" + nonce_ + ":" + ha2);
    out += ", response=\"" + response + "\"";
  }
  if (!algorithm_.empty()) out += ", algorithm=" + algorithm_;
  if (!opaque_.empty()) out += ", opaque=\"" + opaque_ + "\"";
  return out;
}

}  // namespace korvanta::ingest
