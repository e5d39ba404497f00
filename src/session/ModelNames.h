#pragma once

#include <string>
#include <string_view>

namespace lumivane {

/// The display name of a model identifier: its family (Opus, Sonnet, Haiku or Fable, first
/// found wins, case-insensitive) and the first version number in it, dashes turned into
/// dots: "claude-opus-4-1-20250805" gives "Opus 4.1". Unknown families come back unchanged.
std::string prettyModel(std::string_view raw);

}  // namespace lumivane
