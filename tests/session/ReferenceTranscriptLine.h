/*
 * Reads one transcript line in two independent ways and gives both results the same shape, so a
 * test can compare them with == and print them when they differ. One path runs the
 * TranscriptLineParser it is handed, the other walks simdjson's DOM and turns token values into
 * integers by its own rules. Both return strings they own, so a result outlives the buffers it was
 * read from.
 */
#pragma once

// The fields of a transcript line as simdjson's DOM parser reads them, integers beyond 64 bits
// read as the nearest double: what TranscriptLineParser must agree with, byte for byte.
#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "session/TranscriptLine.h"
#include "support/JsonNumbers.h"
#include "support/Numbers.h"

namespace lumivane::testing {

struct LineFields {
  bool valid = false;
  std::optional<std::string> cwd, timestamp, requestId, model, messageId;
  std::int64_t inputTokens = 0, outputTokens = 0;
  // A missing string and an empty one compare unequal.
  bool operator==(const LineFields&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LineFields& f) {
  auto text = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("none"); };
  return out << (f.valid ? "valid" : "invalid") << " cwd=" << text(f.cwd) << " timestamp=" << text(f.timestamp)
             << " requestId=" << text(f.requestId) << " model=" << text(f.model) << " id=" << text(f.messageId)
             << " input=" << f.inputTokens << " output=" << f.outputTokens;
}

/// What TranscriptLineParser says of `line`, with the padding it needs.
inline LineFields parsedLine(TranscriptLineParser& parser, std::string_view line) {
  std::string padded(line);
  padded.append(TranscriptLineParser::padding, '\0');
  TranscriptLineFields f;
  LineFields out;
  // The view ends at the line's own size, so the zero bytes lie past its end and are not part of
  // the line.
  out.valid = parser.parse(std::string_view(padded.data(), line.size()), f);
  // Whatever a failed parse left in `f` is dropped, so rejected lines compare equal.
  if (!out.valid) return out;
  auto own = [](const std::optional<std::string_view>& v) {
    return v ? std::optional<std::string>(*v) : std::optional<std::string>();
  };
  out.cwd = own(f.cwd);
  out.timestamp = own(f.timestamp);
  out.requestId = own(f.requestId);
  out.model = own(f.model);
  out.messageId = own(f.messageId);
  out.inputTokens = f.inputTokens;
  out.outputTokens = f.outputTokens;
  return out;
}

inline std::int64_t referenceTokenCount(simdjson::dom::element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::INT64: return value.get_int64().value_unsafe();
    // simdjson reports UINT64 only for values above the int64 maximum, so 9223372036854775808
    // becomes 9223372036854775807.
    case element_type::UINT64: return std::numeric_limits<std::int64_t>::max();
    case element_type::DOUBLE: {
      double d = value.get_double().value_unsafe();
      // A fraction counts as nothing rather than being rounded: 1.5 gives 0, while 3.0 and 1e2 go
      // on as 3 and 100.
      if (!std::isfinite(d) || d != std::trunc(d)) return 0;
      return truncateToInt64(d);
    }
    default: return 0;
  }
}

/// The same fields read through the DOM. `line` must be valid UTF-8.
inline LineFields referenceLine(std::string_view line) {
  // Elements point into this parser and last only until its next parse, hence the copies made by
  // `text`.
  static simdjson::dom::parser parser;
  LineFields out;
  simdjson::dom::element root;
  // `true` lets simdjson copy the input if it needs padding, so callers need not add any.
  auto error = parser.parse(line.data(), line.size(), true).get(root);
  std::string widened;
  if (error == simdjson::NUMBER_ERROR && widenBigIntegers(line, widened))
    error = parser.parse(widened.data(), widened.size(), true).get(root);
  if (error) return out;
  out.valid = true;
  simdjson::dom::object object;
  // Valid JSON that is not an object, such as [1], is a valid line without fields.
  if (root.get_object().get(object)) return out;
  auto text = [](simdjson::dom::element value) {
    std::string_view s;
    return value.get_string().get(s) ? std::optional<std::string>() : std::optional<std::string>(s);
  };
  std::optional<simdjson::dom::object> message;
  // Walking the fields, instead of looking keys up, makes the last duplicate win:
  // {"cwd":"/a","cwd":1} ends with no cwd.
  for (auto field : object) {
    if (field.key == "cwd") {
      out.cwd = text(field.value);
    } else if (field.key == "timestamp") {
      out.timestamp = text(field.value);
    } else if (field.key == "requestId") {
      out.requestId = text(field.value);
    } else if (field.key == "message") {
      simdjson::dom::object m;
      // Only the last message is kept and read after the loop, so a model from an earlier
      // duplicate cannot leak in; a last one that is not an object clears it.
      message = field.value.get_object().get(m) ? std::nullopt : std::optional(m);
    }
  }
  if (!message) return out;
  std::optional<simdjson::dom::object> usage;
  for (auto field : *message) {
    if (field.key == "model") {
      out.model = text(field.value);
    } else if (field.key == "id") {
      out.messageId = text(field.value);
    } else if (field.key == "usage") {
      simdjson::dom::object u;
      usage = field.value.get_object().get(u) ? std::nullopt : std::optional(u);
    }
  }
  if (!usage) return out;
  for (auto field : *usage) {
    if (field.key == "input_tokens")
      out.inputTokens = referenceTokenCount(field.value);
    else if (field.key == "output_tokens")
      out.outputTokens = referenceTokenCount(field.value);
  }
  return out;
}

}  // namespace lumivane::testing
