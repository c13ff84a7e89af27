// WebSocket upgrades from a route handler, over plain and TLS connections
// alike. The session is a cookie, so the upgrade refuses pages of other
// sites (see SameOrigin).
#pragma once

#include <memory>

#include "api/http.h"
#include "base/error.h"
#include "base/websocket.h"

namespace korvanta::api {

// The upgrade was refused because Origin names another site.
inline const base::Sentinel ErrForeignOrigin{"источник запроса не совпадает с адресом сервера"};

// Takes the request's connection over as a WebSocket (no subprotocol, no
// compression, no automatic fragmenting; no idle limit). When "Origin" is
// present it must name the host and port of "Host", else the request is
// answered 403 with ErrForeignOrigin's text and that error is thrown. Any
// other failure of the handshake has been answered to the client when it
// is thrown (a base::Error). Once called, the connection belongs to the
// WebSocket, even when it throws: nothing more may be written to w, and the
// connection closes when the handler returns (close the WebSocket before).
awaitable<std::shared_ptr<base::WebSocket>> AcceptWebSocket(Request& r, Response& w);

}  // namespace korvanta::api
