// Reaction rules: list, save, delete and a test firing of one rule's action.
// Every route needs global configuration rights.
//
// The secrets among the parameters (the mail password, the webhook token)
// never leave the server: replies carry "•••" in their place, and a save
// that sends "•••" back keeps what is stored.
#include <nlohmann/json.hpp>

#include "api/request_body.h"
#include "api/server.h"
#include "api/settings.h"
#include "base/log.h"
#include "base/uuid.h"
#include "react/engine.h"
#include "store/reactions.h"

namespace korvanta::api {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kReactionBudget = 10s;
constexpr base::Duration kTestBudget = 40s;
constexpr base::Duration kMarkBudget = 5s;

constexpr std::string_view kMasked = "•••";
// pass: the e-mail action's SMTP password; token: the webhook's bearer token.
constexpr const char* kSecretParams[] = {"pass", "token"};

void maskSecrets(store::Reaction& r) {
  for (const char* key : kSecretParams) {
    auto it = r.Params.find(key);
    if (it != r.Params.end() && it->second.IsString() && !it->second.String().empty()) {
      it->second = config::Value(std::string(kMasked));
    }
  }
}

nlohmann::ordered_json masked(store::Reaction r) {
  maskSecrets(r);
  return nlohmann::ordered_json(r);
}

// A "•••" sent back stands for the stored secret; without one it means
// nothing and is dropped rather than stored as a password.
void keepSecrets(store::Reaction& r, const store::Reaction* stored) {
  for (const char* key : kSecretParams) {
    auto it = r.Params.find(key);
    if (it == r.Params.end() || !it->second.IsString() || it->second.String() != kMasked) continue;
    if (stored != nullptr) {
      auto old = stored->Params.find(key);
      if (old != stored->Params.end()) {
        it->second = old->second;
        continue;
      }
    }
    r.Params.erase(it);
  }
}

// The rule of a request body; "id" and the firing figures are not read.
store::Reaction reactionFrom(const nlohmann::ordered_json& j) {
  constexpr std::int64_t kShortMin = INT16_MIN, kShortMax = INT16_MAX;
  store::Reaction r;
  r.Name = body::Text(j, "name");
  r.Enabled = body::Bool(j, "enabled");
  r.EventType = body::Text(j, "event_type");
  r.Cameras = body::TextList(j, "cameras");
  if (auto days = body::Array(j, "days")) {
    for (const auto& d : *days) {
      // Each element through the member reader, for the same message.
      nlohmann::ordered_json one;
      one["days"] = d;
      r.Days.push_back(static_cast<std::int16_t>(body::Int(one, "days", kShortMin, kShortMax, "int16")));
    }
  }
  r.FromMinute = static_cast<std::int16_t>(body::Int(j, "from_minute", kShortMin, kShortMax, "int16"));
  r.ToMinute = static_cast<std::int16_t>(body::Int(j, "to_minute", kShortMin, kShortMax, "int16"));
  r.Action = body::Text(j, "action");
  if (auto params = body::Object(j, "params")) r.Params = store::JSONMapFromJSON(*params);
  r.Cooldown = static_cast<int>(body::Int(j, "cooldown_sec", INT32_MIN, INT32_MAX, "int"));
  return r;
}

const store::Reaction* findRule(const std::vector<store::Reaction>& rules, const std::string& id) {
  const std::string want = canonicalID(id);
  for (const store::Reaction& r : rules) {
    if (canonicalID(r.ID) == want) return &r;
  }
  return nullptr;
}

}  // namespace

awaitable<void> Server::listReactions(Request& r, Response& w) {
  base::Context ctx = timeout(r, kReactionBudget);
  std::vector<store::Reaction> rules;
  try {
    rules = co_await store::ListReactions(ctx, *deps_.pool);
  } catch (const std::exception& e) {
    writeError(w, 500, e);
    co_return;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (store::Reaction& rule : rules) list.push_back(masked(std::move(rule)));
  nlohmann::ordered_json out;
  out["reactions"] = std::move(list);
  writeJSON(w, 200, out);
}

awaitable<void> Server::saveReaction(Request& r, Response& w) {
  std::optional<nlohmann::ordered_json> j = co_await readBodyObject(r, w);
  if (!j) co_return;
  store::Reaction rule;
  if (!decodeOr400(w, [&] { rule = reactionFrom(*j); })) co_return;
  if (rule.Name.empty() || rule.EventType.empty() || rule.Action.empty()) {
    writeErrorMsg(w, 400, "нужны имя, событие и действие");
    co_return;
  }
  if (rule.Cooldown < 1) rule.Cooldown = 60;
  if (rule.ToMinute == 0) rule.ToMinute = 1440;
  for (const std::string& cam : rule.Cameras) {
    if (!base::UUID::TryParse(cam)) {
      writeErrorMsg(w, 400, "неверный идентификатор камеры");
      co_return;
    }
  }
  rule.ID = std::string(r.PathValue("id"));
  if (!rule.ID.empty() && !base::UUID::TryParse(rule.ID)) {
    // Only a rule's id can name a rule.
    writeErrorMsg(w, 404, "правило не найдено");
    co_return;
  }

  base::Context ctx = timeout(r, kReactionBudget);
  std::optional<store::Reaction> saved;
  std::string failure;
  try {
    auto body = [&](store::Tx& tx) -> awaitable<store::Reaction> {
      std::vector<store::Reaction> rules;
      if (!rule.ID.empty()) rules = co_await store::ListReactions(ctx, tx);
      keepSecrets(rule, rule.ID.empty() ? nullptr : findRule(rules, rule.ID));
      co_return co_await store::SaveReaction(ctx, tx, rule);
    };
    saved.emplace(co_await store::InTx(ctx, *deps_.pool, body));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!saved) {
    writeErrorMsg(w, 500, failure);
    co_return;
  }
  store::JSONMap details;
  details["имя"] = saved->Name;
  details["событие"] = saved->EventType;
  details["действие"] = saved->Action;
  co_await audit(r, "reaction.save", "reaction", saved->ID, std::move(details));
  writeJSON(w, 200, masked(std::move(*saved)));
}

awaitable<void> Server::deleteReaction(Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  if (!base::UUID::TryParse(id)) {
    // Names no rule: nothing to delete, as for an id without one.
    writeJSON(w, 200, okBody());
    co_return;
  }
  base::Context ctx = timeout(r, kReactionBudget);
  try {
    co_await store::DeleteReaction(ctx, *deps_.pool, id);
  } catch (const std::exception& e) {
    writeError(w, 500, e);
    co_return;
  }
  co_await audit(r, "reaction.delete", "reaction", id);
  writeJSON(w, 200, okBody());
}

awaitable<void> Server::testReaction(Request& r, Response& w) {
  const std::string id(r.PathValue("id"));
  base::Context ctx = timeout(r, kTestBudget);
  std::vector<store::Reaction> rules;
  try {
    rules = co_await store::ListReactions(ctx, *deps_.pool);
  } catch (const std::exception& e) {
    writeError(w, 500, e);
    co_return;
  }
  const store::Reaction* found = findRule(rules, id);
  if (found == nullptr) {
    writeErrorMsg(w, 404, "правило не найдено");
    co_return;
  }
  if (!deps_.reactions) {
    writeErrorMsg(w, 503, "реакции недоступны");
    co_return;
  }
  store::Reaction rule = *found;
  // Neither journalled nor put on the bus: only this rule's action runs.
  store::Event ev;
  ev.TS = base::Time::Now().TruncateMicro();
  ev.Type = rule.EventType;
  ev.Severity = "info";
  ev.Payload["проверка"] = true;
  if (!rule.Cameras.empty()) ev.CameraID = rule.Cameras.front();

  std::string failure;
  try {
    co_await deps_.reactions->Run(ctx, rule, ev);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "ошибка";
  }
  const base::Time ended = base::Time::Now().TruncateMicro();
  {
    // The action has happened: its record must not depend on the client
    // staying or on what the test's budget left.
    base::Context markCtx = base::Context::Background().WithTimeout(kMarkBudget);
    try {
      co_await store::MarkReactionFired(markCtx, *deps_.pool, rule.ID, ended, failure);
    } catch (const std::exception& e) {
      base::log::Warn("проверка реакции не записана", {{"reaction", rule.ID}, {"err", e}});
    }
    markCtx.Cancel();
  }
  // A test really mails, posts, protects or moves: it leaves a trace.
  store::JSONMap details;
  details["имя"] = rule.Name;
  details["действие"] = rule.Action;
  if (!failure.empty()) details["ошибка"] = failure;
  co_await audit(r, "reaction.test", "reaction", rule.ID, std::move(details));

  nlohmann::ordered_json out;
  out["ok"] = failure.empty();
  if (!failure.empty()) out["error"] = failure;
  writeJSON(w, 200, out);
}

}  // namespace korvanta::api
