#include "discovery/vendors.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvanta::discovery {

namespace {

constexpr std::string_view kBook = R"json({
  "version": 1,
  "updated": "2026-09-03",
  "vendors": [
    {"id": "hikvision", "title": "Hikvision",
     "oui": ["44:19:B6", "BC:AD:28", "C0:56:E3", "4C:BD:8F", "58:03:FB"],
     "http_markers": ["/doc/page/login.asp", "App-webs", "Hikvision"], "onvif_ports": [80, 8000],
     "main": "/Streaming/Channels/101", "sub": "/Streaming/Channels/102",
     "quirks": ["keepalive_get_parameter"]},
    {"id": "dahua", "title": "Dahua", "oui": ["3C:EF:8C", "90:02:A9", "E0:50:8B", "4C:11:BF"],
     "http_markers": ["/RPC2_Login", "Dahua", "DahuaRtspServer"], "onvif_ports": [80],
     "main": "/cam/realmonitor?channel=1&subtype=0", "sub": "/cam/realmonitor?channel=1&subtype=1",
     "quirks": ["force_tcp"]},
    {"id": "rvi", "title": "RVi", "oui": [], "http_markers": ["RVi"], "onvif_ports": [80],
     "main": "/cam/realmonitor?channel=1&subtype=0", "sub": "/cam/realmonitor?channel=1&subtype=1",
     "quirks": ["force_tcp"], "note": "Платформа Dahua под собственной маркой"},
    {"id": "novicam", "title": "Novicam", "oui": [], "http_markers": ["Novicam"], "onvif_ports": [80],
     "main": "/cam/realmonitor?channel=1&subtype=0", "sub": "/cam/realmonitor?channel=1&subtype=1",
     "quirks": ["force_tcp"]},
    {"id": "axis", "title": "Axis", "oui": ["00:40:8C", "AC:CC:8E", "B8:A4:4F"],
     "http_markers": ["/axis-cgi/", "AXIS"], "onvif_ports": [80],
     "main": "/axis-media/media.amp", "sub": "/axis-media/media.amp?resolution=640x360",
     "quirks": []},
    {"id": "hanwha", "title": "Hanwha / Samsung", "oui": ["00:16:6C", "00:09:18"],
     "http_markers": ["Hanwha", "SAMSUNG", "/home/homeMain.cgi"], "onvif_ports": [80],
     "main": "/profile1/media.smp", "sub": "/profile2/media.smp", "quirks": []},
    {"id": "uniview", "title": "Uniview", "oui": ["48:EA:63", "3C:E3:6B"],
     "http_markers": ["Uniview", "UNV"], "onvif_ports": [80],
     "main": "/media/video1", "sub": "/media/video2", "quirks": []},
    {"id": "bosch", "title": "Bosch", "oui": ["00:07:5F", "00:1C:44"], "http_markers": ["Bosch"],
     "onvif_ports": [80], "main": "/rtsp_tunnel?h26x=4&line=1&inst=1",
     "sub": "/rtsp_tunnel?h26x=4&line=1&inst=2", "quirks": []},
    {"id": "vivotek", "title": "Vivotek", "oui": ["00:02:D1"], "http_markers": ["VIVOTEK"],
     "onvif_ports": [80], "main": "/live.sdp", "sub": "/live2.sdp", "quirks": []},
    {"id": "reolink", "title": "Reolink", "oui": ["EC:71:DB"], "http_markers": ["Reolink"],
     "onvif_ports": [8000], "main": "/h264Preview_01_main", "sub": "/h264Preview_01_sub",
     "quirks": ["sps_in_sdp_only"]},
    {"id": "beward", "title": "Beward", "oui": [], "http_markers": ["Beward", "BEWARD"],
     "onvif_ports": [80], "main": "/av0_0", "sub": "/av0_1", "quirks": []},
    {"id": "trassir", "title": "TRASSIR", "oui": [], "http_markers": ["TRASSIR"],
     "onvif_ports": [80], "main": "/live/main", "sub": "/live/sub", "quirks": []},
    {"id": "generic-onvif", "title": "Универсальная ONVIF", "oui": [], "http_markers": [],
     "onvif_ports": [80, 8000, 2020, 8899], "main": "", "sub": "", "quirks": [],
     "note": "Адреса потоков берутся из GetStreamUri, шаблоны не применяются"}
  ]
})json";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string escapeKeeping(std::string_view s, std::string_view keep) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (alnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Read once, before main: the rows never change afterwards.
const std::vector<Vendor> kRows = mustLoadVendorBook(kBook);

}  // namespace

std::string escapeUserInfo(std::string_view s) { return escapeKeeping(s, "-._~$&+,;="); }
std::string escapePath(std::string_view s) { return escapeKeeping(s, "-._~!$&'()*+,;=:@/"); }

std::string joinHostPort(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

void to_json(nlohmann::ordered_json& j, const Vendor& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["title"] = v.Title;
  j["oui"] = v.OUI;
  j["http_markers"] = v.HTTPMarkers;
  j["onvif_ports"] = v.ONVIFPorts;
  j["main"] = v.Main;
  j["sub"] = v.Sub;
  j["quirks"] = v.Quirks;
  if (!v.Note.empty()) j["note"] = v.Note;
}

std::vector<Vendor> parseVendorBook(std::string_view doc) {
  try {
    const auto j = nlohmann::json::parse(doc);
    std::vector<Vendor> rows;
    for (const auto& r : j.at("vendors")) {
      Vendor v;
      v.ID = r.at("id").get<std::string>();
      v.Title = r.at("title").get<std::string>();
      v.OUI = r.value("oui", std::vector<std::string>{});
      v.HTTPMarkers = r.value("http_markers", std::vector<std::string>{});
      v.ONVIFPorts = r.value("onvif_ports", std::vector<int>{});
      v.Main = r.value("main", "");
      v.Sub = r.value("sub", "");
      v.Quirks = r.value("quirks", std::vector<std::string>{});
      v.Note = r.value("note", "");
      rows.push_back(std::move(v));
    }
    return rows;
  } catch (const std::exception& e) {
    throw base::Error(std::string("discovery: справочник вендоров испорчен: ") + e.what());
  }
}

std::vector<Vendor> mustLoadVendorBook(std::string_view doc) {
  try {
    return parseVendorBook(doc);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(1);
  }
}

const std::vector<Vendor>& Vendors() { return kRows; }

std::optional<Vendor> VendorByMarkers(std::string_view text) {
  const std::string t = lower(text);
  for (const Vendor& v : kRows) {
    for (const std::string& m : v.HTTPMarkers) {
      if (!m.empty() && t.find(lower(m)) != std::string::npos) return v;
    }
  }
  return std::nullopt;
}

std::optional<Vendor> VendorByID(std::string_view id) {
  for (const Vendor& v : kRows) {
    if (v.ID == id) return v;
  }
  return std::nullopt;
}

std::string Vendor::StreamURL(std::string_view host, int port, std::string_view role,
                              std::string_view user, std::string_view password) const {
  const std::string& tmpl = role == "sub" ? Sub : Main;
  if (tmpl.empty()) return {};
  if (port == 0) port = 554;
  std::string url = "rtsp://";
  if (!user.empty()) url += escapeUserInfo(user) + ":" + escapeUserInfo(password) + "@";
  url += joinHostPort(host, port);
  const auto q = tmpl.find('?');
  url += escapePath(tmpl.substr(0, q));
  if (q != std::string::npos) url += tmpl.substr(q);
  return url;
}

}  // namespace korvanta::discovery
