// Health and system information.
#include "api/server.h"
#include "base/log.h"
#include "camera/channel.h"
#include "camera/manager.h"
#include "config/registry.h"

namespace korvanta::api {

awaitable<void> Server::health(Request& r, Response& w) {
  base::Context ctx = timeout(r, std::chrono::seconds(3));
  std::exception_ptr err;
  try {
    co_await deps_.pool->Ping(ctx);
  } catch (...) {
    err = std::current_exception();
  }
  ctx.Cancel();
  nlohmann::ordered_json j;
  if (err) {
    base::log::Warn("database health check failed", {{"err", err}});
    j["database"] = "unavailable";
    j["status"] = "degraded";
    j["version"] = deps_.version;
    writeJSON(w, 503, j);
    co_return;
  }
  j["status"] = "ok";
  j["version"] = deps_.version;
  writeJSON(w, 200, j);
}

awaitable<void> Server::systemInfo(Request& r, Response& w) {
  const auth::User* u = userFrom(r);
  std::vector<ChannelInfo> all;
  if (deps_.cams) {
    for (const auto& ch : deps_.cams->All()) all.push_back({ch->ID(), std::string(ch->State())});
  } else if (deps_.channels) {
    all = deps_.channels();
  }
  std::int64_t channels = 0, streaming = 0;
  if (u != nullptr) {
    const bool admin = u->Can(auth::kSystemAdmin);
    for (const ChannelInfo& c : all) {
      if (!admin && !u->VisibleCamera(c.ID)) continue;
      ++channels;
      if (c.State == "streaming") ++streaming;
    }
  }
  const auto up = base::Time::Now() - started_;
  nlohmann::ordered_json j;
  j["product"] = "Корванта VMS";
  j["version"] = deps_.version;
  j["uptime_sec"] = std::chrono::duration_cast<std::chrono::seconds>(up).count();
  j["params"] = config::All().size();
  j["channels"] = channels;
  j["streaming"] = streaming;
  writeJSON(w, 200, j);
  co_return;
}

}  // namespace korvanta::api
