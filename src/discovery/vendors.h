// The vendor book: the camera makers the system knows, how to recognise
// them, where their ONVIF service listens and their RTSP path templates.
// Carried inside the server and read once at start.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::discovery {

struct Vendor {
  std::string ID;
  std::string Title;
  std::vector<std::string> OUI;
  std::vector<std::string> HTTPMarkers;
  std::vector<int> ONVIFPorts;
  std::string Main;  // path template, an optional query after "?"
  std::string Sub;
  std::vector<std::string> Quirks;
  std::string Note;

  // "rtsp://[user:password@]host:port/path[?query]"; empty when the row has
  // no template for the role ("sub", else main). Port 0 means 554.
  std::string StreamURL(std::string_view host, int port, std::string_view role,
                        std::string_view user, std::string_view password) const;
};

// Keys in the book's order; lists never null, "note" only when set.
void to_json(nlohmann::ordered_json& j, const Vendor& v);

// The rows in book order.
const std::vector<Vendor>& Vendors();
// The first row one of whose markers occurs in text, any case.
std::optional<Vendor> VendorByMarkers(std::string_view text);
// The row with exactly that id.
std::optional<Vendor> VendorByID(std::string_view id);

// The id of the row for a maker the book does not name.
inline constexpr char kGenericID[] = "generic-onvif";

// Parses a book; throws "discovery: справочник вендоров испорчен: %v".
std::vector<Vendor> parseVendorBook(std::string_view doc);
// As the start does it: a book that does not parse ends the program with
// the message on standard error.
std::vector<Vendor> mustLoadVendorBook(std::string_view doc);

// host ":" port, an IPv6 literal in brackets.
std::string joinHostPort(std::string_view host, int port);
// RFC 3986 escapes for user information and paths.
std::string escapeUserInfo(std::string_view s);
std::string escapePath(std::string_view s);

}  // namespace korvanta::discovery
