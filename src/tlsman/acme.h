// The ACME client (RFC 8555) of the mode "letsencrypt": one account with a
// P-256 key, orders for exactly one domain, answered over http-01 through
// the plain-HTTP gate or tls-alpn-01 (RFC 8737) through the handshake
// callback. Handshakes never wait for it: the first one for the domain
// starts a background order, and until a certificate is there every call
// fails and the manager serves the self-signed pair. Renewal starts once
// less than a third of the certificate's lifetime remains.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/time.h"
#include "tlsman/manager.h"

namespace korvanta::tlsman {

struct AcmeOptions {
  std::string cacheDir;  // "acme" in the certificate directory
  std::string domain;
  std::string email;  // empty: no contact
  // The directory address; empty: KORVANTA_ACME_DIRECTORY, else Let's
  // Encrypt's production service.
  std::string directory;
  // PEM roots for the CA's own HTTPS; empty: KORVANTA_ACME_CA_FILE, else
  // the system's.
  std::string caFile;
};

class AcmeClient {
 public:
  explicit AcmeClient(AcmeOptions opts);
  ~AcmeClient();  // stops the background order
  AcmeClient(const AcmeClient&) = delete;
  AcmeClient& operator=(const AcmeClient&) = delete;

  // The certificate for the name; throws when there is none to serve yet
  // (and starts or keeps an order going in the background).
  std::shared_ptr<const CertPair> GetCertificate(std::string_view serverName);
  // The tls-alpn-01 certificate for the name while a challenge runs, else
  // null.
  std::shared_ptr<const CertPair> ChallengeCertificate(std::string_view serverName);
  // The key authorisation for an http-01 token, or none.
  std::optional<std::string> HTTPChallenge(std::string_view token) const;

  // Orders begun so far (tests).
  int Orders() const;

 private:
  void worker();
  void obtain();
  void pause(std::chrono::milliseconds d);
  std::shared_ptr<const CertPair> loadCached();
  bool needsRenewal(const CertPair& c) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
  AcmeOptions opts_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool wanted_ = false;  // a handshake asked; the worker orders
  bool loaded_ = false;  // the cache file was tried
  std::shared_ptr<const CertPair> cert_;
  std::string lastError_;
  std::map<std::string, std::string> httpTokens_;
  std::map<std::string, std::shared_ptr<const CertPair>> alpnCerts_;
  int orders_ = 0;
  std::atomic<bool> halt_{false};  // ends transfers in flight
  std::thread thread_;
};

}  // namespace korvanta::tlsman
