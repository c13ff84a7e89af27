#include "discovery/quality.h"

#include <re2/re2.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "base/crypto.h"
#include "base/error.h"
#include "base/format.h"
#include "discovery/transport.h"
#include "discovery/vendors.h"
#include "onvif/device.h"
#include "onvif/http.h"
#include "onvif/wsse.h"
#include "onvif/xml.h"

namespace korvanta::discovery {

using onvif::Local;
using onvif::Token;

namespace {

std::string shortest(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

bool nameEnd(std::string_view text, std::size_t at) {
  if (at >= text.size()) return true;
  const char c = text[at];
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '>';
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Declarations, bound as the answer binds them, for the prefixes the
// copied content uses and neither declares itself nor the envelope has.
std::string prefixDeclarations(std::string_view answer, std::string_view content) {
  static const RE2 used("[<\\s]/?([A-Za-z_][A-Za-z0-9_.-]*):[A-Za-z_][A-Za-z0-9_.-]*");
  std::set<std::string> prefixes;
  re2::StringPiece in(content.data(), content.size());
  std::string p;
  while (RE2::FindAndConsume(&in, used, &p)) prefixes.insert(p);
  std::string out;
  for (const std::string& pre : prefixes) {
    if (pre == "xmlns" || pre == "xml" || pre == "s" || pre == "trt" || pre == "tt") continue;
    if (content.find("xmlns:" + pre + "=") != std::string_view::npos) continue;
    const RE2 decl("xmlns:" + RE2::QuoteMeta(pre) + "\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)')");
    std::string dq, sq;
    if (!RE2::PartialMatch(re2::StringPiece(answer.data(), answer.size()), decl, &dq, &sq)) continue;
    out += " xmlns:" + pre + "=\"" + xmlAttr(dq.empty() ? sq : dq) + "\"";
  }
  return out;
}

awaitable<onvif::HttpResponse> call(const onvif::Device& dev, onvif::Request r, base::Context ctx) {
  onvif::HttpResponse res = co_await dev.Call(std::move(r), ctx);
  co_return res;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Quality& q) {
  j = nlohmann::ordered_json::object();
  j["profile"] = q.Profile;
  j["profile_token"] = q.ProfileToken;
  j["encoder_token"] = q.EncoderToken;
  j["encoding"] = q.Encoding;
  j["width"] = q.Width;
  j["height"] = q.Height;
  j["fps"] = q.FPS;
  j["bitrate_kbps"] = q.Bitrate;
  j["gop"] = q.Gop;
  j["quality"] = q.QualityLevel;
}

void to_json(nlohmann::ordered_json& j, const QualityOptions& o) {
  j = nlohmann::ordered_json::object();
  j["resolutions"] = nlohmann::ordered_json::array();
  for (const Resolution& r : o.Resolutions) {
    j["resolutions"].push_back(nlohmann::ordered_json{{"width", r.Width}, {"height", r.Height}});
  }
  j["fps_min"] = o.FPSMin;
  j["fps_max"] = o.FPSMax;
  j["bitrate_min"] = o.BitrateMin;
  j["bitrate_max"] = o.BitrateMax;
  j["gop_min"] = o.GopMin;
  j["gop_max"] = o.GopMax;
  j["quality_min"] = o.QualityMin;
  j["quality_max"] = o.QualityMax;
}

awaitable<std::vector<Quality>> Qualities(base::Context ctx, Device d, std::string user,
                                          std::string password) {
  onvif::Device dev = co_await newONVIFDevice(ctx, d, user, password);
  onvif::HttpResponse res;
  bool failed = false;
  try {
    res = co_await call(dev, onvif::GetProfiles(), ctx);
  } catch (...) {
    failed = true;
  }
  if (failed) {
    throw base::Error(
        "камера не ответила по ONVIF — проверьте логин, пароль и что ONVIF включён на камере");
  }
  std::vector<Quality> out;
  for (const onvifProfile& p : parseProfiles(res.Body)) {
    Quality q;
    q.Profile = p.Name;
    q.ProfileToken = p.Token;
    q.EncoderToken = p.EncoderToken;
    q.Encoding = p.Encoding;
    q.Width = p.Width;
    q.Height = p.Height;
    q.FPS = p.FPS;
    q.Bitrate = p.Bitrate;
    q.Gop = p.Gop;
    q.QualityLevel = p.Quality;
    out.push_back(std::move(q));
  }
  co_return out;
}

awaitable<QualityOptions> AllowedQuality(base::Context ctx, Device d, std::string user,
                                         std::string password, std::string profileToken) {
  onvif::Device dev = co_await newONVIFDevice(ctx, d, user, password);
  onvif::HttpResponse res;
  std::exception_ptr err;
  try {
    res = co_await call(dev, onvif::GetVideoEncoderConfigurationOptions("", profileToken), ctx);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) throw base::errorf("GetVideoEncoderConfigurationOptions: %w", err);
  co_return parseEncoderOptions(res.Body);
}

QualityOptions parseEncoderOptions(std::string_view body) {
  enum class Range { None, Bitrate, Quality, FPS, Gop, Interval };
  QualityOptions o;
  Range cur = Range::None;
  bool inRes = false;
  std::int64_t w = 0, h = 0;
  std::string buf;
  for (const Token& t : onvif::ReadLenient(body)) {
    if (t.kind == Token::Text) {
      buf += t.text;
      continue;
    }
    const std::string l = Local(t.name);
    if (t.kind == Token::Start) {
      if (l == "bitraterange") cur = Range::Bitrate;
      else if (l == "qualityrange") cur = Range::Quality;
      else if (l == "frameraterange") cur = Range::FPS;
      else if (l == "govlengthrange") cur = Range::Gop;
      else if (l == "encodinginterval") cur = Range::Interval;
      else if (l == "resolutionsavailable") {
        inRes = true;
        w = h = 0;
      }
      buf.clear();
      continue;
    }
    if (l == "resolutionsavailable") {
      if (w > 0 && h > 0) {
        Resolution r{w, h};
        bool seen = false;
        for (const Resolution& x : o.Resolutions) seen = seen || x == r;
        if (!seen) o.Resolutions.push_back(r);
      }
      inRes = false;
    } else if (inRes && l == "width") {
      w = atoi(buf);
    } else if (inRes && l == "height") {
      h = atoi(buf);
    } else if (l == "min" || l == "max") {
      const bool min = l == "min";
      switch (cur) {
        case Range::Bitrate: (min ? o.BitrateMin : o.BitrateMax) = atoi(buf); break;
        case Range::FPS: (min ? o.FPSMin : o.FPSMax) = atoi(buf); break;
        case Range::Gop: (min ? o.GopMin : o.GopMax) = atoi(buf); break;
        case Range::Quality: (min ? o.QualityMin : o.QualityMax) = atof(buf); break;
        default: break;
      }
    } else if (l == "bitraterange" || l == "qualityrange" || l == "frameraterange" ||
               l == "govlengthrange") {
      cur = Range::None;
    }
    buf.clear();
  }
  return o;
}

awaitable<void> SetQuality(base::Context ctx, Device d, std::string user, std::string password,
                           Quality q) {
  if (q.EncoderToken.empty()) throw base::Error("камера не назвала настройку кодирования");
  const std::string endpoint = mediaEndpoint(d);
  std::string patched;
  try {
    patched = co_await patchedConfig(ctx, d, user, password, q);
  } catch (...) {
    patched.clear();
  }
  std::exception_ptr err;
  std::string answer;
  if (!patched.empty()) {
    try {
      answer = co_await soapPost(ctx, endpoint, user, password, patched);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) throw base::errorf("SetVideoEncoderConfiguration: %w", err);
    if (!soapResponseFault(answer)) co_return;
  }
  try {
    answer = co_await soapPost(ctx, endpoint, user, password, rebuiltOperation(q));
  } catch (...) {
    err = std::current_exception();
  }
  if (err) throw base::errorf("SetVideoEncoderConfiguration: %w", err);
  if (soapResponseFault(answer)) throw base::errorf("камера отказала: %s", soapFault(answer));
}

awaitable<std::string> patchedConfig(base::Context ctx, Device d, std::string user,
                                     std::string password, Quality q) {
  onvif::Device dev = co_await newONVIFDevice(ctx, d, user, password);
  onvif::HttpResponse res = co_await call(dev, onvif::GetProfiles(), ctx);
  if (res.TooLong || res.Body.size() > onvif::kMaxInput) throw base::Error("слишком большой ответ ONVIF");
  co_return patchedOperation(res.Body, q);
}

std::string patchedOperation(std::string_view answer, const Quality& q) {
  auto configs = rawEncoderConfigs(answer);
  auto it = configs.find(q.EncoderToken);
  if (it == configs.end()) return "";
  std::string content = innerXML(it->second);
  if (content.empty()) return "";
  if (q.Width > 0 && q.Height > 0) {
    content = setElem(content, "Width", std::to_string(q.Width));
    content = setElem(content, "Height", std::to_string(q.Height));
  }
  if (q.FPS > 0) content = setElem(content, "FrameRateLimit", std::to_string(q.FPS));
  if (q.Bitrate > 0) content = setElem(content, "BitrateLimit", std::to_string(q.Bitrate));
  if (q.Gop > 0) content = setElem(content, "GovLength", std::to_string(q.Gop));
  if (q.QualityLevel > 0) content = setElem(content, "Quality", shortest(q.QualityLevel));
  std::string s = "<trt:SetVideoEncoderConfiguration>\n";
  s += "<trt:Configuration token=\"" + xmlAttr(q.EncoderToken) + "\"" +
       prefixDeclarations(answer, content) + ">" + content + "</trt:Configuration>\n";
  s += "<trt:ForcePersistence>true</trt:ForcePersistence>\n";
  s += "</trt:SetVideoEncoderConfiguration>";
  return s;
}

std::string rebuiltOperation(const Quality& q) {
  const bool blank = onvif::Trim(q.Encoding).empty();
  std::string s = "<trt:SetVideoEncoderConfiguration>\n";
  s += "<trt:Configuration token=\"" + xmlAttr(q.EncoderToken) + "\">\n";
  s += "<tt:Name>" + xmlText(q.Profile) + "</tt:Name><tt:UseCount>1</tt:UseCount>\n";
  s += "<tt:Encoding>" + (blank ? std::string("H264") : xmlText(upper(q.Encoding))) + "</tt:Encoding>\n";
  s += "<tt:Resolution><tt:Width>" + std::to_string(q.Width) + "</tt:Width><tt:Height>" +
       std::to_string(q.Height) + "</tt:Height></tt:Resolution>\n";
  s += "<tt:Quality>" + (q.QualityLevel > 0 ? shortest(q.QualityLevel) : std::string("4")) +
       "</tt:Quality>\n";
  s += "<tt:RateControl><tt:FrameRateLimit>" + std::to_string(q.FPS) +
       "</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>" +
       std::to_string(q.Bitrate) + "</tt:BitrateLimit></tt:RateControl>\n";
  if (q.Gop > 0) {
    s += "<tt:H264><tt:GovLength>" + std::to_string(q.Gop) +
         "</tt:GovLength><tt:H264Profile>Main</tt:H264Profile></tt:H264>";
  }
  s += "\n<tt:SessionTimeout>PT60S</tt:SessionTimeout>\n";
  s += "</trt:Configuration>\n";
  s += "<trt:ForcePersistence>true</trt:ForcePersistence>\n";
  s += "</trt:SetVideoEncoderConfiguration>";
  return s;
}

std::map<std::string, std::string> rawEncoderConfigs(std::string_view text) {
  static constexpr std::string_view kName = "VideoEncoderConfiguration";
  std::map<std::string, std::string> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(kName, from);
    if (at == std::string_view::npos) break;
    const std::size_t end = at + kName.size();
    from = end;
    if (!nameEnd(text, end)) continue;
    const std::size_t lt = text.rfind('<', at);
    if (lt == std::string_view::npos || text.substr(lt).starts_with("</")) continue;
    const std::string closing = "</" + std::string(text.substr(lt + 1, end - lt - 1)) + ">";
    const std::size_t close = text.find(closing, end);
    if (close == std::string_view::npos) continue;
    const std::string_view element = text.substr(lt, close + closing.size() - lt);
    const std::string token = attrValue(element, "token");
    if (!token.empty()) out[token] = std::string(element);
    from = close + closing.size();
  }
  return out;
}

std::string attrValue(std::string_view text, std::string_view name) {
  const std::string key = std::string(name) + "=\"";
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return "";
  const std::size_t start = at + key.size();
  const std::size_t end = text.find('"', start);
  if (end == std::string_view::npos) return "";
  return std::string(text.substr(start, end - start));
}

std::string innerXML(std::string_view element) {
  const std::size_t gt = element.find('>');
  const std::size_t lt = element.rfind("</");
  if (gt == std::string_view::npos || lt == std::string_view::npos || lt < gt) return "";
  return std::string(element.substr(gt + 1, lt - gt - 1));
}

long findElem(std::string_view xml, std::string_view name) {
  for (std::size_t at = xml.find(name); at != std::string_view::npos; at = xml.find(name, at + 1)) {
    if (!nameEnd(xml, at + name.size())) continue;
    const std::size_t lt = xml.rfind('<', at);
    if (lt == std::string_view::npos || xml.substr(lt).starts_with("</")) continue;
    const std::string_view between = xml.substr(lt + 1, at - lt - 1);
    if (between.find_first_of("<> /") != std::string_view::npos) continue;
    return static_cast<long>(lt);
  }
  return -1;
}

std::string setElem(std::string_view xml, std::string_view name, std::string_view value) {
  const long lt = findElem(xml, name);
  if (lt < 0) return std::string(xml);
  const std::size_t gt = xml.find('>', static_cast<std::size_t>(lt));
  if (gt == std::string_view::npos) return std::string(xml);
  // A self-closing element has no content to replace; it stays as it is.
  if (gt > 0 && xml[gt - 1] == '/') return std::string(xml);
  const std::size_t close = xml.find("</", gt);
  if (close == std::string_view::npos) return std::string(xml);
  std::string out(xml.substr(0, gt + 1));
  out += value;
  out += xml.substr(close);
  return out;
}

std::string mediaEndpoint(const Device& d) {
  const int port = onvifPort(d);
  if (!d.XAddr.empty()) {
    const std::string_view hp = serviceHostPort(d.XAddr);
    if (!hp.empty()) return "http://" + std::string(hp) + "/onvif/media_service";
  }
  return "http://" + joinHostPort(d.Host, port) + "/onvif/media_service";
}

std::string soapEnvelope(std::string_view user, std::string_view password, std::string_view op) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<s:Envelope xmlns:s=\"" + std::string(onvif::kSoapNS) + "\"\n xmlns:trt=\"" +
       std::string(onvif::kMediaNS) + "\"\n xmlns:tt=\"" + std::string(onvif::kSchemaNS) + "\">";
  if (!user.empty()) {
    const onvif::UsernameToken t = onvif::NewToken(std::string(user), password);
    s += "<s:Header><Security s:mustUnderstand=\"1\" xmlns=\"" + std::string(onvif::kSecextNS) + "\">\n";
    s += "<UsernameToken><Username>" + xmlText(user) + "</Username>\n";
    s += "<Password Type=\"" + std::string(onvif::kPasswordDigestType) + "\">" + t.Digest + "</Password>\n";
    s += "<Nonce EncodingType=\"" + std::string(onvif::kBase64EncodingType) + "\">" +
         base::Base64Encode(t.Nonce) + "</Nonce>\n";
    s += "<Created xmlns=\"" + std::string(onvif::kUtilityNS) + "\">" + t.Created + "</Created>\n";
    s += "</UsernameToken></Security></s:Header>";
  }
  s += "<s:Body>" + std::string(op) + "</s:Body></s:Envelope>";
  return s;
}

awaitable<std::string> soapPost(base::Context ctx, std::string address, std::string user,
                                std::string password, std::string operation) {
  onvif::HttpRequest req;
  req.Method = "POST";
  req.URL = address;
  req.Header = {{"Content-Type", std::string(onvif::kSoapContentType)}};
  req.Body = soapEnvelope(user, password, operation);
  req.Ctx = ctx.WithTimeout(std::chrono::seconds(10));
  onvif::HttpResponse res = co_await onvif::Fetch(std::move(req), onvif::kMaxInput);
  if (res.TooLong || res.Body.size() > onvif::kMaxInput) throw base::Error("слишком большой ответ ONVIF");
  if (res.Status < 200 || res.Status > 299) {
    throw base::errorf("камера ответила %s", std::to_string(res.Status) + " " + res.Reason);
  }
  validateSOAPResponse(res.Body, soapRequestName(operation), true);
  co_return res.Body;
}

std::string xmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string xmlAttr(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

}  // namespace korvanta::discovery
