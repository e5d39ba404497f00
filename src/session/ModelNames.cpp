#include "session/ModelNames.h"

#include <array>

#include "support/Text.h"

namespace lumivane {
namespace {

// Lower-cased for the family test. Of all non-ASCII characters only KELVIN SIGN lower-cases to
// an ASCII letter ('k'); every other one stays non-ASCII and can never be part of a family word.
std::string lowerForFamily(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (raw.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string prettyModel(std::string_view raw) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> families{
      {{"opus", "Opus"}, {"sonnet", "Sonnet"}, {"haiku", "Haiku"}, {"fable", "Fable"}}};
  const std::string lower = lowerForFamily(raw);
  std::string_view family;
  for (const auto& [word, name] : families) {
    if (lower.find(word) != std::string::npos) {
      family = name;
      break;
    }
  }
  if (family.empty()) return std::string(raw);

  // The leftmost match of [0-9]+([.-][0-9]+)?
  std::size_t start = 0;
  while (start < raw.size() && !isAsciiDigit(raw[start])) ++start;
  if (start == raw.size()) return std::string(family);
  std::size_t end = start;
  while (end < raw.size() && isAsciiDigit(raw[end])) ++end;
  if (end + 1 < raw.size() && (raw[end] == '.' || raw[end] == '-') && isAsciiDigit(raw[end + 1])) {
    end += 2;
    while (end < raw.size() && isAsciiDigit(raw[end])) ++end;
  }
  std::string version(raw.substr(start, end - start));
  for (char& c : version) {
    if (c == '-') c = '.';
  }
  return std::string(family) + " " + version;
}

}  // namespace lumivane
