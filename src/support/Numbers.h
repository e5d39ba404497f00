#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace lumivane {

/// The value truncated toward zero, at the nearest end of the 64-bit range when it falls
/// outside it; NaN is 0. A plain cast of such a double is undefined.
inline std::int64_t truncateToInt64(double value) {
  constexpr double twoTo63 = 9223372036854775808.0;  // exact in a double, unlike INT64_MAX
  if (std::isnan(value)) return 0;
  if (value >= twoTo63) return std::numeric_limits<std::int64_t>::max();
  if (value < -twoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace lumivane
