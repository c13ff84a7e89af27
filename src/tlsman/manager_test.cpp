// The certificate manager against its files, with openssl as the outside
// reader and writer of certificates.
#include "tlsman/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/log.h"
#include "support/check.h"
#include "support/tempdir.h"
#include "tlsman/acme.h"
#include "tlsman/internal.h"

namespace korvanta::tlsman {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;
using testing::TempDir;

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string slurp(const std::string& path) { return base::ReadFile(path); }

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    base::log::SetOutputFd(fd_);
  }
  ~LogCapture() {
    base::log::SetOutputFd(2);
    ::close(fd_);
  }
  std::string Text() const { return base::ReadFile(file_); }

 private:
  TempDir dir_;
  std::string file_ = dir_ / "log";
  int fd_ = -1;
};

// A certificate on key valid from `from` to `to`, written by hand.
std::string certOn(const std::string& keyPEM, base::Time from, base::Time to,
                   std::vector<std::string> dns = {"localhost"}) {
  detail::PkeyPtr key = detail::parseSEC1(keyPEM);
  detail::CertSpec spec;
  spec.dnsNames = std::move(dns);
  spec.commonName = "hand-made";
  spec.notBefore = from;
  spec.notAfter = to;
  detail::X509Ptr x = detail::makeCertificate(spec, key.get());
  return detail::certPEM(x.get());
}

base::Duration days(int n) { return std::chrono::hours(24) * n; }

TEST(Fingerprint, IsUpperCaseColonPairs) {
  EXPECT_EQ(fingerprint(""),
            "E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:"
            "78:52:B8:55");
  for (const std::string& in : {std::string("x"), std::string(100000, 'a')}) {
    std::string f = fingerprint(in);
    EXPECT_EQ(f.size(), 95u);
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (i % 3 == 2) {
        EXPECT_EQ(f[i], ':');
      } else {
        EXPECT_TRUE(std::isdigit(f[i]) || (f[i] >= 'A' && f[i] <= 'F')) << f;
      }
    }
  }
}

TEST(Manager, ConfigureRefusesAndKeepsTheMode) {
  TempDir dir;
  Manager m(dir / "tls");
  m.Configure("own", "", "");
  struct Case {
    std::string mode, domain, want;
  };
  const Case cases[] = {
      {"letsencrypt", "", "для Let's Encrypt нужно доменное имя сервера"},
      {"letsencrypt", " \t ", "для Let's Encrypt нужно доменное имя сервера"},
      {"LetsEncrypt", "kv.test", "неизвестный режим сертификата: \"LetsEncrypt\""},
      {"", "kv.test", "неизвестный режим сертификата: \"\""},
      {"self\n\"x", "", "неизвестный режим сертификата: \"self\\n\\\"x\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { m.Configure(c.mode, c.domain, ""); }), c.want) << c.mode;
    EXPECT_EQ(m.Mode(), "own");
  }
  m.Configure("  off ", "", "");
  EXPECT_EQ(m.Mode(), "off");
  EXPECT_FALSE(m.Enabled());
  EXPECT_EQ(InfoJSON(m.Describe()),
            R"({"mode":"off","not_before":"0001-01-01T00:00:00Z","not_after":"0001-01-01T00:00:00Z"})");
  m.Configure("off", " kv.test ", "");
  EXPECT_EQ(InfoJSON(m.Describe()),
            R"({"mode":"off","domain":"kv.test","not_before":"0001-01-01T00:00:00Z","not_after":"0001-01-01T00:00:00Z"})");
  EXPECT_FALSE(fs::exists(dir / "tls"));
}

TEST(Manager, SelfSignedPairFilesAndContent) {
  TempDir dir;
  const std::string tls = dir / "sub/tls";
  Manager m(tls);
  m.Configure("self", "kv.test", "");
  EXPECT_TRUE(m.Enabled());
  EXPECT_EQ(modeOf(tls), 0700u);
  EXPECT_EQ(modeOf(tls + "/self.crt"), 0644u);
  EXPECT_EQ(modeOf(tls + "/self.key"), 0600u);
  EXPECT_EQ(slurp(tls + "/self.key").rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  for (const auto& e : fs::directory_iterator(tls)) {
    EXPECT_NE(e.path().filename().string().rfind(".certificate-", 0), 0u) << e.path();
  }

  const std::string text = sh("openssl x509 -noout -text -in " + tls + "/self.crt");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_NE(text.find("DNS:localhost, DNS:kv.test, DNS:" + std::string(host) +
                      ", IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("CN = " + std::string(host)), std::string::npos) << text;
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
  EXPECT_EQ(text.find("Certificate Sign"), std::string::npos) << text;
  EXPECT_NE(sh("openssl x509 -noout -subject -nameopt oneline,-esc_msb -in " + tls + "/self.crt")
                .find("O = Корванта VMS"),
            std::string::npos);

  Info info = m.Describe();
  ASSERT_EQ(info.problem, "");
  EXPECT_TRUE(info.self_signed);
  EXPECT_EQ(info.subject, host);
  EXPECT_EQ(info.issuer, host);
  EXPECT_EQ(*info.not_after - *info.not_before, days(800) + std::chrono::hours(1));
  ASSERT_GE(info.hosts.size(), 5u);
  EXPECT_EQ(info.hosts[0], "localhost");
  EXPECT_EQ(info.hosts[1], "kv.test");
  EXPECT_EQ(info.hosts[3], "127.0.0.1");
  EXPECT_EQ(info.hosts[4], "::1");
  // The public key's fingerprint is openssl's SHA-256 of its DER.
  std::string pub = sh("openssl x509 -in " + tls +
                       "/self.crt -noout -pubkey | openssl pkey -pubin -outform DER | "
                       "openssl dgst -sha256 -c");
  for (char& c : pub) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(pub.find(info.fingerprint), std::string::npos) << pub << " " << info.fingerprint;
  EXPECT_NE(sh("openssl x509 -in " + tls + "/self.crt -noout -fingerprint -sha256")
                .find(info.cert_fingerprint),
            std::string::npos);
}

TEST(Manager, SelfSignedReissueReasons) {
  TempDir dir;
  const std::string tls = dir / "tls";
  Manager m(tls);
  LogCapture log;
  m.Configure("self", "", "");
  const Info first = m.Describe();
  const std::string key = slurp(tls + "/self.key");
  const base::Time now = base::Time::Now();

  struct Case {
    const char* name;
    base::Duration life;
    bool replaced;
    std::string reason;
  };
  const base::Time end29 = now + days(29);
  const Case cases[] = {
      {"29 days left", days(29), true, "истекает " + detail::dayText(end29)},
      {"826 days long", days(826), true, "срок больше допустимого для клиентов Apple"},
      {"825 days long", days(825), false, ""},
  };
  for (const Case& c : cases) {
    const std::string placed = certOn(key, now, now + c.life);
    put(tls + "/self.crt", placed);
    const std::size_t before = log.Text().size();
    Info info = m.Describe();
    ASSERT_EQ(info.problem, "") << c.name;
    EXPECT_EQ(info.fingerprint, first.fingerprint) << c.name;  // the same key
    if (c.replaced) {
      EXPECT_NE(slurp(tls + "/self.crt"), placed) << c.name;
      EXPECT_GE(*info.not_after - base::Time::Now(), days(799)) << c.name;
      EXPECT_NE(log.Text().find("причина=\"" + c.reason + "\"", before), std::string::npos)
          << c.name << log.Text();
    } else {
      EXPECT_EQ(slurp(tls + "/self.crt"), placed) << c.name;
      EXPECT_EQ(info.subject, "hand-made") << c.name;
    }
  }

  m.Configure("self", "10.1.2.3", "");
  EXPECT_NE(log.Text().find("причина=\"изменилось доменное имя\""), std::string::npos);
  Info info = m.Describe();
  EXPECT_EQ(info.fingerprint, first.fingerprint);
  EXPECT_NE(info.cert_fingerprint, first.cert_fingerprint);
  EXPECT_EQ(info.hosts[0], "localhost");
  // An IP domain is an address entry, after the DNS names.
  EXPECT_NE(std::find(info.hosts.begin() + 2, info.hosts.end(), "10.1.2.3"), info.hosts.end());
  EXPECT_NE(sh("openssl x509 -noout -ext subjectAltName -in " + tls + "/self.crt")
                .find("IP Address:10.1.2.3"),
            std::string::npos);
}

TEST(Manager, OwnModeFallsBackAndReportsAMissingKey) {
  TempDir dir;
  const std::string tls = dir / "tls";
  Manager m(tls);
  m.Configure("own", "", "");
  bool challenge = false;
  auto pair = m.getCertificate({}, &challenge);
  ASSERT_NE(pair, nullptr);
  EXPECT_TRUE(fs::exists(tls + "/self.crt"));
  EXPECT_TRUE(m.Describe().self_signed);

  put(tls + "/own.crt", slurp(tls + "/self.crt"));
  EXPECT_NE(ErrorOf([&] { m.fileCertificate(); }).find(tls + "/own.key"), std::string::npos);
  Info info = m.Describe();
  EXPECT_NE(info.problem.find("own.key"), std::string::npos) << info.problem;
  EXPECT_EQ(info.fingerprint, "");
}

TEST(Manager, InstallRefusalsKeepThePreviousPair) {
  TempDir dir;
  const std::string tls = dir / "tls";
  Manager m(tls);
  const std::string work = dir / "work";
  fs::create_directories(work);
  sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "
     "/CN=own.test -keyout " + work + "/a.key -out " + work + "/a.crt");
  sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + work + "/b.key");
  const std::string aCrt = slurp(work + "/a.crt"), aKey = slurp(work + "/a.key");
  const std::string bKey = slurp(work + "/b.key");
  m.Configure("own", "", "");
  m.Install(aCrt, aKey);
  EXPECT_EQ(slurp(tls + "/own.crt"), aCrt);
  EXPECT_EQ(modeOf(tls + "/own.key"), 0600u);
  const Info good = m.Describe();
  EXPECT_EQ(good.subject, "own.test");

  const base::Time now = base::Time::Now();
  const std::string expiredKey = detail::ecKeyPEM(detail::newP256().get());
  const base::Time end = now - days(2);
  const std::string expired = certOn(expiredKey, now - days(30), end);
  struct Case {
    const char* name;
    std::string cert, key, want;
  };
  const Case cases[] = {
      {"foreign key", aCrt, bKey, "сертификат и ключ не подходят друг к другу: "},
      {"garbage", "not a certificate", aKey, "сертификат и ключ не подходят друг к другу: "},
      {"garbage key", aCrt, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "сертификат и ключ не подходят друг к другу: "},
      {"expired", expired, expiredKey, "срок действия сертификата истёк " + detail::dayText(end)},
  };
  for (const Case& c : cases) {
    std::string err = ErrorOf([&] { m.Install(c.cert, c.key); });
    EXPECT_EQ(err.rfind(c.want, 0), 0u) << c.name << ": " << err;
    EXPECT_EQ(m.Describe().cert_fingerprint, good.cert_fingerprint) << c.name;
  }

  // A link at own.crt is never written through.
  fs::remove(tls + "/own.crt");
  fs::create_symlink(work + "/a.crt", tls + "/own.crt");
  EXPECT_EQ(ErrorOf([&] { m.Install(aCrt, aKey); }),
            "certificate path is not a regular file: " + tls + "/own.crt");
  EXPECT_EQ(slurp(tls + "/own.key"), aKey);
  for (const auto& e : fs::directory_iterator(tls)) {
    EXPECT_NE(e.path().filename().string().rfind(".certificate-", 0), 0u) << e.path();
  }
}

TEST(Manager, FailedCertificateRenameRestoresTheKey) {
  TempDir dir;
  const std::string tls = dir / "tls";
  Manager m(tls);
  m.Configure("self", "", "");
  const std::string crt = slurp(tls + "/self.crt"), key = slurp(tls + "/self.key");
  const std::string otherKey = detail::ecKeyPEM(detail::newP256().get());
  const base::Time now = base::Time::Now();
  const std::string otherCrt = certOn(otherKey, now, now + days(60));
  // Every rename onto own.crt fails.
  m.SetRenameForTest([](const char* from, const char* to) {
    if (std::string_view(to).ends_with("/own.crt")) {
      errno = EIO;
      return -1;
    }
    return ::rename(from, to);
  });

  std::string err = ErrorOf([&] { m.Install(crt, key); });
  EXPECT_NE(err.find("rename "), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(tls + "/own.key"));  // none before, none after
  EXPECT_FALSE(fs::exists(tls + "/own.crt"));

  m.SetRenameForTest(::rename);
  m.Install(crt, key);
  m.SetRenameForTest([](const char* from, const char* to) {
    if (std::string_view(to).ends_with("/own.crt")) {
      errno = EIO;
      return -1;
    }
    return ::rename(from, to);
  });
  EXPECT_NE(ErrorOf([&] { m.Install(otherCrt, otherKey); }), "(no error)");
  EXPECT_EQ(slurp(tls + "/own.key"), key);
  EXPECT_EQ(slurp(tls + "/own.crt"), crt);
  for (const auto& e : fs::directory_iterator(tls)) {
    EXPECT_NE(e.path().filename().string().rfind(".certificate-", 0), 0u) << e.path();
  }
}

TEST(Manager, LetsEncryptFallsBackToSelfSignedWithOneWarning) {
  TempDir dir;
  const std::string tls = dir / "tls";
  Manager m(tls);
  LogCapture log;
  // Nothing listens on port 1 of loopback: every order fails.
  ::setenv("KORVANTA_ACME_DIRECTORY", "https://127.0.0.1:1/dir", 1);
  m.Configure("letsencrypt", "kv.test", "");
  ::unsetenv("KORVANTA_ACME_DIRECTORY");
  EXPECT_EQ(modeOf(tls + "/acme"), 0700u);
  bool challenge = true;
  for (const char* name : {"", "kv.test", "other.test", ""}) {
    ClientHello hello;
    hello.serverName = name;
    auto pair = m.getCertificate(hello, &challenge);
    EXPECT_FALSE(challenge);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(pair->Leaf()),
                            X509_get_issuer_name(pair->Leaf())),
              0);
  }
  std::string text = log.Text();
  const std::string warn = "Let's Encrypt не выдал сертификат, отдаём самоподписанный";
  EXPECT_NE(text.find(warn), std::string::npos) << text;
  EXPECT_EQ(text.find(warn, text.find(warn) + 1), std::string::npos) << text;
  EXPECT_TRUE(m.Describe().self_signed);

  // The one order failed and backs off for a minute: no second one.
  auto client = m.acme();
  ASSERT_TRUE(testing::Eventually([&] { return log.Text().find("сертификат Let's Encrypt не получен") != std::string::npos; }));
  ClientHello hello;
  hello.serverName = "kv.test";
  for (int i = 0; i < 20; ++i) {
    m.getCertificate(hello, &challenge);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(client->Orders(), 1);
}

}  // namespace
}  // namespace korvanta::tlsman
