#include "session/Timestamps.h"

#include <array>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <sys/stat.h>

#include "support/Text.h"

namespace lumivane {
namespace {

// Reads `count` digits at `pos`; absent unless all of them are digits.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t count) {
  if (pos + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!isAsciiDigit(s[i])) return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

constexpr bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int daysInMonth(int y, int m) {
  constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[static_cast<std::size_t>(m - 1)];
}

// Days from 1970-01-01 to the given proleptic Gregorian date (Howard Hinnant's algorithm).
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct LocalDate {
  int year, month, day;
  bool operator==(const LocalDate&) const = default;
  auto operator<=>(const LocalDate&) const = default;  // NOLINT(modernize-use-nullptr): a false positive on <=>
};

std::optional<std::tm> localTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  return tm;
}

LocalDate dateOf(const std::tm& tm) { return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday}; }

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::optional<std::int64_t> epochMs(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month)) return std::nullopt;
  // 60 is a leap second; it counts as the first second of the next minute.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t fractionMs = 0;
  bool belowMs = false;  // a non-zero digit after the third fractional digit
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && isAsciiDigit(s[pos])) {
      std::size_t index = pos - start;
      if (index < 3)
        fractionMs = fractionMs * 10 + (s[pos] - '0');
      else if (s[pos] != '0')
        belowMs = true;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (std::size_t i = pos - start; i < 3; ++i) fractionMs *= 10;
  }

  std::int64_t offsetSeconds = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offsetSeconds = (s[pos] == '-' ? -1 : 1) * (std::int64_t{*oh} * 3600 + std::int64_t{*om} * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  std::int64_t seconds = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                         std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + *second - offsetSeconds;
  std::int64_t ms = seconds * 1000 + fractionMs;
  // Truncation toward zero of the exact value: only dates before 1970 can round the other way.
  if (ms < 0 && belowMs) ++ms;
  return ms;
}

namespace {

// The zone file that TZ names, or empty. The C library reads TZ as a file name first, with or
// without the leading colon (":/etc/localtime", "Europe/Berlin"); a value naming no file is a
// rule such as "UTC0" and cannot be replaced under it.
std::string zoneFileNamedByTZ() {
  const char* tz = std::getenv("TZ");
  if (!tz) return {};
  std::string name = tz[0] == ':' ? tz + 1 : tz;
  if (name.empty()) return {};
  if (name.front() != '/') {
    const char* dir = std::getenv("TZDIR");
    name = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + '/' + name;
  }
  return name;
}

// tzset reads the zone again only when TZ changes; with TZ unset it checks /etc/localtime
// itself. When TZ names a zone file, a zone changed in the system settings replaces that file
// while TZ stays the same, so a changed file is made to count by changing TZ for a moment.
// The zone may have been read before this first looks (any local time conversion reads it),
// so a file not seen before counts as changed.
void reloadZoneFileIfReplaced() {
  static std::mutex mutex;
  static std::optional<std::tuple<dev_t, ino_t, std::int64_t, std::int64_t, off_t>> seen;
  const std::string file = zoneFileNamedByTZ();
  std::lock_guard lock(mutex);
  struct stat st {};
  if (file.empty() || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    seen.reset();
    return;
  }
  const auto identity = std::make_tuple(st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                        static_cast<std::int64_t>(st.st_mtim.tv_nsec), st.st_size);
  const char* value = std::getenv("TZ");
  if (seen != identity && value) {
    // TZ exists, so setenv replaces its value in place: the environment is not reallocated
    // under another thread's getenv.
    const std::string tz = value;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    ::setenv("TZ", tz.c_str(), 1);
  }
  seen = identity;
}

}  // namespace

std::int64_t dayStartMs(std::int64_t nowMs) {
  // localtime_r keeps the zone it first found; a laptop that travels, or a zone changed in the
  // system settings, must move the day's start without a restart.
  reloadZoneFileIfReplaced();
  ::tzset();
  const std::int64_t nowS = floorDiv(nowMs, 1000);
  auto nowTm = localTime(nowS);
  if (!nowTm) return nowMs - ((nowMs % 86'400'000) + 86'400'000) % 86'400'000;
  const LocalDate today = dateOf(*nowTm);
  const std::int64_t midnightUTC =
      daysFromCivil(today.year, static_cast<unsigned>(today.month), static_cast<unsigned>(today.day)) * 86400;

  // Midnight under each UTC offset in force during the last day and a half; the earliest
  // candidate that really shows today's 00:00:00 is the first midnight of the day.
  std::optional<std::int64_t> best;
  for (std::int64_t back : {0, 6, 12, 18, 24, 30, 36}) {
    auto tm = localTime(nowS - back * 3600);
    if (!tm) continue;
    std::int64_t candidate = midnightUTC - tm->tm_gmtoff;
    if (candidate > nowS) continue;
    auto at = localTime(candidate);
    if (at && dateOf(*at) == today && at->tm_hour == 0 && at->tm_min == 0 && at->tm_sec == 0) {
      if (!best || candidate < *best) best = candidate;
    }
  }
  if (best) return *best * 1000;

  // Midnight was skipped: the day starts at the first second that shows today's date.
  std::int64_t lo = nowS - std::int64_t{48} * 3600, hi = nowS;  // date(lo) < today <= date(hi)
  while (hi - lo > 1) {
    std::int64_t mid = lo + (hi - lo) / 2;
    auto tm = localTime(mid);
    if (tm && dateOf(*tm) >= today)
      hi = mid;
    else
      lo = mid;
  }
  return hi * 1000;
}

}  // namespace lumivane
