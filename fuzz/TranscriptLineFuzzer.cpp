// Any line of text: the line parser must read it exactly as simdjson's DOM parser does (integers
// beyond 64 bits read as doubles), valid or not, with the same fields. Lines that are not UTF-8
// are left out: the reader voids their file before any parse.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ReferenceTranscriptLine.h"
#include "session/TranscriptLine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!simdjson::validate_utf8(line.data(), line.size())) return 0;
  static lumivane::TranscriptLineParser parser;
  if (lumivane::testing::parsedLine(parser, line) != lumivane::testing::referenceLine(line)) std::abort();
  return 0;
}
