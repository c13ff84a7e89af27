// The API's error writers live in the server's own file, which would pull
// the whole server into the targets; for the readers fuzzed here the status
// they set is all that matters.
#include <exception>
#include <string_view>

#include "api/http.h"

namespace korvanta::api {

void writeErrorMsg(Response& w, int code, std::string_view) { w.WriteHeader(code); }
void writeError(Response& w, int code, const std::exception&) { w.WriteHeader(code); }

}  // namespace korvanta::api
