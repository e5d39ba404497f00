#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumivane {

/// What the day summary reads from one transcript line. Each text is the decoded JSON string;
/// a key given twice counts with its later value, and a value of another type leaves the
/// field empty (a token count of another type is 0).
struct TranscriptLineFields {
  std::optional<std::string_view> cwd, timestamp, requestId;  // top level
  std::optional<std::string_view> model, messageId;           // in "message"
  std::int64_t inputTokens = 0, outputTokens = 0;             // in "message"."usage"
};

/// Checks that a line is one JSON text and picks out its fields in the same pass.
///
/// A line counts only when all of it is valid JSON, so every byte must be checked; a general
/// parser also builds the whole document, and on these lines (mostly long tool outputs) that
/// costs several times the check. This one keeps nothing but the fields, and skips through
/// strings a block of bytes at a time.
///
/// It takes what simdjson's DOM parser takes once integers beyond 64 bits are read as the
/// nearest double: RFC 8259 JSON, nested at most 1024 deep, no number beyond a double's
/// range, no lone surrogate in a `\u` escape. (Numbers are read at their exact value; the DOM
/// parser cuts the exponent of one with more than 19 digits at 65536.) It does not check UTF-8: the caller does, for
/// the whole line, since an invalid byte anywhere voids the file rather than the line.
class TranscriptLineParser {
 public:
  static constexpr int maxDepth = 1024;
  /// Bytes past the end of a line that `parse` may read (and ignores).
  static constexpr std::size_t padding = 32;

  /// True when `line` is one JSON text; `fields` then holds what it says. The line must be
  /// followed by `padding` readable bytes. The views point into `line` or into this parser,
  /// and hold until its next parse.
  bool parse(std::string_view line, TranscriptLineFields& fields);

 private:
  // Decoded texts of fields whose strings hold escapes.
  std::string cwd_, timestamp_, requestId_, model_, messageId_, key_;
};

namespace detail {
/// The first quote, backslash or control character in [p, end), or `end`, found eight bytes at
/// a time; it reads up to `TranscriptLineParser::padding` bytes past `end`. The parser's string
/// scan where the processor offers no vector instructions it uses (SSE2); shown for tests.
const char* findStringSpecialInWords(const char* p, const char* end);
}  // namespace detail

}  // namespace lumivane
