#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>

#include "base/error.h"
#include "base/format.h"
#include "tlsman/internal.h"

namespace korvanta::tlsman::detail {

namespace {

struct FreeBio {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, FreeBio>;

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void check(int ok, std::string_view what) {
  if (ok != 1) throw base::Error(sslError(what));
}

}  // namespace

std::string sslError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(fallback) + ": " + buf;
}

base::Time asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return base::Time();
  return base::Time::FromUnix(static_cast<std::int64_t>(timegm(&tm)));
}

std::string dayText(base::Time t) {
  base::Civil c = t.UTC();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", c.day, c.month, c.year);
  return buf;
}

PkeyPtr newP256() {
  PkeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) throw base::Error(sslError("ключ P-256 не создан"));
  return k;
}

std::string ecKeyPEM(EVP_PKEY* key) {
  BioPtr b(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey_traditional(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "ключ не записан");
  return bioText(b.get());
}

std::string certPEM(X509* x) {
  BioPtr b(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(b.get(), x), "сертификат не записан");
  return bioText(b.get());
}

std::string derOf(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  if (n <= 0) return {};
  std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return s;
}

PkeyPtr parseSEC1(std::string_view pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  const unsigned char* p = data;
  PkeyPtr k(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  return k;
}

X509Ptr makeCertificate(const CertSpec& spec, EVP_PKEY* key) {
  X509Ptr x(X509_new());
  if (!x) throw base::Error(sslError("сертификат не создан"));
  check(X509_set_version(x.get(), X509_VERSION_3), "версия сертификата");

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) throw base::Error(sslError("нет случайных чисел"));
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  X509_set_serialNumber(x.get(), sn);
  ASN1_INTEGER_free(sn);

  X509_NAME* name = X509_get_subject_name(x.get());
  if (!spec.organisation.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.organisation.c_str()),
                               -1, -1, 0);
  }
  if (!spec.commonName.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1,
                               -1, 0);
  }
  check(X509_set_issuer_name(x.get(), name), "издатель сертификата");
  ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(spec.notBefore.Unix()));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(spec.notAfter.Unix()));
  check(X509_set_pubkey(x.get(), key), "ключ сертификата");

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  auto addExt = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) throw base::Error(sslError("расширение сертификата"));
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (spec.acmeIdentifier.empty()) {
    // An end entity: its key must not be able to vouch for other sites.
    addExt(NID_key_usage, "critical,digitalSignature");
    addExt(NID_ext_key_usage, "serverAuth");
    addExt(NID_basic_constraints, "critical,CA:FALSE");
  }

  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  for (const std::string& dns : spec.dnsNames) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size()));
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names, g);
  }
  for (const std::string& ip : spec.ipNames) {
    unsigned char buf[16];
    int n = 0;
    if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
      n = 4;
    } else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
      n = 16;
    } else {
      continue;
    }
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, buf, n);
    GENERAL_NAME_set0_value(g, GEN_IPADD, s);
    sk_GENERAL_NAME_push(names, g);
  }
  if (sk_GENERAL_NAME_num(names) > 0) {
    X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  }
  GENERAL_NAMES_free(names);

  if (!spec.acmeIdentifier.empty()) {
    // id-pe-acmeIdentifier, critical, an OCTET STRING of the digest.
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
    std::string der;
    der.push_back(0x04);
    der.push_back(static_cast<char>(spec.acmeIdentifier.size()));
    der += spec.acmeIdentifier;
    ASN1_OCTET_STRING* val = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(val, reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<int>(der.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, val);
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(val);
    ASN1_OBJECT_free(oid);
  }

  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) throw base::Error(sslError("подпись сертификата"));
  return x;
}

}  // namespace korvanta::tlsman::detail
