// The plain-HTTP gate in front of the API while TLS is on: plain requests
// are redirected to HTTPS, except the ACME client's HTTP challenges in the
// mode "letsencrypt".
#pragma once

#include <memory>

#include "api/http.h"

namespace korvanta::tlsman {
class Manager;
}

namespace korvanta::api {

// next behind the gate; a null manager passes every request.
Handler RedirectPlain(std::shared_ptr<tlsman::Manager> man, Handler next);
// The ACME client's challenge responder with next for every other path, or
// next itself without an ACME client.
Handler acmeHandler(const std::shared_ptr<tlsman::Manager>& man, Handler next);

}  // namespace korvanta::api
