#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumivane {

/// Milliseconds since the Unix epoch (truncated toward zero) of an RFC 3339 date-time with a
/// time-zone designator: "2025-06-01T09:30:15Z", "2025-06-01T09:30:15.250+02:00". Anything
/// else, including a date-time without designator, is absent. Strict and allocation-free: it
/// runs once per transcript line.
std::optional<std::int64_t> epochMs(std::string_view fromISO);

/// The first instant (ms since the epoch) of the local calendar day that contains `nowMs`, in
/// the process's time zone (TZ is honoured). Where local midnight is skipped the day starts at
/// the first instant that shows the new date; where it occurs twice, at the first of the two.
std::int64_t dayStartMs(std::int64_t nowMs);

}  // namespace lumivane
