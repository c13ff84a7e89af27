#include "tlsman/acme.h"

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "tlsman/internal.h"

namespace korvanta::tlsman {

namespace log = base::log;
using namespace detail;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kLetsEncrypt = "https://acme-v02.api.letsencrypt.org/directory";
constexpr auto kFirstBackoff = std::chrono::minutes(1);
constexpr auto kMaxBackoff = std::chrono::hours(1);
constexpr auto kPollLimit = std::chrono::minutes(2);

std::string envOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : def;
}

std::string b64(std::string_view s) { return base::Base64URLRawEncode(s); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Reply {
  long status = 0;
  std::map<std::string, std::string> header;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = header.find(name);
    return it == header.end() ? std::string() : it->second;
  }
};

// Waiting hinted by Retry-After (seconds only), else def, at most 10 s
// between two polls.
std::chrono::milliseconds retryAfter(const Reply& r, std::chrono::milliseconds def) {
  std::string v = r.Header("retry-after");
  if (!v.empty() && std::all_of(v.begin(), v.end(), ::isdigit) && v.size() < 6) {
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(std::stoi(v)),
                                               std::chrono::seconds(10));
  }
  return def;
}

std::string problemText(const Reply& r) {
  std::string type, detail;
  try {
    json j = json::parse(r.body);
    if (j.contains("type") && j["type"].is_string()) type = j["type"].get<std::string>();
    if (j.contains("detail") && j["detail"].is_string()) detail = j["detail"].get<std::string>();
  } catch (...) {
  }
  std::string s = "ACME: ответ " + std::to_string(r.status);
  if (!type.empty()) s += " " + type;
  if (!detail.empty()) s += ": " + detail;
  return s;
}

std::string bnPad(const BIGNUM* bn, int n) {
  std::string out(static_cast<std::size_t>(n), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

}  // namespace

struct AcmeClient::Impl {
  std::string directoryURL;
  std::string caFile;
  std::atomic<bool>* stop = nullptr;

  json dir;
  std::string nonce;
  PkeyPtr accountKey;
  std::string kid;
  std::string jwk;         // the public key as JSON, members in thumbprint order
  std::string thumbprint;  // base64url of the JWK's SHA-256

  static size_t onBody(char* p, size_t sz, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, sz * n);
    return sz * n;
  }
  static size_t onHeader(char* p, size_t sz, size_t n, void* ud) {
    std::string line(p, sz * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.pop_back();
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      (*static_cast<std::map<std::string, std::string>*>(ud))[name] = value;
    }
    return sz * n;
  }
  static int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(ud)->load() ? 1 : 0;
  }

  Reply request(const std::string& method, const std::string& url, const std::string* body) {
    CURL* c = curl_easy_init();
    if (c == nullptr) throw base::Error("ACME: curl не запущен");
    Reply r;
    curl_slist* hdrs = nullptr;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "korvanta-acme/1");
    if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.header);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, stop);
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (body != nullptr) {
      hdrs = curl_slist_append(hdrs, "Content-Type: application/jose+json");
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) {
      throw base::Error("ACME: " + url + ": " + curl_easy_strerror(rc));
    }
    if (auto n = r.Header("replay-nonce"); !n.empty()) nonce = n;
    return r;
  }

  void loadDirectory() {
    Reply r = request("GET", directoryURL, nullptr);
    if (r.status != 200) throw base::Error(problemText(r));
    try {
      dir = json::parse(r.body);
    } catch (const std::exception& e) {
      throw base::Error(std::string("ACME: каталог не разобран: ") + e.what());
    }
    for (const char* k : {"newNonce", "newAccount", "newOrder"}) {
      if (!dir.contains(k) || !dir[k].is_string()) {
        throw base::Error(std::string("ACME: в каталоге нет ") + k);
      }
    }
  }

  std::string url(const char* k) const { return dir[k].get<std::string>(); }

  void setKey(PkeyPtr key) {
    accountKey = std::move(key);
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    EVP_PKEY_get_bn_param(accountKey.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x);
    EVP_PKEY_get_bn_param(accountKey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y);
    if (x == nullptr || y == nullptr) {
      BN_free(x);
      BN_free(y);
      throw base::Error("ACME: ключ учётной записи не P-256");
    }
    jwk = R"({"crv":"P-256","kty":"EC","x":")" + b64(bnPad(x, 32)) + R"(","y":")" +
          b64(bnPad(y, 32)) + R"("})";
    BN_free(x);
    BN_free(y);
    auto d = base::Sha256(jwk);
    thumbprint = b64(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }

  std::string sign(std::string_view data) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::string der(128, '\0');
    size_t n = der.size();
    bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, accountKey.get()) == 1 &&
              EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &n,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) throw base::Error(sslError("ACME: подпись не создана"));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    if (sig == nullptr) throw base::Error(sslError("ACME: подпись не разобрана"));
    std::string raw = bnPad(ECDSA_SIG_get0_r(sig), 32) + bnPad(ECDSA_SIG_get0_s(sig), 32);
    ECDSA_SIG_free(sig);
    return raw;
  }

  // A signed POST; payload nullopt is POST-as-GET. A badNonce refusal is
  // retried with the fresh nonce it carries.
  Reply post(const std::string& target, const std::optional<json>& payload, bool useJwk = false) {
    for (int attempt = 0;; ++attempt) {
      if (nonce.empty()) {
        Reply n = request("HEAD", url("newNonce"), nullptr);
        if (nonce.empty()) throw base::Error(problemText(n));
      }
      std::string prot = R"({"alg":"ES256",)";
      prot += useJwk ? R"("jwk":)" + jwk : R"("kid":)" + base::json_quote(kid);
      prot += R"(,"nonce":)" + base::json_quote(nonce) + R"(,"url":)" + base::json_quote(target) +
              "}";
      nonce.clear();
      const std::string p64 = b64(prot);
      const std::string body64 = payload ? b64(base::json_encode(*payload)) : std::string();
      const std::string sig = sign(p64 + "." + body64);
      const std::string jws = R"({"protected":")" + p64 + R"(","payload":")" + body64 +
                              R"(","signature":")" + b64(sig) + R"("})";
      Reply r = request("POST", target, &jws);
      if (r.status == 400 && attempt < 10 &&
          r.body.find("urn:ietf:params:acme:error:badNonce") != std::string::npos) {
        continue;
      }
      return r;
    }
  }

  json parse(const Reply& r) {
    try {
      return json::parse(r.body);
    } catch (const std::exception& e) {
      throw base::Error(std::string("ACME: ответ не разобран: ") + e.what());
    }
  }
};

AcmeClient::AcmeClient(AcmeOptions opts) : impl_(std::make_unique<Impl>()), opts_(std::move(opts)) {
  static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)init;
  if (opts_.directory.empty()) opts_.directory = envOr("KORVANTA_ACME_DIRECTORY", kLetsEncrypt);
  if (opts_.caFile.empty()) opts_.caFile = envOr("KORVANTA_ACME_CA_FILE", "");
  impl_->directoryURL = opts_.directory;
  impl_->caFile = opts_.caFile;
  impl_->stop = &halt_;
  thread_ = std::thread([this] { worker(); });
}

AcmeClient::~AcmeClient() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  halt_.store(true);
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AcmeClient::pause(std::chrono::milliseconds d) {
  // Waits that a stopping client cuts short.
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, d, [&] { return stop_; })) throw base::Error("ACME: остановлен");
}

int AcmeClient::Orders() const {
  std::lock_guard lock(mu_);
  return orders_;
}

std::optional<std::string> AcmeClient::HTTPChallenge(std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = httpTokens_.find(std::string(token));
  if (it == httpTokens_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const CertPair> AcmeClient::ChallengeCertificate(std::string_view serverName) {
  std::lock_guard lock(mu_);
  auto it = alpnCerts_.find(std::string(serverName));
  return it == alpnCerts_.end() ? nullptr : it->second;
}

bool AcmeClient::needsRenewal(const CertPair& c) const {
  const base::Time from = asn1Time(X509_get0_notBefore(c.Leaf()));
  const base::Time to = asn1Time(X509_get0_notAfter(c.Leaf()));
  return to - base::Time::Now() < (to - from) / 3;
}

std::shared_ptr<const CertPair> AcmeClient::loadCached() {
  try {
    std::string text = base::ReadFile(opts_.cacheDir + "/" + opts_.domain);
    auto pair = CertPair::Load(text, text);
    if (asn1Time(X509_get0_notAfter(pair->Leaf())).Before(base::Time::Now())) return nullptr;
    if (X509_check_host(pair->Leaf(), opts_.domain.c_str(), opts_.domain.size(), 0, nullptr) != 1)
      return nullptr;
    return pair;
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<const CertPair> AcmeClient::GetCertificate(std::string_view serverName) {
  // The host policy comes before any request to the authority.
  if (serverName.empty()) throw base::Error("в приветствии TLS нет имени сервера");
  if (serverName != opts_.domain) {
    throw base::errorf("имя %q не разрешено для сертификата Let's Encrypt", serverName);
  }
  std::unique_lock lock(mu_);
  if (!loaded_) {
    loaded_ = true;
    cert_ = loadCached();
  }
  if (cert_ && base::Time::Now().Before(asn1Time(X509_get0_notAfter(cert_->Leaf())))) {
    if (needsRenewal(*cert_) && !wanted_) {
      wanted_ = true;
      cv_.notify_all();
    }
    return cert_;
  }
  if (!wanted_) {
    wanted_ = true;
    cv_.notify_all();
  }
  std::string msg = "сертификат Let's Encrypt ещё не получен";
  if (!lastError_.empty()) msg += ": " + lastError_;
  throw base::Error(msg);
}

void AcmeClient::worker() {
    auto backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
  std::unique_lock lock(mu_);
  if (!loaded_) {
    loaded_ = true;
    cert_ = loadCached();
  }
  while (!stop_) {
    if (cert_ && !needsRenewal(*cert_)) {
      const base::Time from = asn1Time(X509_get0_notBefore(cert_->Leaf()));
      const base::Time to = asn1Time(X509_get0_notAfter(cert_->Leaf()));
      const base::Time renewAt = to - (to - from) / 3;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(renewAt - base::Time::Now()) +
                  std::chrono::milliseconds(100);
      cv_.wait_for(lock, wait, [&] { return stop_; });
      continue;
    }
    if (!cert_ && !wanted_) {
      cv_.wait(lock, [&] { return stop_ || wanted_; });
      continue;
    }
    ++orders_;
    lock.unlock();
    std::string err;
    try {
      obtain();
    } catch (const std::exception& e) {
      err = e.what();
    }
    lock.lock();
    wanted_ = false;
    if (stop_) break;
    if (err.empty()) {
      lastError_.clear();
      backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
      continue;
    }
    lastError_ = err;
    log::Warn("сертификат Let's Encrypt не получен",
              {{"домен", opts_.domain}, {"err", err},
               {"повтор_через_с", static_cast<long long>(backoff.count() / 1000)}});
    cv_.wait_for(lock, backoff, [&] { return stop_; });
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
  }
}

void AcmeClient::obtain() {
  Impl& c = *impl_;
  c.loadDirectory();
  // The account key survives restarts, so does the account.
  const std::string keyFile = opts_.cacheDir + "/account.key";
  if (!c.accountKey) {
    PkeyPtr key;
    try {
      key = parseSEC1(base::ReadFile(keyFile));
    } catch (const std::exception& e) {
      if (base::ErrnoOf(e) != ENOENT) throw;
    }
    if (!key) {
      key = newP256();
      base::MkdirAll(opts_.cacheDir, 0700);
      base::AtomicOptions o;
      o.mode = 0600;
      o.temp_prefix = ".account-";
      base::WriteFileAtomic(keyFile, ecKeyPEM(key.get()), o);
    }
    c.setKey(std::move(key));
  }
  if (c.kid.empty()) {
    json acct;
    acct["termsOfServiceAgreed"] = true;
    if (!opts_.email.empty()) acct["contact"] = json::array({"mailto:" + opts_.email});
    Reply r = c.post(c.url("newAccount"), acct, true);
    if (r.status != 200 && r.status != 201) throw base::Error(problemText(r));
    c.kid = r.Header("location");
    if (c.kid.empty()) throw base::Error("ACME: у учётной записи нет адреса");
  }

  std::vector<std::string> types = {"tls-alpn-01", "http-01"};
  std::string lastErr;
  for (const std::string& type : types) {
    if (impl_->stop->load()) throw base::Error("ACME: остановлен");
    json order;
    order["identifiers"] = json::array({json{{"type", "dns"}, {"value", opts_.domain}}});
    Reply r = c.post(c.url("newOrder"), order);
    if (r.status != 201 && r.status != 200) throw base::Error(problemText(r));
    const std::string orderURL = r.Header("location");
    json o = c.parse(r);
    bool failed = false;
    for (const auto& az : o.value("authorizations", json::array())) {
      const std::string azURL = az.get<std::string>();
      Reply ar = c.post(azURL, std::nullopt);
      if (ar.status != 200) throw base::Error(problemText(ar));
      json a = c.parse(ar);
      if (a.value("status", "") == "valid") continue;
      json chosen;
      for (const auto& ch : a.value("challenges", json::array())) {
        if (ch.value("type", "") == type) chosen = ch;
      }
      if (chosen.is_null()) {
        failed = true;
        lastErr = "ACME: нет проверки " + type;
        break;
      }
      const std::string token = chosen.value("token", "");
      const std::string keyAuth = token + "." + c.thumbprint;
      {
        std::lock_guard lock(mu_);
        if (type == "http-01") {
          httpTokens_[token] = keyAuth;
        } else {
          auto d = base::Sha256(keyAuth);
          CertSpec spec;
          spec.dnsNames = {opts_.domain};
          spec.commonName = opts_.domain;
          spec.notBefore = base::Time::Now() - std::chrono::hours(1);
          spec.notAfter = base::Time::Now() + std::chrono::hours(24);
          spec.acmeIdentifier.assign(reinterpret_cast<const char*>(d.data()), d.size());
          PkeyPtr k = newP256();
          X509Ptr x = makeCertificate(spec, k.get());
          alpnCerts_[opts_.domain] = CertPair::Load(certPEM(x.get()), ecKeyPEM(k.get()));
        }
      }
      struct Forget {
        AcmeClient* self;
        std::string token;
        ~Forget() {
          std::lock_guard lock(self->mu_);
          self->httpTokens_.erase(token);
          self->alpnCerts_.erase(self->opts_.domain);
        }
      } forget{this, token};
      Reply cr = c.post(chosen.value("url", ""), json::object());
      if (cr.status != 200) throw base::Error(problemText(cr));
      const auto until = base::MonoClock::now() + kPollLimit;
      std::string status = "pending";
      json last;
      Reply pr = cr;
      while (status == "pending" || status == "processing") {
        if (base::MonoClock::now() > until) throw base::Error("ACME: проверка не завершилась");
        pause(retryAfter(pr, std::chrono::milliseconds(500)));
        pr = c.post(azURL, std::nullopt);
        if (pr.status != 200) throw base::Error(problemText(pr));
        last = c.parse(pr);
        status = last.value("status", "");
      }
      if (status != "valid") {
        failed = true;
        lastErr = "ACME: проверка " + type + " не пройдена";
        for (const auto& ch : last.value("challenges", json::array())) {
          if (ch.contains("error") && ch["error"].is_object()) {
            lastErr += ": " + ch["error"].value("detail", "");
          }
        }
        break;
      }
    }
    if (failed) continue;

    // Finalise with a new key for the certificate.
    PkeyPtr certKey = newP256();
    X509_REQ* req = X509_REQ_new();
    X509_NAME* name = X509_REQ_get_subject_name(req);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(opts_.domain.c_str()), -1, -1,
                               0);
    X509_REQ_set_pubkey(req, certKey.get());
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    const std::string san = "DNS:" + opts_.domain;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    sk_X509_EXTENSION_push(exts, ext);
    X509_REQ_add_extensions(req, exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_sign(req, certKey.get(), EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509_REQ(req, &der);
    X509_REQ_free(req);
    if (n <= 0) throw base::Error(sslError("ACME: запрос сертификата не создан"));
    std::string csr(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);

    json fin;
    fin["csr"] = b64(csr);
    Reply fr = c.post(o.value("finalize", ""), fin);
    if (fr.status != 200) throw base::Error(problemText(fr));
    json fo = c.parse(fr);
    const auto until = base::MonoClock::now() + kPollLimit;
    Reply pr = fr;
    while (fo.value("status", "") == "processing" || fo.value("status", "") == "pending" ||
           fo.value("status", "") == "ready") {
      if (base::MonoClock::now() > until) throw base::Error("ACME: заказ не завершился");
      pause(retryAfter(pr, std::chrono::milliseconds(500)));
      pr = c.post(orderURL, std::nullopt);
      if (pr.status != 200) throw base::Error(problemText(pr));
      fo = c.parse(pr);
    }
    if (fo.value("status", "") != "valid") {
      throw base::Error("ACME: заказ отклонён: " + fo.value("status", ""));
    }
    Reply cert = c.post(fo.value("certificate", ""), std::nullopt);
    if (cert.status != 200) throw base::Error(problemText(cert));

    // Check the chain before anything is stored.
    const std::string keyPEM = ecKeyPEM(certKey.get());
    auto pair = CertPair::Load(cert.body, keyPEM);
    X509* leaf = pair->Leaf();
    const base::Time now = base::Time::Now();
    if (now.Before(asn1Time(X509_get0_notBefore(leaf)) - std::chrono::minutes(5)) ||
        !now.Before(asn1Time(X509_get0_notAfter(leaf)))) {
      throw base::Error("ACME: сертификат вне срока действия");
    }
    if (X509_check_host(leaf, opts_.domain.c_str(), opts_.domain.size(), 0, nullptr) != 1) {
      throw base::Error("ACME: сертификат выдан не для " + opts_.domain);
    }
    X509* prev = leaf;
    for (int i = 0; i < sk_X509_num(pair->Chain()); ++i) {
      X509* up = sk_X509_value(pair->Chain(), i);
      if (X509_verify(prev, X509_get0_pubkey(up)) != 1) {
        ERR_clear_error();
        throw base::Error("ACME: цепочка сертификатов не сходится");
      }
      prev = up;
    }
    base::MkdirAll(opts_.cacheDir, 0700);
    base::AtomicOptions ao;
    ao.mode = 0600;
    ao.temp_prefix = ".certificate-";
    base::WriteFileAtomic(opts_.cacheDir + "/" + opts_.domain, keyPEM + cert.body, ao);
    log::Info("получен сертификат Let's Encrypt",
              {{"домен", opts_.domain},
               {"до", base::FormatRFC3339(asn1Time(X509_get0_notAfter(leaf)))}});
    std::lock_guard lock(mu_);
    cert_ = pair;
    return;
  }
  throw base::Error(lastErr.empty() ? "ACME: ни одна проверка не пройдена" : lastErr);
}

}  // namespace korvanta::tlsman
