// The RTSP 1.0 protocol pieces without the network: addresses, messages,
// session descriptions and authentication. Everything parses what a camera
// sends and is bounded against hostile peers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "media/bytes.h"

namespace korvanta::ingest {

// --- addresses ---

struct Url {
  std::string scheme;  // "rtsp" or "rtsps"
  std::string user;    // decoded
  std::string password;
  bool has_user = false;
  std::string host;    // without brackets for IPv6
  std::uint16_t port = 554;
  std::string path;    // from the first "/" on, query included; "/" at least

  // The address without credentials, as sent in requests.
  std::string String() const;
};

// Throws base::Error for anything that is not an RTSP address.
Url ParseUrl(std::string_view text);
// The address with the password of its user part removed ("rtsp://u@h/p");
// a text that is no address is returned with everything before the last
// "@" of its authority cut away, so no password ever shows.
std::string RedactUrl(std::string_view text);

// --- messages ---

inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

struct Message {
  bool request = false;
  std::string method;  // requests
  std::string uri;
  int status = 0;      // responses
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or nullptr.
  const std::string* Header(std::string_view name) const;
  std::vector<std::string_view> HeaderAll(std::string_view name) const;
  // CSeq as a number, -1 when absent or not a number.
  long CSeq() const;
};

// Tries to parse one message at the start of buf. Answers the bytes it
// took, or 0 when more are needed; throws base::Error for a malformed
// message or one beyond the limits.
std::size_t ParseMessage(std::string_view buf, Message& out);

// --- session description ---

struct SdpFormat {
  int payload_type = -1;
  std::string encoding;  // as written, e.g. "H264", "mpeg4-generic"
  std::uint32_t clock_rate = 0;
  int channels = 0;
  std::map<std::string, std::string> fmtp;  // keys in lower case
};

struct SdpMedia {
  std::string type;  // "video", "audio", ...
  std::string control;
  std::vector<SdpFormat> formats;
};

struct Sdp {
  std::string control;  // session-level
  std::vector<SdpMedia> media;
};

Sdp ParseSdp(std::string_view text);
// Whether the encoding names match, ignoring case.
bool SameEncoding(std::string_view a, std::string_view b);

// A control attribute resolved against the base address: an absolute one
// as it is, "*" or empty as the base, a relative one appended after a "/".
std::string ResolveControl(std::string_view base, std::string_view control);

// The units of sprop-parameter-sets (comma-separated Base64); bad parts
// are skipped.
std::vector<media::Bytes> DecodeSpropParameterSets(std::string_view value);
// Hexadecimal "config=" of mpeg4-generic; throws base::Error when it is not.
media::Bytes DecodeHex(std::string_view hex);

// --- authentication ---

struct Challenge {
  std::string scheme;  // lower case: "basic", "digest"
  std::map<std::string, std::string> params;  // keys in lower case
};
std::vector<Challenge> ParseChallenges(const Message& response);

// Answers challenges with the address's credentials. Credentials are sent
// only after a challenge asked for them.
class Authenticator {
 public:
  Authenticator() = default;
  Authenticator(std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)), have_(true) {}

  // After a 401: whether a retry with new credentials makes sense (false
  // when there are none, the scheme is unknown, or the same challenge was
  // already answered and not marked stale).
  bool Challenged(const Message& response);
  // The Authorization header value for a request, empty before any
  // challenge.
  std::string Header(std::string_view method, std::string_view uri);
  // For tests: fixed client nonce.
  void SetClientNonce(std::string cnonce) { cnonce_ = std::move(cnonce); }

 private:
  std::string user_, password_;
  bool have_ = false;
  bool basic_ = false;
  bool digest_ = false;
  std::string realm_, nonce_, opaque_, algorithm_;
  bool qop_auth_ = false;
  std::uint32_t nc_ = 0;
  std::string cnonce_;
};

std::string Md5Hex(std::string_view data);

}  // namespace korvanta::ingest
