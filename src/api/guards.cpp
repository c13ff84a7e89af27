// Route guards, per-camera checks and the audit writer.
#include "api/request_body.h"
#include "api/server.h"
#include "base/json.h"
#include "base/log.h"

namespace korvanta::api {

namespace {

constexpr base::Duration kAuditBudget = std::chrono::seconds(5);
constexpr std::string_view kGlobalRefusal = "для общих настроек нужен доступ ко всем камерам";

// A detail value as the database can keep it: texts, and the texts inside
// a JSON array or object, cleaned.
config::Value storableValue(config::Value v) {
  switch (v.GetType()) {
    case config::Value::Type::String:
      return config::Value(toStorable(v.String()));
    case config::Value::Type::Array:
    case config::Value::Type::Object: {
      std::string text;
      try {
        text = base::json_encode(toStorableJSON(base::json_decode(v.String())));
      } catch (const std::exception&) {
        return config::Value(toStorable(v.String()));
      }
      return v.GetType() == config::Value::Type::Array ? config::Value::Array(std::move(text))
                                                       : config::Value::Object(std::move(text));
    }
    default:
      return v;
  }
}

}  // namespace

bool canGlobalConfig(const auth::User* u) {
  if (u == nullptr) return false;
  return u->Can(auth::kSystemAdmin) || (u->Can(auth::kConfigEdit) && u->AllCameras);
}

api::Handler Server::require(std::string_view key, api::Handler next) {
  return [this, key = std::string(key), next](Request& r, Response& w) -> awaitable<void> {
    const auth::User* u = userFrom(r);
    if (u == nullptr) {
      writeErrorMsg(w, 401, "требуется вход в систему");
      co_return;
    }
    if (u->Can(key)) {
      co_await next(r, w);
      co_return;
    }
    co_await auditResult(r, u->Username, "access.denied", "permission", key, "denied", {});
    writeErrorMsg(w, 403, "недостаточно прав: " + key);
  };
}

bool Server::allowGlobalConfig(Response& w, const Request& r) {
  if (canGlobalConfig(userFrom(r))) return true;
  writeErrorMsg(w, 403, kGlobalRefusal);
  return false;
}

api::Handler Server::requireGlobal(api::Handler next) {
  return [this, next](Request& r, Response& w) -> awaitable<void> {
    if (allowGlobalConfig(w, r)) co_await next(r, w);
  };
}

api::Handler Server::requireViewing(api::Handler next) {
  api::Handler live = require(auth::kLiveView, next);
  return [next, live](Request& r, Response& w) -> awaitable<void> {
    if (auth::Can(userFrom(r), auth::kArchiveView)) {
      co_await next(r, w);
    } else {
      co_await live(r, w);
    }
  };
}

api::Handler Server::requireStatusRead(api::Handler next) {
  api::Handler live = require(auth::kLiveView, next);
  return [next, live](Request& r, Response& w) -> awaitable<void> {
    if (canGlobalConfig(userFrom(r))) {
      co_await next(r, w);
    } else {
      co_await live(r, w);
    }
  };
}

api::Handler Server::requireMetadata(api::Handler next) {
  return [next](Request& r, Response& w) -> awaitable<void> {
    const auth::User* u = userFrom(r);
    if (u == nullptr) {
      writeErrorMsg(w, 401, "требуется вход в систему");
      co_return;
    }
    for (std::string_view key : {auth::kLiveView, auth::kArchiveView, auth::kCameraManage,
                                 auth::kConfigEdit, auth::kUsersManage}) {
      if (u->Can(key)) {
        co_await next(r, w);
        co_return;
      }
    }
    writeErrorMsg(w, 403, "недостаточно прав для просмотра");
  };
}

api::Handler Server::passwordOperation(api::Handler next) {
  return [this, next](Request& r, Response& w) -> awaitable<void> {
    if (!passwordWork_.TryAcquire()) {
      w.Header().Set("Retry-After", "1");
      writeErrorMsg(w, 429, "сервер занят проверкой паролей; повторите вход");
      co_return;
    }
    WorkLimit::Slot slot(&passwordWork_);
    co_await next(r, w);
  };
}

awaitable<bool> Server::allowCamera(Response& w, Request& r, std::string_view key,
                                    std::string_view camera) {
  const auth::User* u = userFrom(r);
  if (auth::CanCamera(u, key, camera)) co_return true;
  store::JSONMap details;
  details["право"] = std::string(key);
  // Named first: g++ 12 destroys a conditional's temporary inside co_await twice.
  std::string name = u != nullptr ? u->Username : "аноним";
  std::string id(camera);
  co_await auditResult(r, std::move(name), "access.denied", "camera", std::move(id), "denied",
                       std::move(details));
  writeErrorMsg(w, 403, "камера недоступна");
  co_return false;
}

bool Server::streamAccess(const Request& r, std::string_view key, std::string_view camera) const {
  if (r.Ctx.Done()) return false;
  return auth::CanCamera(userFrom(r), key, camera);
}

awaitable<void> Server::audit(const Request& r, std::string action, std::string objectType,
                              std::string objectID, store::JSONMap details) {
  const auth::User* u = userFrom(r);
  std::string name = u != nullptr ? u->Username : "аноним";
  co_await auditResult(r, std::move(name), std::move(action), std::move(objectType),
                       std::move(objectID), "", std::move(details));
}

awaitable<void> Server::auditResult(const Request& r, std::string username, std::string action,
                                    std::string objectType, std::string objectID,
                                    std::string result, store::JSONMap details) {
  // Texts from the request may be anything; the entry is kept all the
  // same, with what the database cannot hold replaced.
  store::AuditEntry e;
  e.Username = toStorable(username);
  e.Action = toStorable(action);
  e.ObjectType = toStorable(objectType);
  e.ObjectID = toStorable(objectID);
  e.IP = toStorable(clientIP(r));
  e.Result = std::move(result);
  for (auto& [k, v] : details) e.Details.emplace(toStorable(k), storableValue(std::move(v)));
  // Not under the request's context: the change it records has happened
  // whether or not the client waits for the reply.
  base::Context ctx = base::Context::Background().WithTimeout(kAuditBudget);
  std::string act = e.Action;
  try {
    if (deps_.audit) {
      co_await deps_.audit(ctx, std::move(e));
    } else {
      co_await store::WriteAudit(ctx, *deps_.pool, std::move(e));
    }
  } catch (const std::exception& ex) {
    base::log::Error("audit write failed", {{"action", act}, {"err", ex}});
  }
  ctx.Cancel();
}

}  // namespace korvanta::api
