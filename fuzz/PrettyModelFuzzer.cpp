// Any text as a transcript's model identifier: the display name is the identifier unchanged,
// or a family name alone or followed by a version taken from the identifier's own digits, and
// it is valid UTF-8 whenever the identifier is (it goes into the presence's JSON).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "session/ModelNames.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "[0-9]+(\.[0-9]+)?" and nothing else.
bool isVersion(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i == 0) return false;
  if (i == text.size()) return true;
  if (text[i] != '.' || i + 1 == text.size()) return false;
  for (++i; i < text.size(); ++i) {
    if (!isDigit(text[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string pretty = lumivane::prettyModel(raw);
  if (lumivane::prettyModel(raw) != pretty) std::abort();
  if (lumivane::fuzz::isValidUtf8(raw) && !lumivane::fuzz::isValidUtf8(pretty)) std::abort();
  if (pretty == raw) return 0;

  std::string_view name(pretty);
  std::string_view family;
  for (std::string_view candidate : {"Opus", "Sonnet", "Haiku", "Fable"}) {
    if (name.starts_with(candidate)) family = candidate;
  }
  if (family.empty()) std::abort();
  name.remove_prefix(family.size());
  if (name.empty()) return 0;
  if (name.front() != ' ' || !isVersion(name.substr(1))) std::abort();

  // The version's digits stand in the identifier, joined by the dot or dash found there.
  std::string version(name.substr(1));
  std::string dashed = version;
  for (char& c : dashed) {
    if (c == '.') c = '-';
  }
  if (raw.find(version) == std::string_view::npos && raw.find(dashed) == std::string_view::npos) std::abort();
  return 0;
}
