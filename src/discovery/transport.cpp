#include "discovery/transport.h"

#include <charconv>

#include "base/error.h"
#include "base/format.h"
#include "onvif/xml.h"

namespace korvanta::discovery {

using onvif::Local;
using onvif::Token;
using onvif::Trim;

awaitable<onvif::HttpResponse> onvifTransport::RoundTrip(onvif::HttpRequest req) const {
  ctx.Check();
  base::Context child = req.Ctx.WithCancel();
  base::Registration reg = ctx.OnDone([child] { child.Cancel(); });
  struct Finally {
    base::Registration& reg;
    base::Context& child;
    ~Finally() {
      reg.Reset();
      child.Cancel();
    }
  } finally{reg, child};
  req.Ctx = child;
  onvif::HttpResponse res = co_await onvif::Fetch(std::move(req), onvif::kMaxInput);
  if (res.TooLong || res.Body.size() > onvif::kMaxInput) {
    throw base::Error("слишком большой ответ ONVIF");
  }
  if (res.Status < 200 || res.Status > 299) {
    throw base::errorf("ONVIF: HTTP %d", res.Status);
  }
  validateSOAPResponse(res.Body, "", false);
  co_return res;
}

onvif::Transport onvifTransport::Sender() const {
  onvifTransport t = *this;
  return [t](onvif::HttpRequest req) -> awaitable<onvif::HttpResponse> {
    onvif::HttpResponse res = co_await t.RoundTrip(std::move(req));
    co_return res;
  };
}

void validateSOAPResponse(std::string_view body, std::string_view requestName, bool allowFault) {
  onvif::Strict r = onvif::ReadStrict(body);
  if (r.err) throw base::Error("повреждён ответ ONVIF: " + base::message(r.err), r.err);
  const std::string want = requestName.empty() ? "" : onvif::Lower(requestName) + "response";
  bool fault = false, confirmed = false;
  for (const Token& t : r.tokens) {
    if (t.kind != Token::Start) continue;
    std::string l = Local(t.name);
    if (l == "fault") fault = true;
    if (want.empty() ? (l.size() >= 8 && l.ends_with("response")) : l == want) confirmed = true;
  }
  if (fault) {
    if (allowFault) return;
    throw base::Error("камера отказала: " + soapFault(body));
  }
  if (!confirmed) throw base::Error("камера не подтвердила команду ONVIF");
}

std::string soapRequestName(std::string_view xml) {
  onvif::Strict r = onvif::ReadStrict(xml);
  for (const Token& t : r.tokens) {
    if (t.kind != Token::Start) continue;
    std::string_view n = t.name;
    std::size_t colon = n.rfind(':');
    return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
  }
  return "";
}

bool soapResponseFault(std::string_view xml) {
  for (const Token& t : onvif::ReadStrict(xml).tokens) {
    if (t.kind == Token::Start && Local(t.name) == "fault") return true;
  }
  return false;
}

std::string soapFault(std::string_view xml) {
  std::string buf, fallback;
  bool reason = false, haveFallback = false;
  for (const Token& t : onvif::ReadLenient(xml)) {
    if (t.kind == Token::Text) {
      buf += t.text;
      continue;
    }
    std::string l = Local(t.name);
    if (t.kind == Token::Start) {
      if (l == "text" || l == "faultstring") {
        buf.clear();
        reason = true;
      } else {
        reason = false;
        if (l == "value") buf.clear();
      }
      continue;
    }
    std::string trimmed(Trim(buf));
    if (reason && l != "value" && !trimmed.empty()) return trimmed;
    if (l == "value" && trimmed.find(':') != std::string::npos && !haveFallback) {
      fallback = trimmed;
      haveFallback = true;
    }
    reason = false;
  }
  return haveFallback ? fallback : "причина не названа";
}

std::int64_t atoi(std::string_view s) {
  s = Trim(s);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return v;
}

double atof(std::string_view s) {
  s = Trim(s);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return v;
}

std::vector<onvifProfile> parseProfiles(std::string_view body) {
  std::vector<onvifProfile> out;
  onvifProfile* cur = nullptr;
  std::string buf;
  for (const Token& t : onvif::ReadLenient(body)) {
    if (t.kind == Token::Text) {
      buf += t.text;
      continue;
    }
    std::string l = Local(t.name);
    if (t.kind == Token::Start) {
      if (l == "profiles") {
        out.emplace_back();
        cur = &out.back();
        cur->Token = onvif::Attr(t, "token");
      } else if (l == "videoencoderconfiguration" && cur) {
        cur->EncoderToken = onvif::Attr(t, "token");
      }
      buf.clear();
      continue;
    }
    std::string_view v = Trim(buf);
    if (cur && !v.empty()) {
      if (l == "name") {
        if (cur->Name.empty()) cur->Name = std::string(v);
      } else if (l == "width") {
        cur->Width = atoi(v);
      } else if (l == "height") {
        cur->Height = atoi(v);
      } else if (l == "frameratelimit") {
        cur->FPS = atoi(v);
      } else if (l == "bitratelimit") {
        cur->Bitrate = atoi(v);
      } else if (l == "govlength") {
        cur->Gop = atoi(v);
      } else if (l == "quality") {
        cur->Quality = atof(v);
      } else if (l == "encoding") {
        cur->Encoding = std::string(v);
      }
    }
    buf.clear();
  }
  return out;
}

std::string parseStreamURI(std::string_view body) {
  std::string buf;
  bool collecting = false;
  for (const Token& t : onvif::ReadLenient(body)) {
    if (t.kind == Token::Text) {
      if (collecting) buf += t.text;
      continue;
    }
    bool uri = Local(t.name) == "uri";
    if (t.kind == Token::Start && uri) {
      buf.clear();
      collecting = true;
    } else if (t.kind == Token::End && uri && collecting) {
      std::string_view v = Trim(buf);
      if (v.starts_with("rtsp://")) return std::string(v);
      collecting = false;
    }
  }
  return std::string(Trim(buf));
}

std::map<std::string, std::string> parseDeviceInfo(std::string_view body) {
  std::map<std::string, std::string> out;
  std::string last, buf;
  for (const Token& t : onvif::ReadLenient(body)) {
    if (t.kind == Token::Text) {
      buf += t.text;
      continue;
    }
    std::string l = Local(t.name);
    if (t.kind == Token::Start) {
      last = l;
    } else if (l == last) {
      std::string_view v = Trim(buf);
      if (!v.empty()) out.emplace(l, std::string(v));
    }
    buf.clear();
  }
  return out;
}

}  // namespace korvanta::discovery
