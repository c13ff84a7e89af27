// Named camera grids (shared, or private to their owner) and each user's
// working layout of the live page. A private view is reached only by its
// owner, whatever the caller's rights; nothing here is audited.
#include <nlohmann/json.hpp>

#include "api/archive.h"
#include "api/request_body.h"
#include "api/server.h"
#include "api/store_call.h"
#include "base/error.h"
#include "base/format.h"
#include "base/uuid.h"
#include "store/views.h"

namespace korvanta::api {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kBudget = 10s;

// Cells in grid order: a camera id or null; an absent or null list stays
// absent.
store::ViewCells cellsFrom(const nlohmann::ordered_json& j) {
  auto arr = body::Array(j, "cells");
  if (!arr) return std::nullopt;
  std::vector<std::optional<std::string>> out;
  for (const auto& c : *arr) {
    if (c.is_null()) {
      out.emplace_back();
    } else if (c.is_string()) {
      out.emplace_back(c.get<std::string>());
    } else {
      throw base::errorf("json: cannot unmarshal %s into field cells of type string",
                         c.is_number()    ? std::string("number")
                         : c.is_boolean() ? std::string("bool")
                                          : std::string(c.type_name()));
    }
  }
  return out;
}

std::int16_t gridSize(const nlohmann::ordered_json& j, const char* name) {
  return static_cast<std::int16_t>(body::Int(j, name, INT16_MIN, INT16_MAX, "int16"));
}

// The view id of the path in canonical form; empty when it is no UUID (it
// then names no view).
std::string viewID(const Request& r) {
  auto id = base::UUID::TryParse(r.PathValue("id"));
  return id ? id->ToString() : "";
}

}  // namespace

awaitable<void> Server::listViews(Request& r, Response& w) {
  ScopedContext work{timeout(r, kBudget)};
  const std::string user = userFrom(r)->ID;
  std::vector<store::View> views;
  auto call = [&]() -> awaitable<void> {
    views = co_await store::ListViews(work.ctx, *deps_.pool, user);
  };
  if (!co_await storeCall(w, call, OnStoreFailure::Reply500)) co_return;
  nlohmann::ordered_json j;
  j["views"] = views;
  writeJSON(w, 200, j);
}

awaitable<void> Server::saveView(Request& r, Response& w) {
  ScopedContext work{timeout(r, kBudget)};
  auto in = co_await readBodyObject(r, w);
  if (!in) co_return;
  store::View v;
  bool shared = false;
  if (!decodeOr400(w, [&] {
        v.Name = body::Text(*in, "name");
        v.Cols = gridSize(*in, "cols");
        v.Rows = gridSize(*in, "rows");
        v.Cells = cellsFrom(*in);
        shared = body::Bool(*in, "shared");
      })) {
    co_return;
  }
  if (v.Name.empty() || v.Cols < 1 || v.Rows < 1) {
    writeErrorMsg(w, 400, "нужны имя и размер сетки");
    co_return;
  }
  const bool update = !r.PathValue("id").empty();
  v.ID = viewID(r);
  if (shared && !allowGlobalConfig(w, r)) co_return;
  if (update && v.ID.empty()) {
    writeErrorMsg(w, 404, kUnavailable);
    co_return;
  }
  const auth::User* u = userFrom(r);
  v.OwnerID = shared ? "" : u->ID;
  store::View stored;
  auto call = [&]() -> awaitable<void> {
    stored = co_await store::SaveView(work.ctx, *deps_.pool, u->ID, canGlobalConfig(u), v);
  };
  if (!co_await storeCall(w, call, OnStoreFailure::NoRowsIs404)) co_return;
  nlohmann::ordered_json j = stored;
  writeJSON(w, 200, j);
}

awaitable<void> Server::deleteView(Request& r, Response& w) {
  ScopedContext work{timeout(r, kBudget)};
  const std::string id = viewID(r);
  if (id.empty()) {
    writeErrorMsg(w, 404, kUnavailable);
    co_return;
  }
  const auth::User* u = userFrom(r);
  auto call = [&]() -> awaitable<void> {
    co_await store::DeleteView(work.ctx, *deps_.pool, id, u->ID, canGlobalConfig(u));
  };
  if (!co_await storeCall(w, call, OnStoreFailure::NoRowsIs404)) co_return;
  writeJSON(w, 200, okBody());
}

awaitable<void> Server::defaultView(Request& r, Response& w) {
  ScopedContext work{timeout(r, kBudget)};
  const std::string id = viewID(r);
  if (id.empty()) {
    writeErrorMsg(w, 404, kUnavailable);
    co_return;
  }
  const auth::User* u = userFrom(r);
  auto call = [&]() -> awaitable<void> {
    co_await store::SetDefaultView(work.ctx, *deps_.pool, id, u->ID, canGlobalConfig(u));
  };
  if (!co_await storeCall(w, call, OnStoreFailure::NoRowsIs404)) co_return;
  writeJSON(w, 200, okBody());
}

awaitable<void> Server::getLayout(Request& r, Response& w) {
  ScopedContext work{timeout(r, kBudget)};
  const std::string user = userFrom(r)->ID;
  std::optional<store::UserLayout> layout;
  auto call = [&]() -> awaitable<void> {
    layout = co_await store::GetUserLayout(work.ctx, *deps_.pool, user);
  };
  if (!co_await storeCall(w, call, OnStoreFailure::Reply500)) co_return;
  nlohmann::ordered_json j;
  j["saved"] = layout.has_value();
  if (layout) {
    j["layout"] = *layout;
  } else {
    // What an empty layout decodes to: no cells list at all.
    nlohmann::ordered_json none;
    none["cols"] = 0;
    none["rows"] = 0;
    none["cells"] = nullptr;
    j["layout"] = std::move(none);
  }
  writeJSON(w, 200, j);
}

awaitable<void> Server::putLayout(Request& r, Response& w) {
  ScopedContext work{timeout(r, kBudget)};
  auto in = co_await readBodyObject(r, w);
  if (!in) co_return;
  store::UserLayout l;
  if (!decodeOr400(w, [&] {
        l.Cols = gridSize(*in, "cols");
        l.Rows = gridSize(*in, "rows");
        l.Cells = cellsFrom(*in);
      })) {
    co_return;
  }
  if (l.Cols < 1 || l.Rows < 1) {
    writeErrorMsg(w, 400, "нужен размер сетки");
    co_return;
  }
  const std::string user = userFrom(r)->ID;
  auto call = [&]() -> awaitable<void> {
    co_await store::SaveUserLayout(work.ctx, *deps_.pool, user, std::move(l));
  };
  if (!co_await storeCall(w, call, OnStoreFailure::Reply500)) co_return;
  writeJSON(w, 200, okBody());
}

}  // namespace korvanta::api
