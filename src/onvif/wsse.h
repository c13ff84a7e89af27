// The WS-Security user name token with a password digest, one builder for
// every ONVIF request the server sends (device handle, alarm puller, own
// media requests).
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace korvanta::onvif {

inline constexpr std::string_view kSecextNS =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view kUtilityNS =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr std::string_view kPasswordDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
inline constexpr std::string_view kBase64EncodingType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

struct UsernameToken {
  std::string User;
  std::string Nonce;    // the raw bytes
  std::string Created;  // "2006-01-02T15:04:05.000Z"
  std::string Digest;   // Base64 of SHA-1(nonce + created + password)
};

// Base64 (standard, padded) of SHA-1 over nonce, created and password.
std::string PasswordDigest(std::string_view nonce, std::string_view created,
                           std::string_view password);
// UTC with milliseconds: year-month-dayThh:mm:ss.mmmZ.
std::string CreatedText(base::Time t);
// A token with 16 fresh random bytes and the current time; throws when the
// random source fails.
UsernameToken NewToken(std::string user, std::string_view password);
// A token with the given parts (tests).
UsernameToken MakeToken(std::string user, std::string_view password, std::string nonce,
                        std::string created);

// <Security s:mustUnderstand="1" xmlns="secext">…</Security>, texts escaped;
// the envelope must bind the prefix s to the SOAP 1.2 namespace.
std::string SecurityElement(const UsernameToken& t);

}  // namespace korvanta::onvif
