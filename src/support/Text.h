#pragma once

#include <string_view>

namespace lumivane {

/// The text without Unicode white space and line breaks (White_Space, as UTF-8) at both ends.
std::string_view trimUnicodeWhitespace(std::string_view text);

}  // namespace lumivane
