// The TLS endpoints: the certificate in use, and the upload of an own pair.
#include <nlohmann/json.hpp>

#include "api/server.h"
#include "base/asio.h"
#include "base/format.h"
#include "base/json.h"
#include "config/value.h"
#include "store/settings.h"
#include "tlsman/manager.h"

namespace korvanta::api {

namespace {

struct certRequest {
  std::string certificate;
  std::string key;
};

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The request object: member names in any letter case, others ignored.
certRequest decodeCertRequest(const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) throw base::Error("EOF");
  const nlohmann::ordered_json j = base::json_decode(body);
  certRequest req;
  if (j.is_null()) return req;
  if (!j.is_object()) {
    throw base::Error(base::sprintf("json: cannot unmarshal %s into an object", j.type_name()));
  }
  for (const auto& [name, v] : j.items()) {
    const std::string k = lowerASCII(name);
    std::string* out = k == "certificate" ? &req.certificate : k == "key" ? &req.key : nullptr;
    if (out == nullptr || v.is_null()) continue;
    if (!v.is_string()) {
      throw base::Error(base::sprintf("json: cannot unmarshal %s into field %s of type string",
                                      v.type_name(), k));
    }
    *out = v.get<std::string>();
  }
  return req;
}

awaitable<std::string> describe(std::shared_ptr<tlsman::Manager> man) {
  // Reads and parses the certificate file.
  std::string text = co_await base::RunBlocking([&man] { return tlsman::InfoJSON(man->Describe()); });
  co_return text;
}

void writeText(Response& w, int code, std::string text) {
  text.push_back('\n');
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(code);
  w.Write(text);
}

}  // namespace

awaitable<void> Server::tlsStatus(Request&, Response& w) {
  if (!deps_.tls) {
    tlsman::Info off;
    off.mode = "off";
    writeText(w, 200, tlsman::InfoJSON(off));
    co_return;
  }
  std::string text = co_await describe(deps_.tls);
  writeText(w, 200, std::move(text));
}

awaitable<void> Server::installCertificate(Request& r, Response& w) {
  if (!deps_.tls) {
    writeErrorMsg(w, 503, "управление сертификатами недоступно");
    co_return;
  }
  base::Context ctx = timeout(r, std::chrono::seconds(15));
  certRequest req;
  std::exception_ptr err;
  try {
    std::string body = co_await r.Body();
    req = decodeCertRequest(body);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    writeErrorMsg(w, 400, base::message(err));
    co_return;
  }
  std::shared_ptr<tlsman::Manager> man = deps_.tls;
  try {
    co_await base::RunBlocking([&man, &req] { man->Install(req.certificate, req.key); });
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    writeErrorMsg(w, 400, base::message(err));
    co_return;
  }
  // The stored pair replaced the earlier one: the trace is written now,
  // whatever switching the mode makes of it.
  co_await audit(r, "system.tls.install", "system", "certificate");

  const auth::User* u = userFrom(r);
  std::optional<std::string> author;
  if (u != nullptr) author = u->ID;
  try {
    co_await store::SetOverride(ctx, *deps_.pool, "system", "", "web.tls_mode",
                                config::Value(std::string("own")), author);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    writeErrorMsg(w, 500, base::message(err));
    co_return;
  }
  try {
    co_await applyTLS(ctx);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    writeErrorMsg(w, 500, "Сертификат сохранён, но настройка TLS не применена");
    co_return;
  }
  std::string info = co_await describe(man);
  nlohmann::ordered_json j;
  j["ok"] = true;
  j["certificate"] = base::json_decode(info);
  writeJSON(w, 200, j);
}

}  // namespace korvanta::api
