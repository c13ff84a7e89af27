#include "run.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "admin.h"
#include "api/http_server.h"
#include "api/server.h"
#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "housekeeping.h"
#include "listen.h"
#include "store/migrate.h"
#include "store/pool.h"
#include "store/pools.h"
#include "store/users.h"

namespace korvanta::server {
namespace {

namespace fs = std::filesystem;
namespace log = base::log;
using boost::asio::awaitable;

constexpr const char* kDefaultDSN = "postgres://korvanta@localhost:55432/korvanta";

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

// Clean-up armed during start-up, run last armed first.
class Cleanup {
 public:
  ~Cleanup() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      try {
        (*it)();
      } catch (...) {
        log::Warn("ошибка при остановке", {{"err", base::message(std::current_exception())}});
      }
    }
  }
  void Arm(std::function<void()> f) { steps_.push_back(std::move(f)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// The first administrator, created only on an empty users table; the
// password reaches the operator through a file only the service reads.
awaitable<void> ensureAdmin(base::Context ctx, store::DB& db, std::string dir) {
  std::string password = randomPassword();
  AdminPasswordFile file(dir);
  store::EnsuredAdmin made;
  try {
    file.Prepare(password);
    made = co_await store::EnsureAdmin(ctx, db, "admin", password);
    if (made.Created) {
      file.Commit();
    } else {
      file.Discard();
    }
  } catch (...) {
    base::rethrow_wrapped("создание администратора");
  }
  if (made.Created) {
    log::Warn("создана учётная запись администратора",
              {{"пользователь", "admin"},
               {"файл", file.Path()},
               {"внимание", "пароль показывается один раз, смените его после входа"}});
  }
}

awaitable<void> serve(base::Context root, Flags f) {
  Cleanup cleanup;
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
  cleanup.Arm([db] { db->Close(); });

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
  co_await ensureAdmin(root, *db, beside);

  auto ex = co_await boost::asio::this_coro::executor;
  base::Spawn(ex, housekeeping(root, db), "housekeeping");
  log::Info("схема базы актуальна", {{"archive", archive_root}});

  api::RouterDeps deps;
  deps.pool = db;
  deps.version = kVersion;
  deps.ctx = root;
  std::shared_ptr<api::Server> router = co_await api::NewRouter(deps);
  auto http = std::make_shared<api::HttpServer>(router->Handler());
  auto acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(openListener(ex, f.listen));

  // Requests keep their own context through shut-down: running ones get
  // their time to finish after accepting has stopped.
  base::Context serving = base::Context().WithCancel();
  base::Context stop = root.WithCancel();
  auto failure = std::make_shared<std::exception_ptr>();
  cleanup.Arm([serving] { serving.Cancel(); });
  base::Spawn(ex, [](base::Context ctx, base::Context stop, std::shared_ptr<api::HttpServer> h,
                     std::shared_ptr<boost::asio::ip::tcp::acceptor> acc, std::string addr,
                     std::shared_ptr<std::exception_ptr> out) -> awaitable<void> {
    log::Info("интерфейс слушает", {{"addr", addr}, {"шифрование", "off"}});
    try {
      co_await h->Serve(ctx, *acc);
    } catch (...) {
      *out = std::current_exception();
    }
    stop.Cancel();
  }(serving, stop, http, acceptor, f.listen, failure), "serve");

  co_await base::AwaitDone(stop);
  if (!root.Done() && *failure) std::rethrow_exception(*failure);
  log::Info("получен сигнал завершения, останавливаемся");
  http->Close();
  boost::system::error_code ignored;
  acceptor->close(ignored);
  bool drained = false;
  for (int i = 0; i < 150 && !drained; ++i) {
    drained = http->Connections() == 0;
    if (!drained) co_await base::Sleep(base::Context(), std::chrono::milliseconds(100));
  }
  if (!drained) log::Warn("остановка HTTP", {{"err", "запросы не завершились за 15 с"}});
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

  unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  base::Runtime rt(static_cast<int>(threads));
  std::promise<std::exception_ptr> result;
  auto done = result.get_future();
  base::Spawn(rt, [](base::Context ctx, Flags fl, std::promise<std::exception_ptr>* out)
                  -> awaitable<void> {
    try {
      co_await serve(ctx, fl);
      out->set_value(nullptr);
    } catch (...) {
      out->set_value(std::current_exception());
    }
  }(root, f, &result), "server");
  std::exception_ptr err = done.get();
  root.Cancel();
  rt.Stop();
  rt.Join();
  if (err) {
    log::Error("сервер остановлен с ошибкой", {{"err", base::message(err)}});
    return 1;
  }
  return 0;
}

}  // namespace korvanta::server
