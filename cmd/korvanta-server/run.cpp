#include "run.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "admin.h"
#include "app.h"
#include "api/http_server.h"
#include "api/server.h"
#include "api/tls_gate.h"
#include "web/handler.h"
#include "base/asio.h"
#include "base/context.h"
#include "base/cores.h"
#include "base/error.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "camera/manager.h"
#include "catalog/publisher.h"
#include "events/bus.h"
#include "exports.h"
#include "reconcile/reconcile.h"
#include "health/net.h"
#include "health/smart.h"
#include "playback/stills.h"
#include "retention/manager.h"
#include "housekeeping.h"
#include "update_start.h"
#include "listen.h"
#include "settings_hooks.h"
#include "tours.h"
#include "watchers.h"
#include "store/migrate.h"
#include "store/settings.h"
#include "store/pool.h"
#include "store/pools.h"
#include "store/users.h"
#include "tlsman/listener.h"
#include "tlsman/manager.h"

namespace korvanta::server {
namespace {

namespace fs = std::filesystem;
namespace log = base::log;
using boost::asio::awaitable;

constexpr const char* kDefaultDSN = "postgres://korvanta@localhost:55432/korvanta";

// Frames of every camera pass through the allocator, and a burst leaves
// holes in its heaps that it keeps for good: their pages go back to the
// system now and then, off the event loop.
constexpr auto kReturnFreePages = std::chrono::seconds(30);

awaitable<void> returnFreePages(base::Context ctx) {
  for (;;) {
    try {
      co_await base::Sleep(ctx, kReturnFreePages);
    } catch (...) {
      co_return;
    }
    co_await base::RunBlocking([] { return ::malloc_trim(0); });
  }
}

std::string envOr(const char* name, std::string def) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : def;
}

struct Flags {
  std::string dsn = envOr("KORVANTA_DSN", kDefaultDSN);
  std::string listen = envOr("KORVANTA_LISTEN", ":8788");
  std::string data = envOr("KORVANTA_DATA", "./data/archive");
  std::string tls_dir = envOr("KORVANTA_TLS_DIR", "./data/tls");
  bool debug = false;
  bool version = false;
};

// Clean-up armed during start-up, run last armed first, on every way out.
class Cleanup {
 public:
  using Step = std::function<awaitable<void>()>;
  void Arm(Step f) { steps_.push_back(std::move(f)); }
  void ArmPlain(std::function<void()> f) {
    steps_.push_back([f = std::move(f)]() -> awaitable<void> { return runPlain(f); });
  }
  awaitable<void> Run() {
    while (!steps_.empty()) {
      Step step = std::move(steps_.back());
      steps_.pop_back();
      try {
        co_await step();
      } catch (...) {
        log::Warn("ошибка при остановке", {{"err", base::message(std::current_exception())}});
      }
    }
  }

 private:
  static awaitable<void> runPlain(std::function<void()> f) {
    f();
    co_return;
  }
  std::vector<Step> steps_;
};

// Channel shut-down: every channel ends (its last segment closed) under the
// camera lock, then what the catalogue still holds is written within 10 s.
awaitable<void> stopChannels(base::Context root, std::shared_ptr<App> app,
                             std::shared_ptr<camera::Manager> cams,
                             std::shared_ptr<catalog::Publisher> pub) {
  root.Cancel();
  // A second stop signal from here on ends the process at once.
  base::ReleaseSignals();
  co_await app->cameraLock().Lock(base::Context());
  struct Held {
    CameraLock& l;
    ~Held() { l.Unlock(); }
  } held{app->cameraLock()};
  // Named: g++ 12 destroys an owning lambda made inside co_await twice,
  // which dropped one reference to the manager too many.
  auto wait = [cams] { cams->Wait(); };
  co_await base::RunBlocking(wait);
  // Detectors end after the channels: no decoder child outlives the server.
  auto stopDetectors = [app] { app->stopDetectors(); };
  co_await base::RunBlocking(std::move(stopDetectors));
  try {
    co_await pub->Flush(base::Context().WithTimeout(std::chrono::seconds(10)));
  } catch (...) {
    auto err = std::current_exception();
    log::Error("каталог не завершён при остановке; требуется сверка",
               {{"pending", pub->Stats().Pending}, {"err", base::message(err)}});
  }
}

// Services whose tasks may still be suspended when serving ends; they are
// released only after the event loop has stopped.
using Keep = std::vector<std::shared_ptr<void>>;

awaitable<void> serveBody(base::Context root, Flags f, Cleanup& cleanup, Keep& keep,
                          base::Lanes* lanes) {
  std::error_code ec;
  fs::path archive = fs::absolute(f.data, ec);
  if (ec) throw base::Error(ec.message());
  archive = archive.lexically_normal();
  if (archive.has_relative_path() && archive.filename().empty()) archive = archive.parent_path();
  const std::string archive_root = archive.string();
  const std::string beside = archive.parent_path().string();
  try {
    base::MkdirAll(archive_root, 0755);
  } catch (...) {
    base::rethrow_wrapped("создание каталога архива");
  }

  std::shared_ptr<store::DB> db = co_await store::Open(root, f.dsn);
  cleanup.ArmPlain([db] { db->Close(); });

  try {
    co_await store::Migrate(root, *db);
  } catch (...) {
    base::rethrow_wrapped("применение миграций");
  }
  try {
    co_await store::EnsurePartitions(root, *db, 2, 2);
  } catch (...) {
    base::rethrow_wrapped("подготовка секций");
  }
  try {
    co_await store::EnsureDefaultPool(root, *db, archive_root);
  } catch (...) {
    base::rethrow_wrapped("пул хранения");
  }
  auto legacy = co_await store::BindLegacyPools(root, *db);
  for (const auto& [pool, err] : legacy) {
    log::Warn("хранилище требует проверки", {{"pool", pool}, {"err", base::message(err)}});
  }
  try {
    co_await store::EnsureRoles(root, *db);
  } catch (...) {
    base::rethrow_wrapped("создание ролей");
  }
  co_await EnsureFirstAdmin(root, *db, beside);

  auto ex = co_await boost::asio::this_coro::executor;
  base::Spawn(ex, housekeeping(root, db), "housekeeping");
  log::Info("схема базы актуальна", {{"archive", archive_root}});

  // Exports: the key, the limits and the manager with its directory lock;
  // closed after the channels and before the pool.
  std::shared_ptr<exports::Manager> exportManager = co_await openExports(root, db, beside);
  keep.push_back(exportManager);
  cleanup.Arm([exportManager] { return closeExports(exportManager); });

  auto app = std::make_shared<App>(db, root);
  // Each service is kept from the moment it exists, before its task starts:
  // a stop during start-up must not free one under its suspended task.
  std::shared_ptr<health::Net> net = health::NewNet();
  std::shared_ptr<health::Smart> smart = health::NewSmart();
  app->SetHealth(net, smart);
  // The watches use them until the event loop stops.
  keep.insert(keep.end(), {app, net, smart});
  config::Chain settings = co_await store::SettingsChain(root, *db);
  auto publisher = std::make_shared<catalog::Publisher>(
      static_cast<int>(std::max<std::int64_t>(1, settings.Int("storage.catalog_queue"))),
      catalog::PublishTo(db));
  keep.push_back(publisher);
  app->SetCatalog(publisher.get());
  base::Spawn(ex, publisher->Run(root), "catalog");

  std::shared_ptr<camera::Manager> cams = camera::NewManager(
      root, {}, [app](const recorder::Segment& s) { app->onSegment(s); });
  keep.push_back(cams);
  app->SetManager(cams.get());
  cleanup.Arm([root, app, cams, publisher] { return stopChannels(root, app, cams, publisher); });
  cams->Resources()->Configure(settings);

  auto bus = std::make_shared<events::Bus>(db);
  keep.push_back(bus);
  app->SetBus(bus.get());
  base::Spawn(ex, bus->Run(root), "events");
  Watchers watchers = co_await startWatchers(root, db, cams, *bus);
  std::shared_ptr<react::Engine> reactions = startReactions(db, app, *bus);
  keep.insert(keep.end(), {watchers.signal, watchers.threshold, watchers.clock, reactions});
  std::shared_ptr<ptz::Runner> tours = co_await startTours(root, db, app);
  keep.push_back(tours);

  base::Spawn(ex, app->watchPools(root), "pool-watch");
  base::Spawn(ex, app->watchHealth(root), "health-watch");
  std::shared_ptr<update::Checker> upd = startUpdateChecker(ex, root, app, archive_root);
  keep.push_back(upd);

  co_await app->restoreChannels(root);

  // Retention lives as long as the process: its task ends with the root.
  auto retention = std::make_shared<retention::Manager>(db, bus.get());
  keep.push_back(retention);
  base::Spawn(ex, retention->Run(root, std::chrono::seconds(60)), "retention");
  // Reconciliation: at once, then hourly; shut-down never waits for a pass.
  base::Spawn(ex, reconcile::Loop(root, db, std::chrono::hours(1)), "reconcile");
  base::Spawn(ex, returnFreePages(root), "memory");

  // The certificate manager starts "off"; the router applies the settings.
  auto tls = std::make_shared<tlsman::Manager>(f.tls_dir);
  keep.push_back(tls);

  api::RouterDeps deps;
  deps.cams = cams;
  deps.bus = bus;
  deps.catalog = publisher;
  deps.retention = retention;
  deps.startCamera = [app](base::Context ctx, std::string id, std::string name,
                           std::string uri) -> awaitable<void> {
    co_await app->startCamera(ctx, std::move(id), std::move(name), std::move(uri));
  };
  deps.stop = [app](std::string id) -> awaitable<void> { co_await app->stopCamera(std::move(id)); };
  deps.pool = db;
  deps.reactions = reactions;
  deps.tours = tours;
  deps.clock = watchers.clock;
  deps.version = kVersion;
  deps.ctx = root;
  deps.tls = tls;
  deps.web = web::Handler();
  deps.net = net;
  deps.smart = smart;
  deps.network = cams->Resources()->Network;
  bindDetectorHooks(deps, app);
  bindSettingsHooks(deps, app);
  deps.upd = upd;
  deps.exports = exportManager;
  std::shared_ptr<api::Server> router = co_await api::NewRouter(deps);
  auto http = std::make_shared<api::HttpServer>(api::RedirectPlain(tls, router->Handler()));
  http->SpreadOver(lanes);
  auto listener = tlsman::Listener::Listen(openListener(ex, f.listen), tls);
  // Connection tasks use both until they end, which may be after serving.
  keep.push_back(router);
  keep.push_back(http);

  // Requests keep their own context through shut-down: running ones get
  // their time to finish after accepting has stopped.
  base::Context serving = base::Context().WithCancel();
  base::Context stop = root.WithCancel();
  auto failure = std::make_shared<std::exception_ptr>();
  cleanup.ArmPlain([serving] { serving.Cancel(); });
  base::Spawn(ex, [](base::Context ctx, base::Context stop, std::shared_ptr<api::HttpServer> h,
                     std::shared_ptr<tlsman::Listener> l, std::shared_ptr<tlsman::Manager> man,
                     std::string addr, std::shared_ptr<std::exception_ptr> out) -> awaitable<void> {
    log::Info("интерфейс слушает", {{"addr", addr}, {"шифрование", man->Mode()}});
    try {
      co_await h->Serve(ctx, l, *man);
    } catch (...) {
      *out = std::current_exception();
    }
    stop.Cancel();
  }(serving, stop, http, listener, tls, f.listen, failure), "serve");

  co_await base::AwaitDone(stop);
  if (!root.Done() && *failure) std::rethrow_exception(*failure);
  log::Info("получен сигнал завершения, останавливаемся");
  // Close also closes the acceptor, on its own executor: a second close from
  // here could race it and close a descriptor number reused meanwhile.
  http->Close();
  bool drained = false;
  for (int i = 0; i < 150 && !drained; ++i) {
    drained = http->Connections() == 0;
    if (!drained) co_await base::Sleep(base::Context(), std::chrono::milliseconds(100));
  }
  if (!drained) log::Warn("остановка HTTP", {{"err", "запросы не завершились за 15 с"}});
  // The kept still-image decoder ends with the requests that used it.
  co_await base::RunBlocking([] { playback::SharedStillDecoder().Stop(); });
}

awaitable<void> serve(base::Context root, Flags f, Keep* keep, base::Lanes* lanes) {
  Cleanup cleanup;
  std::exception_ptr err;
  try {
    co_await serveBody(root, f, cleanup, *keep, lanes);
  } catch (...) {
    err = std::current_exception();
  }
  // A stop signal during start-up ends the server as cleanly as one later.
  if (err && root.Done() && base::is(err, base::ErrCanceled)) {
    log::Info("получен сигнал завершения, останавливаемся");
    err = nullptr;
  }
  co_await cleanup.Run();
  if (err) std::rethrow_exception(err);
}

}  // namespace

int run(int argc, char** argv) {
  Flags f;
  base::FlagSet flags("korvanta-server");
  flags.String("dsn", &f.dsn, "строка подключения к PostgreSQL");
  flags.SetShownDefault("dsn", kDefaultDSN);
  flags.String("listen", &f.listen, "адрес HTTP-интерфейса");
  flags.String("data", &f.data, "корень пула хранения архива");
  flags.String("tls-dir", &f.tls_dir, "каталог сертификатов");
  flags.Bool("debug", &f.debug, "подробное протоколирование");
  flags.Bool("version", &f.version, "вывести версию и выйти");
  flags.Parse(argc, argv);
  if (f.version) {
    std::printf("Корванта VMS, сервер, версия %s\n", kVersion);
    return 0;
  }
  log::SetDebug(f.debug);
  base::Context root = base::SignalContext();
  log::Info("запуск сервера «Корванта»", {{"version", kVersion}});

  // By the CPUs the process may use: threads beyond them only contend.
  const int threads = std::max(2, std::min(8, base::UsableCores()));
  Keep keep;
  // The connections' loops; the rest of the server runs on rt.
  base::Lanes lanes(threads);
  base::Runtime rt(threads);
  std::promise<std::exception_ptr> result;
  auto done = result.get_future();
  base::Spawn(rt, [](base::Context ctx, Flags fl, Keep* kp, base::Lanes* ln,
                     std::promise<std::exception_ptr>* out) -> awaitable<void> {
    try {
      co_await serve(ctx, fl, kp, ln);
      out->set_value(nullptr);
    } catch (...) {
      out->set_value(std::current_exception());
    }
  }(root, f, &keep, &lanes, &result), "server");
  std::exception_ptr err = done.get();
  root.Cancel();
  // The background tasks end with the root. The loop runs until they have:
  // stopping it at once destroyed their frames while blocking jobs and
  // posted callbacks still used them.
  rt.StopWhenIdle();
  lanes.StopWhenIdle();
  const auto joinBy = base::MonoClock::now() + std::chrono::seconds(10);
  const bool ended = rt.JoinUntil(joinBy) && lanes.JoinUntil(joinBy);
  if (err) log::Error("сервер остановлен с ошибкой", {{"err", base::message(err)}});
  if (!ended) {
    // Nothing is left to write: leave without tearing down what the
    // remaining tasks still use.
    log::Warn("ошибка при остановке", {{"err", "фоновые задачи не завершились за 10 с"}});
    std::fflush(nullptr);
    std::_Exit(err ? 1 : 0);
  }
  return err ? 1 : 0;
}

}  // namespace korvanta::server
