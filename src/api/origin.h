// The same-origin check of the WebSocket upgrade: the session is a cookie,
// so a page of another site must not open a stream with it.
#pragma once

#include <string_view>

namespace korvanta::api {

// True when origin ("scheme://host[:port]") names the same host and port as
// the Host header, in any case; a missing port is the scheme's default (for
// Host: 443 under TLS, else 80). An absent Origin (empty) is accepted:
// players and scripts send none. Anything unparsable is refused.
bool SameOrigin(std::string_view origin, std::string_view host, bool tls);

}  // namespace korvanta::api
