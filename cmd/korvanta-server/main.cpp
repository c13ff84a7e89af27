// korvanta-server: start-up, serving and shut-down of the video server.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "store/migrate.h"
#include "store/pool.h"

namespace korvanta::server {
namespace {

namespace log = base::log;

constexpr const char* kVersion = "2.0.4";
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

boost::asio::awaitable<void> serve(base::Context root, Flags f) {
  // The archive root is the default storage pool; everything else lies beside it.
  std::filesystem::path archive = std::filesystem::absolute(f.data).lexically_normal();
  try {
    base::MkdirAll(archive.string(), 0755);
  } catch (...) {
    base::rethrow_wrapped("создание каталога архива");
  }

  auto pool = co_await store::Open(root, f.dsn);
  struct Closer {
    std::shared_ptr<store::DB> p;
    ~Closer() { p->Close(); }
  } closer{pool};

  try {
    co_await store::Migrate(root, *pool);
  } catch (...) {
    base::rethrow_wrapped("применение миграций");
  }
  try {
    co_await store::EnsurePartitions(root, *pool, 2, 2);
  } catch (...) {
    base::rethrow_wrapped("подготовка секций");
  }
  log::Info("схема базы актуальна", {{"archive", archive.string()}});

  co_await base::AwaitDone(root);
}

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
  base::Context root = base::SignalContext([](int) {
    log::Info("получен сигнал завершения, останавливаемся");
  });
  log::Info("запуск сервера «Корванта»", {{"version", kVersion}});
  try {
    base::RunSync(serve(root, f));
  } catch (...) {
    auto e = std::current_exception();
    if (root.Done() && base::is(e, base::ErrCanceled)) return 0;
    log::Error("сервер остановлен с ошибкой", {{"err", base::message(e)}});
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace korvanta::server

int main(int argc, char** argv) { return korvanta::server::run(argc, argv); }
