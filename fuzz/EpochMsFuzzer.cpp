// Any text as a transcript's "timestamp": the parser never allocates (it runs once per line),
// what it accepts lies within the years 0000 to 9999 give or take a day of offsets, reads the
// same written in canonical UTC form, and does not depend on how UTC is spelled.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "session/Timestamps.h"

namespace {

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// The proleptic Gregorian date of a day count from 1970-01-01 (Howard Hinnant's algorithm).
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// "YYYY-MM-DDTHH:MM:SS.mmmZ", or absent outside the years 0000 to 9999.
std::optional<std::string> canonical(std::int64_t ms) {
  std::int64_t days = floorDiv(ms, 86'400'000);
  auto inDay = static_cast<unsigned>(ms - days * 86'400'000);
  Civil date = civilFromDays(days);
  if (date.year < 0 || date.year > 9999) return std::nullopt;
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", static_cast<unsigned>(date.year), date.month,
                date.day, inDay / 3'600'000, inDay / 60'000 % 60, inDay / 1000 % 60, inDay % 1000);
  return std::string(text);
}

std::optional<std::int64_t> parse(std::string_view text) {
  lumivane::fuzz::AllocationLimit none(0);
  return lumivane::epochMs(text);
}

std::int64_t earliest = 0;
std::int64_t latest = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  auto first = lumivane::epochMs("0000-01-01T00:00:00+23:59");
  auto last = lumivane::epochMs("9999-12-31T23:59:60.999-23:59");
  if (!first || !last) std::abort();
  earliest = *first;
  latest = *last;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ms = parse(text);
  if (parse(text) != ms) std::abort();

  // Z, +00:00 and -00:00 are the same designator.
  for (std::string_view utc : {"Z", "+00:00", "-00:00"}) {
    if (!text.ends_with(utc)) continue;
    std::string base(text.substr(0, text.size() - utc.size()));
    for (std::string_view other : {"Z", "+00:00", "-00:00"}) {
      if (parse(base + std::string(other)) != ms) std::abort();
    }
  }

  if (!ms) return 0;
  if (*ms < earliest || *ms > latest) std::abort();
  if (auto utc = canonical(*ms)) {
    if (parse(*utc) != ms) std::abort();
  }
  return 0;
}
