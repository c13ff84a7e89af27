// Serves the embedded single-page interface on "/".
#pragma once

#include <span>
#include <string>

#include "api/http.h"
#include "web/embedded.h"

namespace korvanta::web {

// The file handler over the embedded tree when it is complete, else the
// not-built note; chosen once.
api::Handler Handler();

// The same choice over any tree (tests give their own).
api::Handler HandlerFor(std::span<const embedded::File> files);

// The note of a server built without the interface.
api::Handler notBuilt();

}  // namespace korvanta::web
