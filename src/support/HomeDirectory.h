#pragma once

#include <optional>
#include <string>

namespace lumivane {

/// The user's home: `HOME` when it is set and not empty, else the password database's entry;
/// absent when neither says.
std::optional<std::string> homeDirectory();

}  // namespace lumivane
