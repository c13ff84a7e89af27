// The camera's stream addresses as the API shows and uses them: the
// password hidden in replies, the credentials taken from the user
// information, and the host an address names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/cameras.h"

namespace korvanta::api {

// The address with the password of its user information replaced by "•••".
// When the authority (up to the first "/" or "?") holds no "@" but one
// follows, a raw "/", "?" or "#" sits in the password: everything from the
// first ":" after "://" to the last "@" is hidden, so no part of it shows.
std::string maskPassword(std::string_view uri);

using Credentials = std::pair<std::string, std::string>;  // user, password

// User name and password of the address's user information, percent-decoded;
// nothing when it has none or does not parse.
std::optional<Credentials> userInfo(std::string_view uri);
// Both empty when the address carries none.
Credentials credentialsFromURI(std::string_view uri);
// The first stream row, "main" before "sub", whose address carries user
// information; both empty when none does.
Credentials cameraCreds(const store::CameraDetail& c);
// The address of the last "main" row; empty when none.
std::string mainStream(const store::CameraDetail& c);

// The host an address names, lower-case, without user information, port,
// path or brackets: "rtsp://u:p@Cam:554/x", "u:p@cam:80", "cam" all give
// "cam". Empty when none can be read.
std::string addressHost(std::string_view address);

}  // namespace korvanta::api
