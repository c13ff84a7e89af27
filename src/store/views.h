// Views (named camera grids of the site, owned by one user or shared) and
// each user's working layout.
//
// Every view operation is made for one user and a may-change-shared flag the
// caller derives from the user's rights. A view is within reach when the
// user owns it, or when it is shared and the flag is set; listing shows the
// user's own and all shared views regardless of the flag. Each owner has at
// most one default view, and so do the shared views among themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "store/pool.h"

namespace korvanta::store {

// Cells in order: a camera id, or nothing for an empty cell. Absent: saved
// without a list (stored as JSON null); read back always a list.
using ViewCells = std::optional<std::vector<std::optional<std::string>>>;

// The stored JSON list of cells, read leniently: anything that does not
// decode reads as no cells. And the list written back (none as []).
std::vector<std::optional<std::string>> decodeCells(std::string_view text);
nlohmann::ordered_json cellsJSON(const ViewCells& cells);

// One views row. JSON {"id", "name", "owner_id", "cols", "rows", "cells",
// "is_default"}; "owner_id" left out when empty, "cells" always a list.
struct View {
  std::string ID;
  std::string Name;
  std::string OwnerID;  // empty: shared
  std::int16_t Cols = 0;
  std::int16_t Rows = 0;
  ViewCells Cells;
  bool Default = false;
};

// A user's working layout. JSON {"cols", "rows", "cells"}.
struct UserLayout {
  std::int16_t Cols = 0;
  std::int16_t Rows = 0;
  ViewCells Cells;
};

void to_json(nlohmann::ordered_json& j, const View& v);
void to_json(nlohmann::ordered_json& j, const UserLayout& l);

// The user's own and every shared view, shared ones first, each by name.
awaitable<std::vector<View>> ListViews(base::Context ctx, DBTX& db, std::string userID);

// Inserts a view (empty ID, not default) or, when the view with that ID is
// within reach, sets its name, grid, cells and owner (ErrNoRows otherwise);
// the default flag is not changed. The owner is v.OwnerID (empty: shared),
// which the caller sets. Answers the row as stored.
awaitable<View> SaveView(base::Context ctx, DBTX& db, std::string userID, bool mayChangeShared,
                         View v);

// ErrNoRows when no view with that id is within reach.
awaitable<void> DeleteView(base::Context ctx, DBTX& db, std::string id, std::string userID,
                           bool mayChangeShared);

// Makes the view the default of its owner (or of the shared views), clearing
// the previous one in the same transaction. ErrNoRows when the view is not
// within reach.
awaitable<void> SetDefaultView(base::Context ctx, DB& db, std::string id, std::string userID,
                               bool mayChangeShared);

// The user's layout; nothing (and no error) when none was saved.
awaitable<std::optional<UserLayout>> GetUserLayout(base::Context ctx, DBTX& db,
                                                   std::string userID);

// Inserts or replaces the user's layout.
awaitable<void> SaveUserLayout(base::Context ctx, DBTX& db, std::string userID, UserLayout l);

}  // namespace korvanta::store
