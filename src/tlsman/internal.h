// OpenSSL helpers shared by the manager and the ACME client.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace korvanta::tlsman::detail {

struct FreeX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct FreePkey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, FreeX509>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, FreePkey>;

// The last OpenSSL error as text, or fallback when the queue is empty;
// the queue is cleared.
std::string sslError(std::string_view fallback);

base::Time asn1Time(const ASN1_TIME* t);
// "DD.MM.YYYY" in UTC.
std::string dayText(base::Time t);

PkeyPtr newP256();
// "-----BEGIN EC PRIVATE KEY-----" (SEC 1).
std::string ecKeyPEM(EVP_PKEY* key);
std::string certPEM(X509* x);
std::string derOf(X509* x);
// The first PEM block of text, whatever its type, parsed as a SEC 1 EC
// key; null on any failure.
PkeyPtr parseSEC1(std::string_view pem);

// A certificate signed with key (its own issuer unless issuer is given).
struct CertSpec {
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipNames;
  std::string commonName;
  std::string organisation;
  base::Time notBefore, notAfter;
  // The RFC 8737 identifier extension: the SHA-256 of a key
  // authorisation; empty when none.
  std::string acmeIdentifier;
};
X509Ptr makeCertificate(const CertSpec& spec, EVP_PKEY* key);

}  // namespace korvanta::tlsman::detail
