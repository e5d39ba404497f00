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

}  // namespace lumivane
