#pragma once

#include <string>
#include <string_view>

namespace lumivane {

/// The text without Unicode white space and line breaks (White_Space, as UTF-8) at both ends.
std::string_view trimUnicodeWhitespace(std::string_view text);

/// The text with every ill-formed UTF-8 sequence (each maximal subpart of one) replaced by
/// U+FFFD; well-formed text comes back unchanged.
std::string toValidUTF8(std::string_view text);

}  // namespace lumivane
