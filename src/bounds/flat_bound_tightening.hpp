// Bound tightening on flat tables: the core of both native forms of
// Dornvex::ineq_red_old and of the Python module's.
#pragma once

#include <functional>
#include <string>

#include "common/index.hpp"
#include "dornvex/analyses.hpp"

namespace Dornvex {
namespace core {

// The two tables that hold indices.
enum class IndexTable { columns, rows };

// changed(table, offset, given), when given, tells whether the entry at
// that offset of the column table or the row table changed its value when
// the table was converted to int32, and sets `given` to the value as given;
// such an entry is no valid index.
using ChangedEntry =
    std::function<bool(IndexTable table, detail::Index offset, std::string& given)>;

// Checks the sizes of the tables and every entry of the column and row
// tables (std::invalid_argument, std::out_of_range, with messages that call
// the tables by `names`), then tightens the bounds in place.  Nothing is
// written before the checks have passed, and the bounds are written only
// when the passes have finished, so a failed or stopped call leaves them as
// they were.
void flat_bound_tightening(const FlatTables& tables, const FlatTableNames& names,
                           const ChangedEntry& changed, const StopCallback& stop);

}  // namespace core
}  // namespace Dornvex
