#include "discovery/connect.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/asio.h"
#include "base/error.h"
#include "base/format.h"
#include "discovery/scan.h"
#include "discovery/url.h"
#include "discovery/vendors.h"
#include "onvif/xml.h"
#include "probe/probe.h"

namespace korvanta::discovery {

using namespace std::chrono_literals;

namespace {

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void copyIdentity(ConnectResult& r, const Device& d) {
  r.Vendor = d.Vendor;
  r.VendorID = d.VendorID;
  r.Model = d.Model;
  r.Firmware = d.Firmware;
  r.XAddr = d.XAddr;
  r.PTZ = d.PTZ;
}

std::string onvifLabel(const StreamCandidate& c) {
  return "ONVIF: " + (c.Profile.empty() ? std::string("профиль") : c.Profile);
}

// Tests the candidates in order; working ones join the streams.
awaitable<void> tryCandidates(base::Context ctx, std::vector<StreamCandidate> cands,
                              std::string_view skipSameAs, ConnectResult& r) {
  for (StreamCandidate& c : cands) {
    if (!skipSameAs.empty() && sameStream(c.URI, skipSameAs)) continue;
    const std::string label = onvifLabel(c);
    Attempt a = co_await attempt(ctx, c.URI, label);
    r.Attempts.push_back(a);
    if (!a.OK) continue;
    if (a.Width > 0) {
      c.Width = a.Width;
      c.Height = a.Height;
    }
    if (c.Source.empty()) c.Source = label;
    r.Streams.push_back(std::move(c));
  }
}

awaitable<std::vector<StreamCandidate>> tryTemplates(base::Context ctx, const Device& rec,
                                                     std::string user, std::string password,
                                                     int port, std::vector<Attempt>& attempts) {
  auto has = [&](int p) { return std::find(rec.Ports.begin(), rec.Ports.end(), p) != rec.Ports.end(); };
  if (port == 0) port = has(8554) && !has(554) ? 8554 : 554;
  std::vector<const Vendor*> rows;
  for (const Vendor& v : Vendors()) {
    if (v.ID == rec.VendorID) rows.push_back(&v);
  }
  for (const Vendor& v : Vendors()) {
    if (v.ID != rec.VendorID) rows.push_back(&v);
  }
  std::set<std::string> tried;
  for (const Vendor* v : rows) {
    if (v->Main.empty()) continue;
    const std::string main = v->StreamURL(rec.Host, port, "main", user, password);
    if (main.empty() || !tried.insert(main).second) continue;
    const std::string source = "шаблон " + v->Title;
    Attempt a = co_await attempt(ctx, main, source);
    attempts.push_back(a);
    if (a.OK) {
      std::vector<StreamCandidate> out;
      StreamCandidate m;
      m.URI = main;
      m.Source = source;
      m.Width = a.Width;
      m.Height = a.Height;
      out.push_back(std::move(m));
      if (!v->Sub.empty()) {
        const std::string sub = v->StreamURL(rec.Host, port, "sub", user, password);
        Attempt b = co_await attempt(ctx, sub, source + ", второй поток");
        attempts.push_back(b);
        if (b.OK) {
          StreamCandidate s;
          s.URI = sub;
          s.Source = source;
          s.Width = b.Width;
          s.Height = b.Height;
          out.push_back(std::move(s));
        }
      }
      co_return out;
    }
    if (ctx.Done()) break;
  }
  co_return std::vector<StreamCandidate>{};
}

bool rtspScheme(const std::optional<URL>& u) { return u && (u->Scheme == "rtsp" || u->Scheme == "rtsps"); }

awaitable<Connected> connectDirect(base::Context ctx, std::string address, std::string user,
                                   std::string password, std::string second) {
  Connected out;
  ConnectResult& r = out.Result;
  auto u = parseURL(address);
  if (!u) {
    out.Err = std::make_exception_ptr(base::errorf(
        "не разобрать адрес: %w", base::Error(base::sprintf("parse %q: invalid URL", address))));
    co_return out;
  }
  if (u->Scheme != "rtsp" && u->Scheme != "rtsps") {
    out.Err = std::make_exception_ptr(base::errorf("нужен rtsp://, а не %s://", u->Scheme));
    co_return out;
  }
  if (user.empty() && u->HasUser) {
    const auto colon = u->UserInfo.find(':');
    user = unescape(u->UserInfo.substr(0, colon));
    password = colon == std::string::npos ? "" : unescape(u->UserInfo.substr(colon + 1));
  }
  r.Host = u->Hostname();
  const std::string uri = withCredentials(address, user, password);
  Attempt a = co_await attempt(ctx, uri, kManual);
  r.Attempts.push_back(a);
  if (!a.OK) {
    out.Err = std::make_exception_ptr(base::Error(verdict({a})));
    co_return out;
  }
  StreamCandidate first;
  first.URI = uri;
  first.Source = kManual;
  first.Width = a.Width;
  first.Height = a.Height;
  r.Streams.push_back(first);

  Device rec;
  rec.Host = r.Host;
  rec.VendorID = kGenericID;
  rec.Ports = co_await openPorts(ctx, rec.Host);
  bool identified = true;
  try {
    co_await Identify(ctx, rec, user, password);
  } catch (...) {
    identified = false;
  }
  if (identified) copyIdentity(r, rec);

  if (!second.empty()) {
    r.Streams[0].Role = "main";
    auto su = parseURL(second);
    if (!rtspScheme(su)) {
      out.Err = std::make_exception_ptr(base::Error("второй поток: нужен адрес, начиная с rtsp://"));
      co_return out;
    }
    const std::string suri = withCredentials(second, user, password);
    Attempt b = co_await attempt(ctx, suri, kManual);
    r.Attempts.push_back(b);
    if (!b.OK) {
      out.Err = std::make_exception_ptr(base::Error("второй поток не отвечает"));
      co_return out;
    }
    StreamCandidate s;
    s.Role = "sub";
    s.URI = suri;
    s.Source = kManual;
    s.Width = b.Width;
    s.Height = b.Height;
    r.Streams.push_back(std::move(s));
    co_return out;
  }
  std::vector<StreamCandidate> cands;
  bool viaONVIF = true;
  try {
    cands = co_await streamsViaONVIF(ctx, rec, user, password);
  } catch (...) {
    viaONVIF = false;
  }
  if (viaONVIF) co_await tryCandidates(ctx, std::move(cands), address, r);
  assignRoles(r.Streams);
  co_return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ConnectResult& r) {
  j = nlohmann::ordered_json::object();
  j["host"] = r.Host;
  if (!r.Vendor.empty()) j["vendor"] = r.Vendor;
  if (!r.VendorID.empty()) j["vendor_id"] = r.VendorID;
  if (!r.Model.empty()) j["model"] = r.Model;
  if (!r.Firmware.empty()) j["firmware"] = r.Firmware;
  if (!r.XAddr.empty()) j["xaddr"] = r.XAddr;
  j["ptz"] = r.PTZ;
  if (!r.Ports.empty()) j["ports"] = r.Ports;
  j["streams"] = nlohmann::ordered_json::array();
  for (const auto& s : r.Streams) j["streams"].push_back(s);
  j["attempts"] = nlohmann::ordered_json::array();
  for (const auto& a : r.Attempts) j["attempts"].push_back(a);
}

awaitable<Attempt> attempt(base::Context ctx, std::string uri, std::string label) {
  probe::Result res = co_await base::RunBlocking(
      [ctx, uri] { return probe::Try(ctx, uri, "tcp", std::chrono::seconds(3)); });
  Attempt a;
  a.URI = hidePassword(uri);
  a.Source = std::move(label);
  a.OK = res.OK;
  a.Error = res.Error;
  a.Width = static_cast<int>(res.Width);
  a.Height = static_cast<int>(res.Height);
  a.FPS = res.MeasuredFPS;
  a.Kbps = static_cast<int>(res.BitrateKbps);
  co_return a;
}

bool sameStream(std::string_view a, std::string_view b) {
  auto ua = parseURL(a), ub = parseURL(b);
  if (ua && ub) return ua->Path == ub->Path && ua->RawQuery == ub->RawQuery;
  return a == b;
}

awaitable<Connected> Connect(base::Context ctx, std::string address, std::string user,
                             std::string password, std::string mode, std::string second) {
  const std::string given = address;
  address = std::string(onvif::Trim(address));
  user = std::string(onvif::Trim(user));
  Connected out;
  ConnectResult& r = out.Result;
  auto fail = [&](std::string msg) { out.Err = std::make_exception_ptr(base::Error(std::move(msg))); };
  if (address.empty()) {
    fail("не указан адрес");
    co_return out;
  }
  if (address.find("://") != std::string::npos) {
    Connected direct = co_await connectDirect(ctx, address, user, password,
                                              std::string(onvif::Trim(second)));
    co_return direct;
  }
  if (mode == "manual") {
    fail("нужен адрес целиком, начиная с rtsp://");
    co_return out;
  }
  if (const auto at = address.rfind('@'); at != std::string::npos) {
    const std::string cred = address.substr(0, at);
    if (user.empty()) {
      const auto colon = cred.find(':');
      user = cred.substr(0, colon);
      password = colon == std::string::npos ? "" : cred.substr(colon + 1);
    }
    address = address.substr(at + 1);
  }
  auto [host, port] = splitHostPort(address);
  if (host.empty()) {
    fail(base::sprintf("не разобрать адрес %q", given));
    co_return out;
  }
  r.Host = host;
  Device rec;
  rec.Host = host;
  rec.VendorID = kGenericID;
  rec.Vendor = kUnknownVendor;
  rec.Ports = co_await openPorts(ctx, host);
  if (port != 0 && std::find(rec.Ports.begin(), rec.Ports.end(), port) == rec.Ports.end()) {
    rec.Ports.push_back(port);
    std::sort(rec.Ports.begin(), rec.Ports.end());
  }
  if (rec.Ports.empty()) {
    fail(base::sprintf("%s не отвечает", host));
    co_return out;
  }
  r.Ports = rec.Ports;
  const std::string fp = co_await httpFingerprint(ctx, host, rec.Ports);
  if (!fp.empty()) {
    if (auto v = VendorByMarkers(fp)) {
      rec.Vendor = v->Title;
      rec.VendorID = v->ID;
    }
  }
  try {
    co_await Identify(ctx, rec, user, password);
  } catch (...) {
  }
  copyIdentity(r, rec);

  std::exception_ptr onvifErr;
  if (mode != "rtsp") {
    std::vector<StreamCandidate> cands;
    try {
      cands = co_await streamsViaONVIF(ctx, rec, user, password);
    } catch (...) {
      onvifErr = std::current_exception();
    }
    if (!onvifErr) co_await tryCandidates(ctx, std::move(cands), "", r);
  }
  if (mode == "onvif" && r.Streams.empty() && r.Attempts.empty()) {
    fail(onvifErr ? shortErr(base::message(onvifErr))
                  : std::string("камера не отдала потоки по ONVIF — проверьте логин и пароль"));
    co_return out;
  }
  if (r.Streams.empty() && mode != "onvif") {
    r.Streams = co_await tryTemplates(ctx, rec, user, password, port, r.Attempts);
  }
  if (!r.Streams.empty()) {
    assignRoles(r.Streams);
    co_return out;
  }
  fail(verdict(r.Attempts));
  co_return out;
}

}  // namespace korvanta::discovery
