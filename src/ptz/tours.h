// Preset tours: at most one per camera, each in a task of its own, sending
// the camera through its presets over and over. The runner never talks to a
// camera; it is given the move.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace korvanta::ptz {

using boost::asio::awaitable;

struct Step {
  std::string Preset;  // the camera's preset token
  int DwellSec = 0;
};

inline constexpr base::Duration kMinDwell = std::chrono::seconds(1);
inline constexpr char kStepFailed[] = "обход: камера не перешла на положение";

class Runner {
 public:
  // Moves the camera (id) to the preset (token); called from several tours
  // at once.
  using GoTo = std::function<awaitable<void>(base::Context, std::string, std::string)>;
  // Waits the dwell; throws when the context ends first. Absent: base::Sleep.
  using Wait = std::function<awaitable<void>(base::Context, base::Duration)>;

  Runner(boost::asio::any_io_executor ex, GoTo goTo, Wait wait = {});
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Replaces whatever tour runs on the camera; no steps: nothing changes.
  void Start(base::Context ctx, std::string cameraID, std::string tourID,
             std::vector<Step> steps);
  bool ActiveTour(const std::string& cameraID, const std::string& tourID) const;
  // True when that tour ran on the camera and is now stopped.
  bool StopTour(const std::string& cameraID, const std::string& tourID);

 private:
  struct tourRun {
    std::string id;
    base::Context cancel;
  };
  // Shared with the tour tasks, which may end after the runner.
  struct state {
    GoTo goTo;
    Wait wait;
    std::mutex mu;
    std::map<std::string, std::shared_ptr<tourRun>> running;
  };
  static awaitable<void> loop(std::shared_ptr<state> s, base::Context ctx, std::string cameraID,
                              std::string tourID, std::vector<Step> steps);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<state> s_;
};

}  // namespace korvanta::ptz
