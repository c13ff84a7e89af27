#include "api/server.h"
#include "base/asio.h"
#include "config/chain.h"
#include "store/settings.h"
#include "tlsman/manager.h"

namespace korvanta::api {

awaitable<void> Server::applyTLS(base::Context ctx) {
  if (!deps_.tls) co_return;
  config::Chain chain = co_await store::CameraChain(ctx, *deps_.pool, "");
  // Issuing a self-signed pair writes files: off the event loop.
  std::shared_ptr<tlsman::Manager> man = deps_.tls;
  std::string mode = chain.String("web.tls_mode");
  std::string domain = chain.String("web.tls_domain");
  std::string email = chain.String("web.acme_email");
  auto configure = [man, mode, domain, email] { man->Configure(mode, domain, email); };
  co_await base::RunBlocking(std::move(configure));
}

}  // namespace korvanta::api
