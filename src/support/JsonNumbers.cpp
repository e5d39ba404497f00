#include "support/JsonNumbers.h"

#include <cstddef>

#include "support/Text.h"

namespace lumivane {
namespace {

// Whether an integer's digits (no sign, no leading zero) lie beyond the magnitude given.
bool beyond(std::string_view digits, std::string_view limit) {
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

// A plain integer the parser cannot take: beyond 2^64 - 1, or below -2^63.
bool outOfRange(std::string_view token) {
  const bool negative = token.front() == '-';
  std::string_view digits = negative ? token.substr(1) : token;
  if (digits.empty() || (digits.front() == '0' && digits.size() > 1)) return false;  // invalid anyway
  for (char c : digits)
    if (!isAsciiDigit(c)) return false;  // a fraction or an exponent: not an integer
  return negative ? beyond(digits, "9223372036854775808") : beyond(digits, "18446744073709551615");
}

}  // namespace

bool widenBigIntegers(std::string_view json, std::string& widened) {
  widened.clear();
  bool changed = false;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    if (c == '"') {
      // Skip the string, escapes included; digits inside it are text.
      for (++i; i < json.size() && json[i] != '"'; ++i)
        if (json[i] == '\\') ++i;
      ++i;
    } else if (c == '-' || isAsciiDigit(c)) {
      std::size_t end = i + 1;
      while (end < json.size() && (isAsciiDigit(json[end]) || json[end] == '.' || json[end] == 'e' ||
                                   json[end] == 'E' || json[end] == '+' || json[end] == '-'))
        ++end;
      if (outOfRange(json.substr(i, end - i))) {
        widened.append(json, copied, end - copied);
        widened += ".0";
        copied = end;
        changed = true;
      }
      i = end;
    } else {
      ++i;
    }
  }
  if (changed) widened.append(json, copied);
  return changed;
}

}  // namespace lumivane
