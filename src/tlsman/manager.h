// The server's HTTPS certificate: its mode ("off", "self", "own",
// "letsencrypt"), the certificate directory, the self-signed pair issued and
// renewed here, an uploaded pair, the ACME client's certificate, and the one
// TLS context whose client-hello callback picks the certificate per
// handshake.
//
// Free of Asio: the listener (listener.h) and the HTTP gate live elsewhere.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "base/time.h"

struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;
struct stack_st_X509;

namespace korvanta::tlsman {

class AcmeClient;

// A certificate chain (leaf first) with its private key.
class CertPair {
 public:
  CertPair() = default;
  ~CertPair();
  CertPair(const CertPair&) = delete;
  CertPair& operator=(const CertPair&) = delete;

  x509_st* Leaf() const { return leaf_; }
  stack_st_X509* Chain() const { return chain_; }  // the certificates after the leaf
  evp_pkey_st* Key() const { return key_; }

  // Loads PEM texts: every certificate block of certPEM (the first is the
  // leaf) and the first private key block of keyPEM, which must belong to
  // the leaf. Throws base::Error on a mismatch or unreadable text.
  static std::shared_ptr<const CertPair> Load(std::string_view certPEM, std::string_view keyPEM);

 private:
  x509_st* leaf_ = nullptr;
  stack_st_X509* chain_ = nullptr;
  evp_pkey_st* key_ = nullptr;
};

// What one TLS client said in its hello, as far as the choice needs.
struct ClientHello {
  std::string serverName;           // SNI; empty when none
  std::vector<std::string> protocols;  // ALPN offers
};

// The description of the certificate in use.
struct Info {
  std::string mode;
  std::string domain;
  std::string subject;
  std::string issuer;
  std::optional<base::Time> not_before;  // none: the zero time of year 1
  std::optional<base::Time> not_after;
  std::vector<std::string> hosts;
  std::string fingerprint;
  std::string cert_fingerprint;
  bool self_signed = false;
  std::string problem;
};

// Info as the API writes it: members in the declared order, empty ones
// left out, both times always present.
std::string InfoJSON(const Info& info);

// SHA-256 of b as 32 upper-case hexadecimal pairs joined by ":".
std::string fingerprint(std::string_view b);

// A certificate for names (the last is the common name), self-signed with
// key (a new P-256 key when null): PEM of the certificate and of the SEC 1
// key.
struct PEMPair {
  std::string cert;
  std::string key;
};
PEMPair selfSigned(const std::vector<std::string>& names, evp_pkey_st* key = nullptr);

// "127.0.0.1", "::1", then the host's other addresses.
std::vector<std::string> localAddresses();

class Manager {
 public:
  // The directory is created (0700) when something is to be written.
  explicit Manager(std::string dir);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Throws base::Error; on failure nothing changes.
  void Configure(std::string mode, std::string domain, std::string email);
  bool Enabled() const;
  std::string Mode() const;

  // Stores an uploaded pair as "own.crt" / "own.key"; the mode stays.
  void Install(std::string_view certPEM, std::string_view keyPEM);
  Info Describe();

  // The TLS context of every connection (TLS 1.2 at least, certificate per
  // handshake, ALPN "http/1.1" and, for a challenge, "acme-tls/1").
  ssl_ctx_st* TLSConfig() const { return ctx_; }

  // The per-handshake choice; throws when the handshake must fail.
  std::shared_ptr<const CertPair> getCertificate(const ClientHello& hello, bool* challenge);
  std::shared_ptr<const CertPair> fileCertificate();

  // The ACME client of the mode "letsencrypt", else null.
  std::shared_ptr<AcmeClient> acme() const;

  const std::string& Dir() const { return dir_; }

  // Tests: the rename used to move a prepared file into place.
  void SetRenameForTest(std::function<int(const char*, const char*)> fn);

 private:
  struct Paths {
    std::string cert, key;
  };
  Paths pathsFor(const std::string& mode) const;
  void ensureSelfSignedLocked();
  std::string selfSignedNeedsIssue();
  std::vector<std::string> hostNames() const;
  void savePair(const std::string& certFile, const std::string& keyFile, std::string_view cert,
                std::string_view key);
  std::string prepareCertificateFile(const std::string& target, std::string_view bytes,
                                     mode_t mode);
  void warnFallback(const std::string& err);

  const std::string dir_;
  ssl_ctx_st* ctx_ = nullptr;
  std::function<int(const char*, const char*)> rename_;

  mutable std::shared_mutex mu_;
  std::string mode_ = "off";
  std::string domain_;
  std::string email_;
  std::shared_ptr<AcmeClient> acme_;
  std::shared_ptr<const CertPair> cached_;
  std::optional<timespec> cacheAt_, cacheKeyAt_;
  std::string cachePath_;

  std::mutex warnMu_;
  std::optional<base::MonoClock::time_point> lastWarn_;
};

}  // namespace korvanta::tlsman
