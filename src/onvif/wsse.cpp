#include "onvif/wsse.h"

#include <cstdio>
#include <ctime>

#include "base/crypto.h"
#include "onvif/xml.h"

namespace korvanta::onvif {

std::string PasswordDigest(std::string_view nonce, std::string_view created,
                           std::string_view password) {
  std::string in;
  in.reserve(nonce.size() + created.size() + password.size());
  in.append(nonce).append(created).append(password);
  base::Sha1Digest d = base::Sha1(in);
  return base::Base64Encode(std::span<const std::uint8_t>(d.data(), d.size()));
}

std::string CreatedText(base::Time t) {
  std::int64_t ns = t.UnixNano();
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(rem / 1'000'000));
  return buf;
}

UsernameToken MakeToken(std::string user, std::string_view password, std::string nonce,
                        std::string created) {
  UsernameToken t;
  t.User = std::move(user);
  t.Digest = PasswordDigest(nonce, created, password);
  t.Nonce = std::move(nonce);
  t.Created = std::move(created);
  return t;
}

UsernameToken NewToken(std::string user, std::string_view password) {
  std::string nonce = base::RandomBytes(16);
  return MakeToken(std::move(user), password, std::move(nonce), CreatedText(base::Time::Now()));
}

std::string SecurityElement(const UsernameToken& t) {
  std::string s;
  s.reserve(700);
  s += "<Security s:mustUnderstand=\"1\" xmlns=\"";
  s += kSecextNS;
  s += "\"><UsernameToken><Username>";
  s += Escape(t.User);
  s += "</Username><Password Type=\"";
  s += kPasswordDigestType;
  s += "\">";
  s += t.Digest;
  s += "</Password><Nonce EncodingType=\"";
  s += kBase64EncodingType;
  s += "\">";
  s += base::Base64Encode(t.Nonce);
  s += "</Nonce><Created xmlns=\"";
  s += kUtilityNS;
  s += "\">";
  s += t.Created;
  s += "</Created></UsernameToken></Security>";
  return s;
}

}  // namespace korvanta::onvif
