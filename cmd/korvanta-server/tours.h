// Preset tours at start-up: the runner moves cameras through the
// application object, and tours stored as running go on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/context.h"
#include "ptz/tours.h"
#include "store/pool.h"

namespace korvanta::server {

class App;

inline constexpr char kCameraNotPTZ[] = "камера «%s» не поворотная";
inline constexpr char kToursNotRead[] = "обходы не прочитаны";
inline constexpr char kTourResumed[] = "обход продолжен после перезапуска";

// Builds the runner on the caller's executor and resumes every stored tour
// marked running that has steps; a failed read is only logged.
boost::asio::awaitable<std::shared_ptr<ptz::Runner>> startTours(base::Context root,
                                                                std::shared_ptr<store::DB> db,
                                                                std::shared_ptr<App> app);

}  // namespace korvanta::server
