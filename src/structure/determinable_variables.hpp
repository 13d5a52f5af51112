// Determinable variables on a read-only view: the core of
// Dornvex::extract_determinable_variables and of the Python module's.
#pragma once

#include <cstdint>
#include <vector>

#include "common/sparse_rows.hpp"
#include "dornvex/analyses.hpp"

namespace Dornvex {
namespace core {

// Row rows[k] has exactly one coefficient whose magnitude exceeds the
// tolerance, at column columns[k]; rows ascend.
struct Determinable {
  std::vector<std::int64_t> columns;
  std::vector<std::int64_t> rows;
};

Determinable determinable_variables(const detail::FloatCsr& constraints, float tolerance,
                                    const StopCallback& stop);

}  // namespace core
}  // namespace Dornvex
