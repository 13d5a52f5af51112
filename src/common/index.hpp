// The index type of the core.
//
// Positions, sizes and offsets inside the analyses are Index, a signed type
// as wide as a pointer, so that products such as row * width never wrap.
// What the analyses store (column indices, row starts, list entries) is
// int: dimensions, stored-entry counts and index values must fit in 32-bit
// signed integers, and kIndexMax is the largest that does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace Dornvex {
namespace detail {

using Index = std::ptrdiff_t;

constexpr std::int64_t kIndexMax = std::numeric_limits<std::int32_t>::max();

}  // namespace detail
}  // namespace Dornvex
