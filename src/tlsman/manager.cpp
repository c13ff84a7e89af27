#include "tlsman/manager.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "tlsman/acme.h"
#include "tlsman/internal.h"

namespace korvanta::tlsman {

namespace log = base::log;
using namespace detail;

namespace {

constexpr auto kDay = std::chrono::hours(24);
constexpr const char* kSelfCert = "self.crt";
constexpr const char* kSelfKey = "self.key";

void freeKept(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<const CertPair>*>(ptr);
}

// The pair a connection was handed, released with the connection.
int sslIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeKept);
  return idx;
}

// Marks a connection that was handed a tls-alpn-01 certificate.
int challengeIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

ClientHello parseHello(SSL* ssl) {
  ClientHello h;
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &n) == 1 && n >= 2) {
    std::size_t len = std::min<std::size_t>(be16(p), n - 2);
    const unsigned char* q = p + 2;
    while (len >= 3) {
      unsigned type = q[0];
      std::size_t l = be16(q + 1);
      if (l > len - 3) break;
      if (type == 0) {
        h.serverName.assign(reinterpret_cast<const char*>(q + 3), l);
        break;
      }
      q += 3 + l;
      len -= 3 + l;
    }
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p,
                                &n) == 1 &&
      n >= 2) {
    std::size_t len = std::min<std::size_t>(be16(p), n - 2);
    const unsigned char* q = p + 2;
    while (len >= 1) {
      std::size_t l = q[0];
      if (l + 1 > len) break;
      h.protocols.emplace_back(reinterpret_cast<const char*>(q + 1), l);
      q += 1 + l;
      len -= 1 + l;
    }
  }
  // Host names compare without case and without a final dot.
  for (char& c : h.serverName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!h.serverName.empty() && h.serverName.back() == '.') h.serverName.pop_back();
  return h;
}

int onClientHello(SSL* ssl, int* alert, void* arg) {
  auto* m = static_cast<Manager*>(arg);
  ClientHello hello = parseHello(ssl);
  bool challenge = false;
  std::shared_ptr<const CertPair> pair;
  try {
    pair = m->getCertificate(hello, &challenge);
  } catch (const std::exception& e) {
    log::Debug("рукопожатие TLS без сертификата", {{"err", e.what()}});
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (SSL_use_cert_and_key(ssl, pair->Leaf(), pair->Key(), pair->Chain(), 1) != 1) {
    ERR_clear_error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // The pair lives as long as the connection needs it.
  auto* keep = new std::shared_ptr<const CertPair>(std::move(pair));
  auto* old = static_cast<std::shared_ptr<const CertPair>*>(SSL_get_ex_data(ssl, sslIndex()));
  delete old;
  SSL_set_ex_data(ssl, sslIndex(), keep);
  SSL_set_ex_data(ssl, challengeIndex(), challenge ? reinterpret_cast<void*>(1) : nullptr);
  return SSL_CLIENT_HELLO_SUCCESS;
}

int onALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void*) {
  const bool challenge = SSL_get_ex_data(ssl, challengeIndex()) != nullptr;
  std::string_view want = challenge ? "acme-tls/1" : "http/1.1";
  for (unsigned i = 0; i < inlen;) {
    unsigned l = in[i];
    if (i + 1 + l > inlen) break;
    std::string_view p(reinterpret_cast<const char*>(in + i + 1), l);
    if (p == want) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(l);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + l;
  }
  // No protocol of ours offered ("h2" alone): go on without ALPN.
  return SSL_TLSEXT_ERR_NOACK;
}

std::string trim(std::string s) {
  auto sp = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && sp(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

bool isIPText(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::optional<struct stat> statOf(const std::string& path, std::exception_ptr* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = std::make_exception_ptr(base::OSError("stat", path, errno));
    return std::nullopt;
  }
  return st;
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string readIfExists(const std::string& path, bool* exists) {
  try {
    std::string s = base::ReadFile(path);
    *exists = true;
    return s;
  } catch (const std::exception& e) {
    if (base::ErrnoOf(e) == ENOENT) {
      *exists = false;
      return {};
    }
    throw;
  }
}

std::string commonName(X509_NAME* name) {
  int idx = -1, last = -1;
  while ((idx = X509_NAME_get_index_by_NID(name, NID_commonName, idx)) >= 0) last = idx;
  if (last < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return {};
  std::string r(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return r;
}

std::string pubkeyDER(X509* x) {
  EVP_PKEY* k = X509_get0_pubkey(x);
  if (k == nullptr) return {};
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(k, &out);
  if (n <= 0) return {};
  std::string r(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return r;
}

bool verifyHostname(X509* x, const std::string& domain) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, domain.c_str(), buf) == 1 ||
      inet_pton(AF_INET6, domain.c_str(), buf) == 1) {
    return X509_check_ip_asc(x, domain.c_str(), 0) == 1;
  }
  return X509_check_host(x, domain.c_str(), domain.size(), 0, nullptr) == 1;
}

std::string readPair(const std::string& certFile, const std::string& keyFile,
                     std::shared_ptr<const CertPair>* out) {
  try {
    *out = CertPair::Load(base::ReadFile(certFile), base::ReadFile(keyFile));
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

// --- CertPair ---

CertPair::~CertPair() {
  X509_free(leaf_);
  sk_X509_pop_free(chain_, X509_free);
  EVP_PKEY_free(key_);
}

std::shared_ptr<const CertPair> CertPair::Load(std::string_view certPEM, std::string_view keyPEM) {
  auto pair = std::make_shared<CertPair>();
  pair->chain_ = sk_X509_new_null();
  {
    BIO* b = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(b, &name, &header, &data, &len) != 1) break;
      if (std::string_view(name) == "CERTIFICATE") {
        const unsigned char* p = data;
        X509* x = d2i_X509(nullptr, &p, len);
        if (x == nullptr) {
          OPENSSL_free(name);
          OPENSSL_free(header);
          OPENSSL_free(data);
          BIO_free(b);
          throw base::Error(sslError("x509: сертификат не разобран"));
        }
        if (pair->leaf_ == nullptr) {
          pair->leaf_ = x;
        } else {
          sk_X509_push(pair->chain_, x);
        }
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    BIO_free(b);
    ERR_clear_error();
  }
  if (pair->leaf_ == nullptr) {
    throw base::Error("tls: в сертификате нет блока PEM CERTIFICATE");
  }
  {
    BIO* b = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
    // No pass phrase prompt for an encrypted key: it simply fails.
    pair->key_ = PEM_read_bio_PrivateKey(
        b, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    BIO_free(b);
    if (pair->key_ == nullptr) {
      ERR_clear_error();
      throw base::Error("tls: в ключе нет читаемого закрытого ключа PEM");
    }
  }
  if (X509_check_private_key(pair->leaf_, pair->key_) != 1) {
    ERR_clear_error();
    throw base::Error("tls: закрытый ключ не соответствует открытому ключу сертификата");
  }
  return pair;
}

// --- free functions ---

std::string fingerprint(std::string_view b) {
  base::Sha256Digest d = base::Sha256(b);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(95);
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 15]);
  }
  return out;
}

std::string InfoJSON(const Info& info) {
  auto when = [](const std::optional<base::Time>& t) {
    return t ? base::FormatRFC3339(*t) : std::string("0001-01-01T00:00:00Z");
  };
  nlohmann::ordered_json j;
  j["mode"] = info.mode;
  if (!info.domain.empty()) j["domain"] = info.domain;
  if (!info.subject.empty()) j["subject"] = info.subject;
  if (!info.issuer.empty()) j["issuer"] = info.issuer;
  j["not_before"] = when(info.not_before);
  j["not_after"] = when(info.not_after);
  if (!info.hosts.empty()) j["hosts"] = info.hosts;
  if (!info.fingerprint.empty()) j["fingerprint"] = info.fingerprint;
  if (!info.cert_fingerprint.empty()) j["cert_fingerprint"] = info.cert_fingerprint;
  if (info.self_signed) j["self_signed"] = true;
  if (!info.problem.empty()) j["problem"] = info.problem;
  return base::json_encode(j);
}

std::vector<std::string> localAddresses() {
  std::vector<std::string> out = {"127.0.0.1", "::1"};
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

PEMPair selfSigned(const std::vector<std::string>& names, EVP_PKEY* key) {
  PkeyPtr own;
  if (key == nullptr) {
    own = newP256();
    key = own.get();
  }
  CertSpec spec;
  spec.organisation = "Корванта VMS";
  spec.commonName = names.empty() ? std::string() : names.back();
  const base::Time now = base::Time::Now();
  spec.notBefore = now - std::chrono::hours(1);
  spec.notAfter = now + 800 * kDay;
  for (const std::string& n : names) {
    (isIPText(n) ? spec.ipNames : spec.dnsNames).push_back(n);
  }
  for (std::string& a : localAddresses()) spec.ipNames.push_back(std::move(a));
  X509Ptr x = makeCertificate(spec, key);
  return {certPEM(x.get()), ecKeyPEM(key)};
}

// --- Manager ---

Manager::Manager(std::string dir) : dir_(std::move(dir)), rename_(::rename) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) throw base::Error(sslError("контекст TLS не создан"));
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_client_hello_cb(ctx_, onClientHello, this);
  SSL_CTX_set_alpn_select_cb(ctx_, onALPN, nullptr);
}

Manager::~Manager() { SSL_CTX_free(ctx_); }

void Manager::SetRenameForTest(std::function<int(const char*, const char*)> fn) {
  std::unique_lock lock(mu_);
  rename_ = std::move(fn);
}

bool Manager::Enabled() const {
  std::shared_lock lock(mu_);
  return !mode_.empty() && mode_ != "off";
}

std::string Manager::Mode() const {
  std::shared_lock lock(mu_);
  return mode_;
}

std::shared_ptr<AcmeClient> Manager::acme() const {
  std::shared_lock lock(mu_);
  return acme_;
}

Manager::Paths Manager::pathsFor(const std::string& mode) const {
  if (mode == "own") return {dir_ + "/own.crt", dir_ + "/own.key"};
  return {dir_ + "/" + kSelfCert, dir_ + "/" + kSelfKey};
}

void Manager::Configure(std::string mode, std::string domain, std::string email) {
  mode = trim(std::move(mode));
  domain = trim(std::move(domain));
  std::unique_lock lock(mu_);
  std::shared_ptr<AcmeClient> client;
  if (mode == "off" || mode == "own") {
  } else if (mode == "self") {
    base::MkdirAll(dir_, 0700);
    std::string old = domain_;
    domain_ = domain;
    try {
      ensureSelfSignedLocked();
    } catch (...) {
      domain_ = old;
      throw;
    }
    domain_ = old;
  } else if (mode == "letsencrypt") {
    if (domain.empty()) throw base::Error("для Let's Encrypt нужно доменное имя сервера");
    base::MkdirAll(dir_, 0700);
    base::MkdirAll(dir_ + "/acme", 0700);
    AcmeOptions o;
    o.cacheDir = dir_ + "/acme";
    o.domain = domain;
    o.email = email;
    client = std::make_shared<AcmeClient>(std::move(o));
  } else {
    throw base::errorf("неизвестный режим сертификата: %q", mode);
  }
  mode_ = mode;
  domain_ = domain;
  email_ = email;
  acme_ = std::move(client);
  cached_.reset();
  cacheAt_.reset();
}

void Manager::warnFallback(const std::string& err) {
  // Every handshake of a client without the name would log: once a minute.
  std::lock_guard lock(warnMu_);
  const auto now = base::MonoClock::now();
  if (lastWarn_ && now - *lastWarn_ < std::chrono::minutes(1)) return;
  lastWarn_ = now;
  log::Warn("Let's Encrypt не выдал сертификат, отдаём самоподписанный", {{"err", err}});
}

std::shared_ptr<const CertPair> Manager::getCertificate(const ClientHello& hello,
                                                        bool* challenge) {
  std::string mode;
  std::shared_ptr<AcmeClient> client;
  {
    std::shared_lock lock(mu_);
    mode = mode_;
    client = acme_;
  }
  *challenge = false;
  const bool alpnChallenge =
      std::find(hello.protocols.begin(), hello.protocols.end(), "acme-tls/1") !=
      hello.protocols.end();
  if (mode == "letsencrypt" && client) {
    if (alpnChallenge) {
      if (auto c = client->ChallengeCertificate(hello.serverName)) {
        *challenge = true;
        return c;
      }
      if (hello.protocols.size() == 1) {
        throw base::errorf("нет проверки tls-alpn-01 для %q", hello.serverName);
      }
    }
    try {
      return client->GetCertificate(hello.serverName);
    } catch (const std::exception& e) {
      warnFallback(e.what());
    }
  }
  return fileCertificate();
}

std::shared_ptr<const CertPair> Manager::fileCertificate() {
  std::unique_lock lock(mu_);
  Paths p = pathsFor(mode_);
  struct stat st {};
  if (::stat(p.cert.c_str(), &st) != 0) {
    if (errno != ENOENT) throw base::OSError("stat", p.cert, errno);
    p = {dir_ + "/" + kSelfCert, dir_ + "/" + kSelfKey};
  }
  const bool self = p.cert == dir_ + "/" + kSelfCert;
  std::exception_ptr certErr, keyErr;
  auto cst = statOf(p.cert, &certErr);
  auto kst = statOf(p.key, &keyErr);
  if (cst && kst && cached_ && cachePath_ == p.cert && cacheAt_ && cacheKeyAt_ &&
      sameTime(cst->st_mtim, *cacheAt_) && sameTime(kst->st_mtim, *cacheKeyAt_)) {
    if (!self) return cached_;
    if (cached_->Leaf() != nullptr &&
        asn1Time(X509_get0_notAfter(cached_->Leaf())) - base::Time::Now() >= 30 * kDay) {
      return cached_;
    }
  }
  if (self) {
    ensureSelfSignedLocked();
    certErr = keyErr = nullptr;
    cst = statOf(p.cert, &certErr);
    kst = statOf(p.key, &keyErr);
  }
  if (certErr) std::rethrow_exception(certErr);
  if (keyErr) std::rethrow_exception(keyErr);
  auto pair = CertPair::Load(base::ReadFile(p.cert), base::ReadFile(p.key));
  cached_ = pair;
  cacheAt_ = cst->st_mtim;
  cacheKeyAt_ = kst->st_mtim;
  cachePath_ = p.cert;
  return pair;
}

std::string Manager::selfSignedNeedsIssue() {
  std::shared_ptr<const CertPair> pair;
  if (!readPair(dir_ + "/" + kSelfCert, dir_ + "/" + kSelfKey, &pair).empty()) {
    return "сертификата нет";
  }
  X509* leaf = pair->Leaf();
  if (leaf == nullptr) return "сертификат неразборчив";
  if (!domain_.empty() && !verifyHostname(leaf, domain_)) return "изменилось доменное имя";
  const base::Time from = asn1Time(X509_get0_notBefore(leaf));
  const base::Time to = asn1Time(X509_get0_notAfter(leaf));
  if (to - base::Time::Now() < 30 * kDay) return "истекает " + dayText(to);
  if (to - from > 825 * kDay) return "срок больше допустимого для клиентов Apple";
  return {};
}

std::vector<std::string> Manager::hostNames() const {
  std::vector<std::string> names = {"localhost"};
  if (!domain_.empty()) names.push_back(domain_);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') names.emplace_back(host);
  return names;
}

void Manager::ensureSelfSignedLocked() {
  std::string reason = selfSignedNeedsIssue();
  if (reason.empty()) return;
  log::Info("выпускаю самоподписанный сертификат", {{"причина", reason}});
  PkeyPtr key;
  {
    bool exists = false;
    std::string text;
    try {
      text = readIfExists(dir_ + "/" + kSelfKey, &exists);
    } catch (...) {
    }
    if (exists) key = parseSEC1(text);
  }
  PEMPair pem = selfSigned(hostNames(), key.get());
  base::MkdirAll(dir_, 0700);
  savePair(dir_ + "/" + kSelfCert, dir_ + "/" + kSelfKey, pem.cert, pem.key);
  log::Info("создан самоподписанный сертификат", {{"файл", dir_ + "/" + kSelfCert}});
  cached_.reset();
  cacheAt_.reset();
}

std::string Manager::prepareCertificateFile(const std::string& target, std::string_view bytes,
                                            mode_t mode) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      throw base::errorf("certificate path is not a regular file: %s", target);
    }
  } else if (errno != ENOENT) {
    throw base::OSError("lstat", target, errno);
  }
  base::AtomicOptions o;
  o.mode = mode;
  o.temp_prefix = ".certificate-";
  base::TempFile tmp = base::CreateTemp(base::PathDir(target), o);
  try {
    if (::fchmod(tmp.fd.Get(), mode) != 0) throw base::OSError("chmod", tmp.name, errno);
    base::WriteAll(tmp.fd.Get(), bytes, tmp.name);
    base::SyncFd(tmp.fd.Get(), tmp.name);
    tmp.fd.Close(tmp.name);
  } catch (...) {
    tmp.fd.Reset();
    ::unlink(tmp.name.c_str());
    throw;
  }
  return tmp.name;
}

void Manager::savePair(const std::string& certFile, const std::string& keyFile,
                       std::string_view cert, std::string_view key) {
  bool hadKey = false;
  std::string prevKey = readIfExists(keyFile, &hadKey);
  std::vector<std::string> temps;
  struct Cleanup {
    std::vector<std::string>& t;
    ~Cleanup() {
      for (const auto& f : t) ::unlink(f.c_str());
    }
  } cleanup{temps};
  temps.push_back(prepareCertificateFile(certFile, cert, 0644));
  const std::string certTmp = temps.back();
  temps.push_back(prepareCertificateFile(keyFile, key, 0600));
  const std::string keyTmp = temps.back();
  if (rename_(keyTmp.c_str(), keyFile.c_str()) != 0) {
    throw base::OSError("rename", keyTmp + " " + keyFile, errno);
  }
  if (rename_(certTmp.c_str(), certFile.c_str()) != 0) {
    const std::string first = base::OSError("rename", certTmp + " " + certFile, errno).message();
    std::string second;
    try {
      if (!hadKey) {
        if (::unlink(keyFile.c_str()) != 0) throw base::OSError("remove", keyFile, errno);
      } else {
        temps.push_back(prepareCertificateFile(keyFile, prevKey, 0600));
        if (rename_(temps.back().c_str(), keyFile.c_str()) != 0) {
          throw base::OSError("rename", temps.back() + " " + keyFile, errno);
        }
      }
    } catch (const std::exception& e) {
      second = e.what();
    }
    throw base::Error(second.empty() ? first : first + "\n" + second);
  }
}

void Manager::Install(std::string_view certPEM, std::string_view keyPEM) {
  std::shared_ptr<const CertPair> pair;
  try {
    pair = CertPair::Load(certPEM, keyPEM);
  } catch (...) {
    base::rethrow_wrapped("сертификат и ключ не подходят друг к другу");
  }
  if (pair->Leaf() == nullptr) throw base::Error("сертификат неразборчив: нет сертификата");
  // A certificate past its end would only break every handshake.
  const base::Time end = asn1Time(X509_get0_notAfter(pair->Leaf()));
  if (end.Before(base::Time::Now())) {
    throw base::Error("срок действия сертификата истёк " + dayText(end));
  }
  std::unique_lock lock(mu_);
  base::MkdirAll(dir_, 0700);
  savePair(dir_ + "/own.crt", dir_ + "/own.key", certPEM, keyPEM);
  cached_.reset();
  cacheAt_.reset();
}

Info Manager::Describe() {
  Info info;
  {
    std::shared_lock lock(mu_);
    info.mode = mode_;
    info.domain = domain_;
  }
  if (info.mode.empty() || info.mode == "off") return info;
  std::shared_ptr<const CertPair> pair;
  try {
    pair = fileCertificate();
  } catch (const std::exception& e) {
    info.problem = e.what();
    return info;
  }
  X509* x = pair->Leaf();
  info.subject = commonName(X509_get_subject_name(x));
  info.issuer = commonName(X509_get_issuer_name(x));
  info.not_before = asn1Time(X509_get0_notBefore(x));
  info.not_after = asn1Time(X509_get0_notAfter(x));
  if (auto* names = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr))) {
    std::vector<std::string> ips;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type == GEN_DNS) {
        const ASN1_STRING* s = g->d.dNSName;
        info.hosts.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                static_cast<std::size_t>(ASN1_STRING_length(s)));
      } else if (g->type == GEN_IPADD) {
        const ASN1_STRING* s = g->d.iPAddress;
        char buf[INET6_ADDRSTRLEN] = {};
        int len = ASN1_STRING_length(s);
        if (len == 4 || len == 16) {
          inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), buf, sizeof buf);
          ips.emplace_back(buf);
        }
      }
    }
    GENERAL_NAMES_free(names);
    for (auto& ip : ips) info.hosts.push_back(std::move(ip));
  }
  info.self_signed = X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0;
  info.fingerprint = fingerprint(pubkeyDER(x));
  info.cert_fingerprint = fingerprint(derOf(x));
  return info;
}

}  // namespace korvanta::tlsman
