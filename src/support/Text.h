#pragma once

#include <string>
#include <string_view>

namespace lumivane {

/// The text without Unicode white space and line breaks (White_Space, as UTF-8) at both ends.
std::string_view trimUnicodeWhitespace(std::string_view text);

/// The text with every ill-formed UTF-8 sequence (each maximal subpart of one) replaced by
/// U+FFFD; well-formed text comes back unchanged.
std::string toValidUTF8(std::string_view text);

/// The text for a terminal: control characters (C0, DEL and, as UTF-8, C1) shown as `\xHH` or
/// `\u00HH`, so that outside text cannot act on the terminal.
std::string forTerminal(std::string_view text);

}  // namespace lumivane
