#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumivane {

constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

/// What a UTF-8 lead byte asks for: how many continuation bytes follow (0 for ASCII) and the
/// range the first of them must lie in (the others lie in 80-BF). Absent for a byte that
/// cannot start a character: a continuation byte, an overlong lead, or one beyond U+10FFFF.
struct Utf8Lead {
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};
constexpr std::optional<Utf8Lead> utf8Lead(unsigned char byte) {
  if (byte < 0x80) return Utf8Lead{0};
  if (byte >= 0xC2 && byte <= 0xDF) return Utf8Lead{1};
  if (byte == 0xE0) return Utf8Lead{2, 0xA0};
  if (byte == 0xED) return Utf8Lead{2, 0x80, 0x9F};  // no surrogates
  if (byte >= 0xE1 && byte <= 0xEF) return Utf8Lead{2};
  if (byte == 0xF0) return Utf8Lead{3, 0x90};
  if (byte == 0xF4) return Utf8Lead{3, 0x80, 0x8F};  // nothing above U+10FFFF
  if (byte >= 0xF1 && byte <= 0xF3) return Utf8Lead{3};
  return std::nullopt;
}

/// The text without Unicode white space and line breaks (White_Space, as UTF-8) at both ends.
std::string_view trimUnicodeWhitespace(std::string_view text);

/// The text with every ill-formed UTF-8 sequence (each maximal subpart of one) replaced by
/// U+FFFD; well-formed text comes back unchanged.
std::string toValidUTF8(std::string_view text);

/// The text for a terminal: control characters (C0, DEL and, as UTF-8, C1) shown as `\xHH` or
/// `\u00HH`, so that outside text cannot act on the terminal.
std::string forTerminal(std::string_view text);

}  // namespace lumivane
