#pragma once

#include <string>
#include <string_view>

namespace lumivane {

/// Writes into `widened` the JSON text with every integer beyond the 64-bit range made a
/// fraction (`…0` becomes `…0.0`), and tells whether there was one. JavaScript writes numbers
/// below 1e21 as plain integers, but the parser takes integers only within 64 bits and fails
/// the whole text on a larger one; as a fraction it reads as the nearest double. Nothing
/// else changes: text that was not valid JSON stays invalid.
bool widenBigIntegers(std::string_view json, std::string& widened);

}  // namespace lumivane
