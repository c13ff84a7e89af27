// The ONVIF HTTP senders that the files of the fuzzed XML readers refer
// to: the targets never reach the network, and the client's own file (on
// Beast) would add a large share of the build. Reaching one is a harness
// fault.
#include "onvif/http.h"

namespace korvanta::onvif {

awaitable<HttpResponse> Fetch(HttpRequest, std::size_t) { __builtin_trap(); }
awaitable<HttpResponse> HttpClient::Do(HttpRequest) const { __builtin_trap(); }

}  // namespace korvanta::onvif
