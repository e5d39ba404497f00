#pragma once

#include <chrono>
#include <cstdint>

namespace lumivane {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

/// The two clocks the core reads: wall time for dates and day boundaries, monotonic time for
/// delays. Injected everywhere so that tests run on virtual time.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual WallTime now() const = 0;
  [[nodiscard]] virtual SteadyTime steadyNow() const = 0;

  /// Milliseconds since the Unix epoch, truncated toward zero.
  [[nodiscard]] std::int64_t nowMs() const { return toEpochMs(now()); }

  static std::int64_t toEpochMs(WallTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  static SystemClock& instance();
  [[nodiscard]] WallTime now() const override { return std::chrono::system_clock::now(); }
  [[nodiscard]] SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace lumivane
