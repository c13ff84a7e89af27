#include "store/views.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace korvanta::store {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kViewColumns =
    "id::text, name, COALESCE(owner_id::text, ''), cols, rows, cells::text, is_default";
// Within reach of user $U with flag $F: own, or shared with the flag.
constexpr std::string_view kReach = "(owner_id = $%U::uuid OR (owner_id IS NULL AND $%F::bool))";

std::string reach(int user, int flag) {
  std::string s(kReach);
  s.replace(s.find("%U"), 2, std::to_string(user));
  s.replace(s.find("%F"), 2, std::to_string(flag));
  return s;
}


Json encodeCells(const ViewCells& cells) {
  if (!cells) return Json{"null"};
  return Json{base::json_encode(cellsJSON(cells))};
}

View scanView(const Rows& rows) {
  View v;
  std::string cells;
  rows.Scan(v.ID, v.Name, v.OwnerID, v.Cols, v.Rows, cells, v.Default);
  v.Cells = decodeCells(cells);
  return v;
}

View scanViewRow(const Row& row) {
  View v;
  std::string cells;
  row.Scan(v.ID, v.Name, v.OwnerID, v.Cols, v.Rows, cells, v.Default);
  v.Cells = decodeCells(cells);
  return v;
}

std::optional<std::string> ownerArg(const std::string& owner) {
  if (owner.empty()) return std::nullopt;
  return owner;
}

}  // namespace

// A stored list of cells; anything that does not decode reads as none.
std::vector<std::optional<std::string>> decodeCells(std::string_view text) {
  std::vector<std::optional<std::string>> out;
  try {
    const ordered_json j = base::json_decode(text);
    if (!j.is_array()) return out;
    for (const auto& c : j) {
      if (c.is_null()) {
        out.emplace_back();
      } else {
        out.emplace_back(c.get<std::string>());
      }
    }
  } catch (...) {
    out.clear();
  }
  return out;
}

ordered_json cellsJSON(const ViewCells& cells) {
  ordered_json j = ordered_json::array();
  if (cells) {
    for (const auto& c : *cells) {
      if (c) {
        j.push_back(*c);
      } else {
        j.push_back(nullptr);
      }
    }
  }
  return j;
}

void to_json(ordered_json& j, const View& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  if (!v.OwnerID.empty()) j["owner_id"] = v.OwnerID;
  j["cols"] = v.Cols;
  j["rows"] = v.Rows;
  j["cells"] = cellsJSON(v.Cells);
  j["is_default"] = v.Default;
}

void to_json(ordered_json& j, const UserLayout& l) {
  j = ordered_json::object();
  j["cols"] = l.Cols;
  j["rows"] = l.Rows;
  j["cells"] = cellsJSON(l.Cells);
}

awaitable<std::vector<View>> ListViews(base::Context ctx, DBTX& db, std::string userID) {
  std::string sql = "SELECT ";
  sql += kViewColumns;
  sql += " FROM views WHERE owner_id = $1::uuid OR owner_id IS NULL "
         "ORDER BY owner_id IS NOT NULL, name";
  Rows rows = co_await db.Query(ctx, sql, userID);
  std::vector<View> out;
  out.reserve(rows.Size());
  while (rows.Next()) out.push_back(scanView(rows));
  co_return out;
}

awaitable<View> SaveView(base::Context ctx, DBTX& db, std::string userID, bool mayChangeShared,
                         View v) {
  const Json cells = encodeCells(v.Cells);
  const std::optional<std::string> owner = ownerArg(v.OwnerID);
  std::string sql;
  Row row;
  if (!v.ID.empty()) {
    sql = "UPDATE views SET name = $2, cols = $3::smallint, rows = $4::smallint, "
          "cells = $5::jsonb, owner_id = $6::uuid, updated_at = now() WHERE id = $1::uuid AND ";
    sql += reach(7, 8);
    sql += " RETURNING ";
    sql += kViewColumns;
    row = co_await db.QueryRow(ctx, sql, v.ID, v.Name, v.Cols, v.Rows, cells, owner, userID,
                               mayChangeShared);
  } else {
    sql = "INSERT INTO views (name, owner_id, cols, rows, cells) "
          "VALUES ($1, $2::uuid, $3::smallint, $4::smallint, $5::jsonb) RETURNING ";
    sql += kViewColumns;
    row = co_await db.QueryRow(ctx, sql, v.Name, owner, v.Cols, v.Rows, cells);
  }
  co_return scanViewRow(row);
}

awaitable<void> DeleteView(base::Context ctx, DBTX& db, std::string id, std::string userID,
                           bool mayChangeShared) {
  const CommandTag tag = co_await db.Exec(
      ctx, "DELETE FROM views WHERE id = $1::uuid AND " + reach(2, 3), id, userID,
      mayChangeShared);
  if (tag.RowsAffected() == 0) throw base::Error(ErrNoRows);
}

awaitable<void> SetDefaultView(base::Context ctx, DB& db, std::string id, std::string userID,
                               bool mayChangeShared) {
  auto body = [&](Tx& tx) -> awaitable<void> {
    std::optional<std::string> owner;
    (co_await tx.QueryRow(
         ctx, "SELECT owner_id::text FROM views WHERE id = $1::uuid AND " + reach(2, 3) +
                  " FOR UPDATE",
         id, userID, mayChangeShared))
        .Scan(owner);
    // Clear before set: the unique indexes hold at every statement.
    if (owner) {
      co_await tx.Exec(ctx,
                       "UPDATE views SET is_default = false WHERE owner_id = $1::uuid AND "
                       "is_default",
                       *owner);
    } else {
      co_await tx.Exec(ctx,
                       "UPDATE views SET is_default = false WHERE owner_id IS NULL AND is_default");
    }
    co_await tx.Exec(ctx, "UPDATE views SET is_default = true WHERE id = $1::uuid", id);
  };
  co_await InTx(ctx, db, body);
}

awaitable<std::optional<UserLayout>> GetUserLayout(base::Context ctx, DBTX& db,
                                                   std::string userID) {
  Row row = co_await db.QueryRow(
      ctx, "SELECT cols, rows, cells::text FROM user_layouts WHERE user_id = $1::uuid", userID);
  if (!row.Found()) co_return std::nullopt;
  UserLayout l;
  std::string cells;
  row.Scan(l.Cols, l.Rows, cells);
  l.Cells = decodeCells(cells);
  co_return l;
}

awaitable<void> SaveUserLayout(base::Context ctx, DBTX& db, std::string userID, UserLayout l) {
  const Json cells = encodeCells(l.Cells);
  co_await db.Exec(ctx,
                   "INSERT INTO user_layouts (user_id, cols, rows, cells) "
                   "VALUES ($1::uuid, $2::smallint, $3::smallint, $4::jsonb) "
                   "ON CONFLICT (user_id) DO UPDATE SET cols = EXCLUDED.cols, "
                   "rows = EXCLUDED.rows, cells = EXCLUDED.cells, updated_at = now()",
                   userID, l.Cols, l.Rows, cells);
}

}  // namespace korvanta::store
