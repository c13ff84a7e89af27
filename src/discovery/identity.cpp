#include "discovery/identity.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"
#include "discovery/transport.h"
#include "discovery/url.h"
#include "discovery/vendors.h"
#include "onvif/device.h"

namespace korvanta::discovery {

namespace {

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

constexpr int kSubWidthLimit = 1024;

}  // namespace

void to_json(nlohmann::ordered_json& j, const Device& d) {
  j = nlohmann::ordered_json::object();
  j["host"] = d.Host;
  j["ports"] = d.Ports;
  if (!d.MAC.empty()) j["mac"] = d.MAC;
  j["vendor"] = d.Vendor;
  j["vendor_id"] = d.VendorID;
  if (!d.Model.empty()) j["model"] = d.Model;
  if (!d.Firmware.empty()) j["firmware"] = d.Firmware;
  if (!d.Serial.empty()) j["serial"] = d.Serial;
  if (!d.XAddr.empty()) j["xaddr"] = d.XAddr;
  if (d.PTZ) j["ptz"] = true;
  j["found_by"] = d.Found;
  j["confidence"] = d.Confidence;
}

void to_json(nlohmann::ordered_json& j, const StreamCandidate& c) {
  j = nlohmann::ordered_json::object();
  j["role"] = c.Role;
  j["uri"] = c.URI;
  if (!c.Profile.empty()) j["profile"] = c.Profile;
  if (c.Width != 0) j["width"] = c.Width;
  if (c.Height != 0) j["height"] = c.Height;
  j["source"] = c.Source;
}

std::string_view serviceHostPort(std::string_view addr) {
  if (addr.starts_with("http://")) {
    addr.remove_prefix(7);
  } else if (addr.starts_with("https://")) {
    addr.remove_prefix(8);
  }
  return addr.substr(0, addr.find('/'));
}

int onvifPort(const Device& d) {
  if (auto v = VendorByID(d.VendorID)) {
    for (int p : v->ONVIFPorts) {
      if (contains(d.Ports, p)) return p;
    }
  }
  for (int p : d.Ports) {
    if (p == 80 || p == 2020 || p == 8000 || p == 8899) return p;
  }
  return 80;
}

awaitable<onvif::Device> newONVIFDevice(base::Context ctx, const Device& d, std::string user,
                                        std::string password) {
  const std::string addr(
      serviceHostPort(d.XAddr.empty() ? joinHostPort(d.Host, onvifPort(d)) : d.XAddr));
  onvifTransport t{ctx};
  onvif::HttpClient client{std::chrono::seconds(6), t.Sender()};
  onvif::Device dev =
      co_await onvif::Device::Open(addr, std::move(user), std::move(password), std::move(client));
  co_return dev;
}

awaitable<void> Identify(base::Context ctx, Device& d, std::string user, std::string password) {
  std::exception_ptr err;
  onvif::Device dev;
  try {
    dev = co_await newONVIFDevice(ctx, d, user, password);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) throw base::errorf("устройство не отвечает по ONVIF: %w", err);
  onvif::HttpResponse res;
  try {
    onvif::Request req = onvif::GetDeviceInformation();
    res = co_await dev.Call(std::move(req), ctx);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) throw base::errorf("GetDeviceInformation: %w", err);
  auto info = parseDeviceInfo(res.Body);
  if (!info["model"].empty()) d.Model = info["model"];
  d.Firmware = info["firmwareversion"];
  d.Serial = info["serialnumber"];
  d.Confidence = kByONVIF;
  if (dev.Endpoints().count("ptz")) d.PTZ = true;
  if (d.XAddr.empty()) {
    if (auto it = dev.Endpoints().find("device"); it != dev.Endpoints().end()) d.XAddr = it->second;
  }
  std::vector<std::string> found;
  for (const std::string& f : d.Found) {
    if (std::find(found.begin(), found.end(), f) == found.end()) found.push_back(f);
  }
  if (std::find(found.begin(), found.end(), kFoundONVIF) == found.end()) found.push_back(kFoundONVIF);
  d.Found = std::move(found);
  const std::string& maker = info["manufacturer"];
  if (!maker.empty()) {
    d.Vendor = maker;
    if (auto v = VendorByMarkers(maker)) {
      d.VendorID = v->ID;
      d.Vendor = v->Title;
    }
  }
}

awaitable<std::vector<StreamCandidate>> streamsViaONVIF(base::Context ctx, Device d,
                                                        std::string user, std::string password) {
  onvif::Device dev = co_await newONVIFDevice(ctx, d, user, password);
  std::exception_ptr err;
  onvif::HttpResponse res;
  try {
    onvif::Request req = onvif::GetProfiles();
    res = co_await dev.Call(std::move(req), ctx);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) throw base::errorf("GetProfiles: %w", err);
  const std::vector<onvifProfile> profiles = parseProfiles(res.Body);
  if (profiles.empty()) {
    throw base::Error("камера не отдала потоки по ONVIF — проверьте логин и пароль");
  }
  std::vector<StreamCandidate> out;
  for (const onvifProfile& p : profiles) {
    std::string uri;
    try {
      onvif::Request req = onvif::GetStreamUri(p.Token, "RTP-Unicast", "RTSP");
      onvif::HttpResponse r = co_await dev.Call(std::move(req), ctx);
      uri = parseStreamURI(r.Body);
    } catch (...) {
      continue;
    }
    if (uri.empty()) continue;
    StreamCandidate c;
    c.URI = withCredentials(uri, user, password);
    c.Profile = p.Name;
    c.Width = static_cast<int>(p.Width);
    c.Height = static_cast<int>(p.Height);
    c.Source = "onvif";
    out.push_back(std::move(c));
  }
  if (out.empty()) throw base::Error("ONVIF не дал адрес потока — задайте адрес вручную");
  assignRoles(out);
  co_return out;
}

awaitable<std::vector<StreamCandidate>> Streams(base::Context ctx, Device d, std::string user,
                                                std::string password) {
  std::vector<StreamCandidate> out;
  try {
    out = co_await streamsViaONVIF(ctx, d, user, password);
  } catch (...) {
    out.clear();
  }
  if (!out.empty()) co_return out;
  co_return streamsViaTemplates(d, user, password);
}

void assignRoles(std::vector<StreamCandidate>& c) {
  if (c.empty()) return;
  for (auto& s : c) s.Role.clear();
  auto area = [](const StreamCandidate& s) {
    return static_cast<long long>(s.Width) * static_cast<long long>(s.Height);
  };
  std::size_t main = 0, small = 0;
  for (std::size_t i = 1; i < c.size(); ++i) {
    if (area(c[i]) > area(c[main])) main = i;
    if (area(c[i]) < area(c[small])) small = i;
  }
  c[main].Role = "main";
  bool sub = false;
  if (small != main && c[small].Width > 0 && c[small].Width <= kSubWidthLimit) {
    c[small].Role = "sub";
    sub = true;
  }
  if (c.size() >= 2 && !sub) {
    for (std::size_t i = c.size(); i-- > 0;) {
      if (c[i].Role != "main") {
        c[i].Role = "sub";
        break;
      }
    }
  }
}

std::vector<StreamCandidate> streamsViaTemplates(const Device& d, std::string_view user,
                                                 std::string_view password) {
  auto v = VendorByID(d.VendorID);
  if (!v || v->Main.empty()) return {};
  const int port = contains(d.Ports, 8554) ? 8554 : 554;
  std::vector<StreamCandidate> out;
  StreamCandidate m;
  m.Role = "main";
  m.URI = v->StreamURL(d.Host, port, "main", user, password);
  m.Source = "шаблон " + v->Title;
  out.push_back(m);
  if (!v->Sub.empty()) {
    StreamCandidate s;
    s.Role = "sub";
    s.URI = v->StreamURL(d.Host, port, "sub", user, password);
    s.Source = m.Source;
    out.push_back(std::move(s));
  }
  return out;
}

std::string withCredentials(std::string_view uri, std::string_view user, std::string_view password) {
  if (user.empty()) return std::string(uri);
  auto u = parseURL(uri);
  if (!u || (u->Scheme != "rtsp" && u->Scheme != "rtsps") || u->HasUser || !u->HasAuthority) {
    return std::string(uri);
  }
  u->HasUser = true;
  u->UserInfo = escapeUserInfo(user) + ":" + escapeUserInfo(password);
  return u->String();
}

}  // namespace korvanta::discovery
