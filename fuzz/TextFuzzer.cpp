// Any bytes through the three text helpers that outside text meets first. Repairing gives valid
// UTF-8, keeps valid text as it is and replaces each maximal ill-formed subpart by one U+FFFD;
// trimming cuts only Unicode white space, and only whole characters of it; text for a terminal
// holds no control character whatever came in, and says every one it replaced.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "support/Text.h"

namespace {

using lumivane::fuzz::isValidUtf8;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether `bytes` can begin some well-formed character: padded to one of the lengths a
// character may have with the lowest or the highest continuation byte, it becomes one.
bool beginsCharacter(std::string_view bytes) {
  for (std::size_t total = bytes.size(); total <= 4; ++total) {
    for (char pad : {'\x80', '\xBF'}) {
      std::string whole(bytes);
      whole.append(total - bytes.size(), pad);
      if (isValidUtf8(whole) && whole.size() == total && total > 0) {
        // One character, not several: only the first byte may be below 0xC0.
        bool one = total == 1 || static_cast<unsigned char>(whole[0]) >= 0xC0;
        for (std::size_t k = 1; one && k < total; ++k) one = (static_cast<unsigned char>(whole[k]) & 0xC0) == 0x80;
        if (one) return true;
      }
    }
  }
  return false;
}

// Repair by the maximal-subpart rule, stated on prefixes of well-formed characters.
std::string repaired(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t longest = 0;
    for (std::size_t len = 1; len <= 4 && i + len <= text.size(); ++len) {
      if (beginsCharacter(text.substr(i, len))) longest = len;
    }
    if (longest == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::string_view piece = text.substr(i, longest);
    out += isValidUtf8(piece) ? std::string(piece) : std::string(kReplacement);
    i += longest;
  }
  return out;
}

// The code point at the start of well-formed `text`, and its length in bytes.
char32_t firstCodePoint(std::string_view text, std::size_t& length) {
  auto b = static_cast<unsigned char>(text[0]);
  length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = length == 1 ? b : b & (0x7FU >> length);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6U) | (static_cast<unsigned char>(text[k]) & 0x3FU);
  return cp;
}

char32_t lastCodePoint(std::string_view text, std::size_t& length) {
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return firstCodePoint(text.substr(start), length);
}

// Unicode White_Space.
bool isWhiteSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trimmedByCodePoints(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && isWhiteSpace(firstCodePoint(text, length))) text.remove_prefix(length);
  while (!text.empty() && isWhiteSpace(lastCodePoint(text, length))) text.remove_suffix(length);
  return text;
}

bool isControlByte(unsigned char b) { return b < 0x20 || b == 0x7F; }

// Undoes the terminal escapes; only meaningful for text without backslashes of its own.
std::optional<std::string> unescaped(std::string_view shown) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      out += shown[i];
      continue;
    }
    std::string_view rest = shown.substr(i);
    if (rest.size() >= 4 && rest[1] == 'x' && hexValue(rest[2]) >= 0 && hexValue(rest[3]) >= 0) {
      out += static_cast<char>(hexValue(rest[2]) * 16 + hexValue(rest[3]));
      i += 3;
    } else if (rest.size() >= 6 && rest.substr(1, 3) == "u00" && hexValue(rest[4]) >= 0 && hexValue(rest[5]) >= 0) {
      out += '\xC2';
      out += static_cast<char>(hexValue(rest[4]) * 16 + hexValue(rest[5]));
      i += 5;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = isValidUtf8(text);

  // Repair.
  const std::string fixed = lumivane::toValidUTF8(text);
  if (!isValidUtf8(fixed)) std::abort();
  if (valid && fixed != text) std::abort();
  if (fixed != repaired(text)) std::abort();
  if (lumivane::toValidUTF8(fixed) != fixed) std::abort();

  // Trimming: a piece of the text itself, and trimmed again it stays the same.
  const std::string_view trimmed = lumivane::trimUnicodeWhitespace(text);
  if (!trimmed.empty() && (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size()))
    std::abort();
  if (lumivane::trimUnicodeWhitespace(trimmed) != trimmed) std::abort();
  if (valid) {
    if (!isValidUtf8(trimmed)) std::abort();
    const std::string_view expected = trimmedByCodePoints(text);
    if (trimmed.size() != expected.size() || (!expected.empty() && trimmed.data() != expected.data())) std::abort();
  }
  // Repaired text trims like any valid text.
  const std::string_view fixedTrimmed = lumivane::trimUnicodeWhitespace(fixed);
  if (fixedTrimmed != trimmedByCodePoints(fixed)) std::abort();

  // Terminal text: no control byte, no C1 control as UTF-8, whatever the input.
  const std::string shown = lumivane::forTerminal(text);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    auto b = static_cast<unsigned char>(shown[i]);
    if (isControlByte(b)) std::abort();
    if (b == 0xC2 && i + 1 < shown.size()) {
      auto next = static_cast<unsigned char>(shown[i + 1]);
      if (next >= 0x80 && next <= 0x9F) std::abort();
    }
  }
  if (valid && !isValidUtf8(shown)) std::abort();
  // Text that is plain apart from its controls can be read back from what is shown.
  if (valid && text.find('\\') == std::string_view::npos) {
    auto back = unescaped(shown);
    if (!back || *back != text) std::abort();
  }
  // Repaired text shown on a terminal is valid UTF-8 too: the two can be chained.
  if (!isValidUtf8(lumivane::forTerminal(fixed))) std::abort();
  return 0;
}
