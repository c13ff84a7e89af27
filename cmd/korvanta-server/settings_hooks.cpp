#include "settings_hooks.h"

#include "api/exports.h"
#include "api/server.h"
#include "app.h"
#include "config/chain.h"

namespace korvanta::server {

exports::Limits exportLimits(const config::Chain& c) {
  return exports::normalized(api::exportLimits(c));
}

void bindSettingsHooks(api::RouterDeps& deps, std::shared_ptr<App> app) {
  deps.restartCamera = [app](base::Context ctx, std::string id) {
    return app->restartCamera(std::move(ctx), std::move(id));
  };
  deps.reloadRecording = [app](base::Context ctx, std::string id,
                               std::shared_ptr<camera::Channel> ch) {
    return app->reloadRecording(std::move(ctx), std::move(id), std::move(ch));
  };
  deps.reloadCatalog = [app](base::Context ctx) { return app->reloadCatalog(std::move(ctx)); };
  deps.checkExportLimits = [](const config::Chain& c) { exportLimits(c); };
}

}  // namespace korvanta::server
