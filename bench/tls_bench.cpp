// TLS on the single port beside nginx with the same certificate: full
// TLS 1.3 handshakes per second (no resumption) and one large download.
//
//   tls_bench [--threads N] [--seconds S] [--mib M]
//
// Both servers get N I/O threads (nginx: N workers); the handshake clients
// run N threads for S seconds each. nginx is skipped when it is not
// installed (Debian's nginx-light).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "base/asio.h"
#include "tlsman/listener.h"
#include "tlsman/manager.h"
#include "support/sockets.h"

namespace {

using namespace korvanta;
using boost::asio::ip::tcp;
namespace fs = std::filesystem;

using korvanta::testing::dial;

// Full handshakes per second from `threads` clients over `seconds`.
double handshakes(int port, int threads, int seconds) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  std::atomic<long> done{0}, failed{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        int fd = dial(port);
        if (fd < 0) {
          failed.fetch_add(1);
          continue;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        if (SSL_connect(ssl) == 1) {
          done.fetch_add(1);
        } else {
          failed.fetch_add(1);
          ERR_clear_error();
        }
        SSL_free(ssl);
        ::close(fd);
      }
    });
  }
  for (auto& t : ts) t.join();
  SSL_CTX_free(ctx);
  if (failed.load() > 0) std::fprintf(stderr, "  (%ld failed handshakes)\n", failed.load());
  return static_cast<double>(done.load()) / seconds;
}

// MiB/s of one download over TLS, read by curl.
double download(int port, const std::string& path) {
  const std::string cmd = "curl -sk -o /dev/null -w '%{speed_download}' https://localhost:" +
                          std::to_string(port) + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  buf[n] = '\0';
  return std::atof(buf) / (1024.0 * 1024.0);
}

int arg(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return std::atoi(argv[i + 1]);
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = arg(argc, argv, "--threads", 4);
  const int seconds = arg(argc, argv, "--seconds", 5);
  const int mib = arg(argc, argv, "--mib", 256);

  char tmpl[] = "/tmp/korvanta-tlsbench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);
  auto man = std::make_shared<tlsman::Manager>(dir + "/tls");
  man->Configure("self", "localhost", "");

  base::Runtime rt(threads);
  const std::string chunk(1 << 20, 'x');
  api::Handler h = [&](api::Request& r, api::Response& w) -> api::awaitable<void> {
    if (r.Path != "/big") {
      w.Write("ok");
      co_return;
    }
    w.Header().Set("Content-Length", std::to_string(static_cast<long long>(mib) << 20));
    for (int i = 0; i < mib; ++i) {
      w.Write(chunk);
      co_await w.Flush();
    }
  };
  auto http = std::make_shared<api::HttpServer>(h);
  tcp::acceptor acc(rt.executor(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const int port = acc.local_endpoint().port();
  auto l = tlsman::Listener::Listen(std::move(acc), man);
  base::Spawn(rt, [](std::shared_ptr<api::HttpServer> s, std::shared_ptr<tlsman::Listener> l,
                     std::shared_ptr<tlsman::Manager> m) -> api::awaitable<void> {
    co_await s->Serve(base::Context::Background(), l, *m);
  }(http, l, man));

  std::printf("threads %d, %d s of handshakes, %d MiB download\n", threads, seconds, mib);
  const double ourHs = handshakes(port, threads, seconds);
  const double ourDl = download(port, "/big");
  std::printf("korvanta: %.0f handshakes/s, %.1f MiB/s\n", ourHs, ourDl);

  pid_t nginx = -1;
  int nport = 0;
  if (fs::exists("/usr/sbin/nginx")) {
    fs::create_directories(dir + "/www");
    {
      std::ofstream f(dir + "/www/big", std::ios::binary);
      for (int i = 0; i < mib; ++i) f << chunk;
    }
    ::chmod((dir + "/www").c_str(), 0755);
    ::chmod((dir + "/www/big").c_str(), 0644);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    nport = ntohs(a.sin_port);
    ::close(s);
    std::ofstream(dir + "/nginx.conf")
        << "worker_processes " << threads << ";\ndaemon off;\npid " << dir
        << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
        << "events { worker_connections 4096; }\n"
        << "http { access_log off; sendfile off; ssl_session_cache off; ssl_session_tickets off;\n"
        << "  client_body_temp_path " << dir << "/t; proxy_temp_path " << dir << "/t;\n"
        << "  fastcgi_temp_path " << dir << "/t; uwsgi_temp_path " << dir << "/t;\n"
        << "  scgi_temp_path " << dir << "/t;\n"
        << "  server { listen 127.0.0.1:" << nport << " ssl; ssl_protocols TLSv1.2 TLSv1.3;\n"
        << "    ssl_certificate " << dir << "/tls/self.crt; ssl_certificate_key " << dir
        << "/tls/self.key; root " << dir << "/www; } }\n";
    nginx = ::fork();
    if (nginx == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-c", (dir + "/nginx.conf").c_str(), "-p", dir.c_str(),
              static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      int fd = dial(nport);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double nHs = handshakes(nport, threads, seconds);
    const double nDl = download(nport, "/big");
    std::printf("nginx:    %.0f handshakes/s, %.1f MiB/s\n", nHs, nDl);
    std::printf("ratio:    %.2f handshakes, %.2f download\n", nHs > 0 ? ourHs / nHs : 0.0,
                nDl > 0 ? ourDl / nDl : 0.0);
    ::kill(nginx, SIGQUIT);
    ::waitpid(nginx, nullptr, 0);
  } else {
    std::printf("nginx not installed: no comparison\n");
  }
  http->Close();
  rt.Stop();
  rt.Join();
  fs::remove_all(dir);
  return 0;
}
