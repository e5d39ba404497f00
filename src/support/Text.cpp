/*
 * Cleans text that comes from outside, byte by byte: trimming returns a view into the caller's
 * text, while UTF-8 repair and terminal escaping build new strings. The repair takes the rules for
 * each lead byte from `utf8Lead` and checks the bytes that follow against them.
 */
#include "support/Text.h"

#include <array>

namespace lumivane {

std::string_view trimUnicodeWhitespace(std::string_view text) {
  // Unicode White_Space, line breaks included, as UTF-8.
  static constexpr std::array<std::string_view, 25> spaces{
      "\t",           "\n",           "\v",           "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  // Every sequence above starts with a space or a byte of 0x80 and up, and ends with a space or
  // one of 0x80 and up: text between two other bytes (a JSON line's braces) has nothing to trim.
  auto plain = [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != ' ' && (c < '\t' || c > '\r'); };
  if (!text.empty() && plain(text.front()) && plain(text.back())) return text;
  // Takes off one match at a time and searches the table again, so mixed runs such as a tab
  // followed by U+00A0 go entirely. Text of white space alone ends up empty.
  auto strip = [&](bool front) {
    for (bool again = true; again && !text.empty();) {
      again = false;
      for (auto s : spaces) {
        if (front ? text.starts_with(s) : text.ends_with(s)) {
          front ? text.remove_prefix(s.size()) : text.remove_suffix(s.size());
          again = true;
          break;
        }
      }
    }
  };
  strip(true);
  strip(false);
  return text;
}

std::string toValidUTF8(std::string_view text) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = utf8Lead(static_cast<unsigned char>(text[i]));
    if (lead && lead->need == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // With no valid lead, need stays 0, the loop below does not run and exactly one byte is
    // replaced.
    const std::size_t need = lead ? static_cast<std::size_t>(lead->need) : 0;
    std::size_t length = 1;
    while (length <= need && i + length < text.size()) {
      auto b = static_cast<unsigned char>(text[i + length]);
      if (b < (length == 1 ? lead->lo : 0x80) || b > (length == 1 ? lead->hi : 0xBF)) break;
      ++length;
    }
    if (need > 0 && length == need + 1) {
      out.append(text.substr(i, length));
    } else {
      out.append(replacement);
    }
    // Moves past the accepted bytes only, so the byte that broke a sequence is read again as a
    // possible lead: E2 82 41 gives one U+FFFD and then the letter A.
    i += length;
  }
  return out;
}

std::string forTerminal(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The 0 used at the end of the text lies outside 80-9F, so a final C2 is copied like other
    // bytes.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += hex[byte >> 4U];
      out += hex[byte & 0xFU];
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += "\\u00";
      out += hex[next >> 4U];
      out += hex[next & 0xFU];
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace lumivane
