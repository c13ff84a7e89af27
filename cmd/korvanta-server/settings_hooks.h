// The API's settings hooks bound to the application object.
#pragma once

#include <memory>

#include "exports/manager.h"

namespace korvanta::api {
struct RouterDeps;
}
namespace korvanta::config {
struct Chain;
}

namespace korvanta::server {

class App;

// The export limits a settings chain gives, checked as the export manager
// checks them (throws "неверные ограничения выгрузки").
exports::Limits exportLimits(const config::Chain& chain);

// restartCamera, reloadRecording, reloadCatalog and checkExportLimits.
void bindSettingsHooks(api::RouterDeps& deps, std::shared_ptr<App> app);

}  // namespace korvanta::server
