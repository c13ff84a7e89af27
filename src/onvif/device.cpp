#include "onvif/device.h"

#include <charconv>

#include "base/error.h"
#include "onvif/wsse.h"
#include "onvif/xml.h"

namespace korvanta::onvif {

namespace {

std::string num(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string el(std::string_view name, std::string_view text) {
  std::string s;
  s.append("<").append(name).append(">").append(Escape(text)).append("</").append(name).append(">");
  return s;
}

}  // namespace

Request GetCapabilities() {
  return {"device", "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>"};
}

Request GetDeviceInformation() { return {"device", "<tds:GetDeviceInformation/>"}; }

Request GetProfiles() { return {"media", "<trt:GetProfiles/>"}; }

Request GetStreamUri(std::string_view profileToken, std::string_view stream,
                     std::string_view protocol) {
  std::string b = "<trt:GetStreamUri><trt:StreamSetup>";
  b += el("tt:Stream", stream);
  b += "<tt:Transport>" + el("tt:Protocol", protocol) + "</tt:Transport>";
  b += "</trt:StreamSetup>" + el("trt:ProfileToken", profileToken) + "</trt:GetStreamUri>";
  return {"media", b};
}

Request GetVideoEncoderConfigurationOptions(std::string_view configurationToken,
                                            std::string_view profileToken) {
  std::string b = "<trt:GetVideoEncoderConfigurationOptions>";
  if (!configurationToken.empty()) b += el("trt:ConfigurationToken", configurationToken);
  if (!profileToken.empty()) b += el("trt:ProfileToken", profileToken);
  b += "</trt:GetVideoEncoderConfigurationOptions>";
  return {"media", b};
}

Request GetConfigurations() { return {"ptz", "<tptz:GetConfigurations/>"}; }

Request GetPresets(std::string_view profileToken) {
  return {"ptz", "<tptz:GetPresets>" + el("tptz:ProfileToken", profileToken) + "</tptz:GetPresets>"};
}

Request SetPreset(std::string_view profileToken, std::string_view presetName,
                  std::string_view presetToken) {
  std::string b = "<tptz:SetPreset>" + el("tptz:ProfileToken", profileToken);
  if (!presetName.empty()) b += el("tptz:PresetName", presetName);
  if (!presetToken.empty()) b += el("tptz:PresetToken", presetToken);
  return {"ptz", b + "</tptz:SetPreset>"};
}

Request GotoPreset(std::string_view profileToken, std::string_view presetToken) {
  return {"ptz", "<tptz:GotoPreset>" + el("tptz:ProfileToken", profileToken) +
                     el("tptz:PresetToken", presetToken) + "</tptz:GotoPreset>"};
}

Request ContinuousMove(std::string_view profileToken, Velocity v, std::string_view timeout) {
  std::string b = "<tptz:ContinuousMove>" + el("tptz:ProfileToken", profileToken);
  b += "<tptz:Velocity><tt:PanTilt x=\"" + num(v.X) + "\" y=\"" + num(v.Y) +
       "\"/><tt:Zoom x=\"" + num(v.Zoom) + "\"/></tptz:Velocity>";
  if (!timeout.empty()) b += el("tptz:Timeout", timeout);
  return {"ptz", b + "</tptz:ContinuousMove>"};
}

Request Stop(std::string_view profileToken, bool panTilt, bool zoom) {
  std::string b = "<tptz:Stop>" + el("tptz:ProfileToken", profileToken);
  b += el("tptz:PanTilt", panTilt ? "true" : "false");
  b += el("tptz:Zoom", zoom ? "true" : "false");
  return {"ptz", b + "</tptz:Stop>"};
}

std::string Envelope(std::string_view body, std::string_view user, std::string_view password) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"";
  s.append(kSoapNS).append("\" xmlns:tds=\"").append(kDeviceNS);
  s.append("\" xmlns:trt=\"").append(kMediaNS).append("\" xmlns:tptz=\"").append(kPTZNS);
  s.append("\" xmlns:tt=\"").append(kSchemaNS).append("\">");
  if (!user.empty() && !password.empty()) {
    s += "<s:Header>" + SecurityElement(NewToken(std::string(user), password)) + "</s:Header>";
  }
  s.append("<s:Body>").append(body).append("</s:Body></s:Envelope>");
  return s;
}

std::string ReplaceHost(std::string_view addr, std::string_view hostport) {
  std::size_t sep = addr.find("://");
  if (sep == std::string_view::npos) return std::string(addr);
  std::size_t path = addr.find_first_of("/?#", sep + 3);
  std::string out(addr.substr(0, sep + 3));
  out += hostport;
  if (path != std::string_view::npos) out += addr.substr(path);
  return out;
}

std::map<std::string, std::string> ParseCapabilities(std::string_view body) {
  std::map<std::string, std::string> out;
  std::vector<std::string> open;
  std::string text;
  for (const Token& t : ReadLenient(body)) {
    if (t.kind == Token::Start) {
      open.push_back(Local(t.name));
      text.clear();
    } else if (t.kind == Token::Text) {
      text += t.text;
    } else {
      if (!open.empty()) {
        if (open.back() == "xaddr" && open.size() >= 2) {
          std::string_view addr = Trim(text);
          if (!addr.empty()) out.emplace(open[open.size() - 2], std::string(addr));
        }
        open.pop_back();
      }
      text.clear();
    }
  }
  return out;
}

awaitable<Device> Device::Open(std::string address, std::string user, std::string password,
                               HttpClient client) {
  Device d;
  d.address_ = address;
  d.user_ = std::move(user);
  d.password_ = std::move(password);
  d.client_ = std::move(client);
  const std::string service = "http://" + address + "/onvif/device_service";
  d.endpoints_["device"] = service;
  std::exception_ptr err;
  try {
    HttpRequest req;
    req.URL = service;
    req.Header = {{"Content-Type", std::string(kSoapContentType)}};
    req.Body = Envelope(GetCapabilities().Body, d.user_, d.password_);
    HttpResponse res = co_await d.client_.Do(std::move(req));
    if (res.Status != 200) {
      throw base::Error("HTTP " + std::to_string(res.Status));
    }
    for (auto& [name, addr] : ParseCapabilities(res.Body)) {
      d.endpoints_[name] = ReplaceHost(addr, address);
    }
    co_return d;
  } catch (...) {
    err = std::current_exception();
  }
  throw base::Error("camera is not available at " + address + " or it does not support ONVIF services",
                    err);
}

std::string Device::Endpoint(std::string_view service) const {
  std::string want = Lower(service);
  if (auto it = endpoints_.find(want); it != endpoints_.end()) return it->second;
  for (const auto& [name, addr] : endpoints_) {
    if (name.find(want) != std::string::npos) return addr;
  }
  throw base::Error("target endpoint service not found");
}

awaitable<HttpResponse> Device::Call(Request r, base::Context ctx) const {
  HttpRequest req;
  req.URL = Endpoint(r.Service);
  req.Header = {{"Content-Type", std::string(kSoapContentType)}};
  req.Body = Envelope(r.Body, user_, password_);
  req.Ctx = ctx;
  HttpResponse res = co_await client_.Do(std::move(req));
  co_return res;
}

}  // namespace korvanta::onvif
