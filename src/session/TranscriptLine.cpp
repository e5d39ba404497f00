#include "session/TranscriptLine.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/Numbers.h"

namespace lumivane {

const char* detail::findStringSpecialInWords(const char* p, const char* end) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Eight bytes at a time in a 64-bit word. The lowest flagged byte of each test is exact (a
  // borrow only flags bytes above a true hit), so the first special byte is too.
  static_assert(TranscriptLineParser::padding >= 8);
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  auto zeroByte = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
  auto special = [&](const char* at) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    return zeroByte(word ^ (ones * '"')) | zeroByte(word ^ (ones * '\\')) |
           ((word - ones * 0x20) & ~word & highs);  // below 0x20
  };
  while (end - p > 16) {
    if (const std::uint64_t hits = special(p)) return p + __builtin_ctzll(hits) / 8;
    if (const std::uint64_t hits = special(p + 8)) return p + 8 + __builtin_ctzll(hits) / 8;
    p += 16;
  }
  while (p < end) {
    std::uint64_t hits = special(p);
    const std::ptrdiff_t left = end - p;
    if (left < 8) hits &= (std::uint64_t{1} << (8 * left)) - 1;
    if (hits != 0) return p + __builtin_ctzll(hits) / 8;
    p += 8;
  }
  return end;
#else
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    ++p;
  }
  return end;
#endif
}

namespace {

constexpr std::size_t idleBufferBytes = std::size_t{64} << 10;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* skipSpace(const char* p, const char* end) {
  while (p < end && isJsonSpace(*p)) ++p;
  return p;
}

// The first quote, backslash or control character from `p` on, or `end`: what ends a run of
// plain string content. Tool outputs make up most of a transcript, so this is the hot loop. It
// reads whole blocks, up to the padding past `end`, so that short strings cost no byte loop.
[[gnu::always_inline]] inline const char* findStringSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  static_assert(TranscriptLineParser::padding >= 32);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  auto special = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));  // v <= 0x1F
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  if (p >= end) return end;
  for (;;) {  // p < end here: it moves on only while more than a block is left
    unsigned hits = special(p) | (special(p + 16) << 16);
    const std::ptrdiff_t left = end - p;
    if (left <= 32) {
      if (left < 32) hits &= (1U << left) - 1;
      return hits != 0 ? p + __builtin_ctz(hits) : end;
    }
    if (hits != 0) return p + __builtin_ctz(hits);
    p += 32;
  }
#else
  return detail::findStringSpecialInWords(p, end);
#endif
}

bool readHex4(const char* p, const char* end, unsigned& value) {
  if (end - p < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    value = value * 16 + digit;
  }
  return true;
}

void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// An escape from its backslash: the byte after it, or null when it is not a valid JSON escape.
// Its character is appended to `decoded` when there is one.
const char* readEscape(const char* s, const char* end, std::string* decoded) {
  if (end - s < 2) return nullptr;
  const char* p = s + 2;
  char plain = 0;
  switch (s[1]) {
    case '"':
    case '\\':
    case '/': plain = s[1]; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      unsigned cp = 0;
      if (!readHex4(p, end, cp)) return nullptr;
      p += 4;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;  // a low surrogate first
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        unsigned low = 0;
        if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !readHex4(p + 2, end, low) || low < 0xDC00 || low > 0xDFFF)
          return nullptr;  // a high surrogate without its low half
        p += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (decoded) appendUtf8(*decoded, cp);
      return p;
    }
    default: return nullptr;
  }
  if (decoded) *decoded += plain;
  return p;
}

// A string from just after its opening quote: the byte after its closing quote, or null when
// it is not a valid JSON string. Most strings are only passed over: this is kept small enough
// to be inlined where they are.
[[gnu::always_inline]] inline const char* skipString(const char* p, const char* end) {
  for (;;) {
    p = findStringSpecial(p, end);
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    if (*p != '\\') return nullptr;  // a control character
    p = readEscape(p, end, nullptr);
    if (!p) return nullptr;
  }
}

// The same for a string whose text is wanted: `text` is set to it, in the line itself unless
// the string holds an escape, decoded into `decoded` otherwise.
const char* readString(const char* p, const char* end, std::string& decoded, std::string_view& text) {
  const char* const start = p;
  bool escaped = false;
  for (;;) {
    const char* s = findStringSpecial(p, end);
    if (s == end) return nullptr;
    if (*s == '"') {
      if (escaped) {
        decoded.append(p, static_cast<std::size_t>(s - p));
        text = decoded;
      } else {
        text = std::string_view(start, static_cast<std::size_t>(s - start));
      }
      return s + 1;
    }
    if (*s != '\\') return nullptr;  // a control character
    if (!escaped)
      decoded.assign(start, static_cast<std::size_t>(s - start));
    else
      decoded.append(p, static_cast<std::size_t>(s - p));
    escaped = true;
    p = readEscape(s, end, &decoded);
    if (!p) return nullptr;
  }
}

// A number from its first byte: the byte after it, or null when it is not a valid JSON number
// or lies beyond a double's range. With `count`, it is set to the number's integral value
// clamped to 64 bits, or 0 when it has a fraction.
const char* scanNumber(const char* p, const char* end, std::int64_t* count = nullptr) {
  const char* const start = p;
  if (*p == '-') ++p;
  if (p == end || !isDigit(*p)) return nullptr;
  const char* const intStart = p;
  if (*p == '0') {
    ++p;
  } else {
    while (p < end && isDigit(*p)) ++p;
  }
  const char* const intEnd = p;
  bool integer = true;
  // The power of ten just above the number's leading digit, for the range check.
  std::int64_t magnitude = *intStart == '0' ? 0 : intEnd - intStart;
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !isDigit(*p)) return nullptr;
    if (magnitude == 0) {
      const char* zeros = p;
      while (zeros < end && *zeros == '0') ++zeros;
      magnitude = -(zeros - p);
    }
    while (p < end && isDigit(*p)) ++p;
    integer = false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    if (p == end || !isDigit(*p)) return nullptr;
    std::int64_t exponent = 0;
    // Held far beyond any line's length, so that leading zeros cannot bring a clamped
    // exponent back into range.
    for (; p < end && isDigit(*p); ++p)
      exponent = std::min<std::int64_t>(exponent * 10 + (*p - '0'), 1'000'000'000'000'000);
    magnitude += negative ? -exponent : exponent;
    integer = false;
  }
  const auto length = static_cast<std::size_t>(p - start);
  // Below 1e308 a double cannot overflow; nearer, ask the exact conversion. An underflow is
  // no error: it reads as zero.
  if (magnitude >= 308) {
    double value = 0;
    auto [ptr, ec] = std::from_chars(start, p, value);
    (void)ptr;
    if ((ec == std::errc::result_out_of_range || (ec == std::errc{} && std::isinf(value))) && magnitude > 0)
      return nullptr;
  }
  if (!count) return p;
  if (integer) {
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(start, p, value);
    (void)ptr;
    if (ec == std::errc::result_out_of_range)
      value = *start == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    *count = value;
  } else {
    double value = 0;
    auto [ptr, ec] = std::from_chars(start, start + length, value);
    (void)ptr;
    if (ec != std::errc{}) value = 0;  // only an underflow is left
    *count = std::isfinite(value) && value == std::trunc(value) ? truncateToInt64(value) : 0;
  }
  return p;
}

// What an object is, for the keys the line's fields come from.
enum class Scope : std::uint8_t { other, root, message, usage };

// What the value after a key goes to.
enum class Slot : std::uint8_t { none, cwd, timestamp, requestId, message, model, messageId, usage, input, output };

Slot slotFor(Scope scope, std::string_view key) {
  switch (scope) {
    case Scope::root:
      if (key == "cwd") return Slot::cwd;
      if (key == "timestamp") return Slot::timestamp;
      if (key == "requestId") return Slot::requestId;
      if (key == "message") return Slot::message;
      return Slot::none;
    case Scope::message:
      if (key == "model") return Slot::model;
      if (key == "id") return Slot::messageId;
      if (key == "usage") return Slot::usage;
      return Slot::none;
    case Scope::usage:
      if (key == "input_tokens") return Slot::input;
      if (key == "output_tokens") return Slot::output;
      return Slot::none;
    case Scope::other: return Slot::none;
  }
  return Slot::none;
}

}  // namespace

bool TranscriptLineParser::parse(std::string_view line, TranscriptLineFields& fields) {
  // One huge escaped field must not keep its buffer for the rest of the run.
  for (std::string* buffer : {&cwd_, &timestamp_, &requestId_, &model_, &messageId_, &key_}) {
    if (buffer->capacity() > idleBufferBytes) std::string().swap(*buffer);
  }
  fields = {};
  const char* p = line.data();
  const char* const end = p + line.size();

  // The open objects and arrays: bit 0 says array, the rest the object's scope.
  std::array<std::uint8_t, maxDepth> open;  // not cleared: each level is written when opened
  int depth = 0;
  Slot slot = Slot::none;
  char c = 0;
  p = skipSpace(p, end);

  // The grammar as three states joined by jumps: after a value, a key or an array element
  // comes next, and each token costs only the tests its place in the grammar needs.
value:
  if (p == end || depth == maxDepth) return false;
  c = *p;
  if (c == '"') {
    switch (slot) {
      case Slot::cwd: p = readString(p + 1, end, cwd_, fields.cwd.emplace()); break;
      case Slot::timestamp: p = readString(p + 1, end, timestamp_, fields.timestamp.emplace()); break;
      case Slot::requestId: p = readString(p + 1, end, requestId_, fields.requestId.emplace()); break;
      case Slot::model: p = readString(p + 1, end, model_, fields.model.emplace()); break;
      case Slot::messageId: p = readString(p + 1, end, messageId_, fields.messageId.emplace()); break;
      default: p = skipString(p + 1, end); break;
    }
  } else if (c == '{' || c == '[') {
    Scope scope = Scope::other;
    if (c == '{') {
      if (depth == 0)
        scope = Scope::root;
      else if (slot == Slot::message)
        scope = Scope::message;
      else if (slot == Slot::usage)
        scope = Scope::usage;
    }
    open[static_cast<std::size_t>(depth++)] =
        static_cast<std::uint8_t>((static_cast<unsigned>(scope) << 1) | (c == '[' ? 1U : 0U));
    slot = Slot::none;
    p = skipSpace(p + 1, end);
    if (p < end && *p == (c == '[' ? ']' : '}')) {
      ++p;
      --depth;
      goto afterValue;
    }
    if (c == '[') goto value;
    goto key;
  } else if (c == '-' || isDigit(c)) {
    if (slot == Slot::input)
      p = scanNumber(p, end, &fields.inputTokens);
    else if (slot == Slot::output)
      p = scanNumber(p, end, &fields.outputTokens);
    else
      p = scanNumber(p, end);
  } else {
    const std::string_view rest(p, static_cast<std::size_t>(end - p));
    if (rest.starts_with("true") || rest.starts_with("null"))
      p += 4;
    else if (rest.starts_with("false"))
      p += 5;
    else
      return false;
  }
  if (!p) return false;
  slot = Slot::none;

afterValue:
  p = skipSpace(p, end);
  if (depth == 0) return p == end;
  if (p == end) return false;
  if ((open[static_cast<std::size_t>(depth - 1)] & 1U) != 0) {
    if (*p == ',') {
      p = skipSpace(p + 1, end);
      goto value;
    }
    if (*p != ']') return false;
  } else {
    if (*p == ',') {
      p = skipSpace(p + 1, end);
      goto key;
    }
    if (*p != '}') return false;
  }
  ++p;
  --depth;
  goto afterValue;

key:
  if (p == end || *p != '"') return false;
  if (const auto scope = static_cast<Scope>(open[static_cast<std::size_t>(depth - 1)] >> 1); scope == Scope::other) {
    p = skipString(p + 1, end);
    if (!p) return false;
  } else {
    std::string_view name;
    p = readString(p + 1, end, key_, name);
    if (!p) return false;
    slot = slotFor(scope, name);
    // A later key of the same name wins, whatever its value: it starts from nothing.
    switch (slot) {
      case Slot::cwd: fields.cwd.reset(); break;
      case Slot::timestamp: fields.timestamp.reset(); break;
      case Slot::requestId: fields.requestId.reset(); break;
      case Slot::message:
        fields.model.reset();
        fields.messageId.reset();
        fields.inputTokens = fields.outputTokens = 0;
        break;
      case Slot::model: fields.model.reset(); break;
      case Slot::messageId: fields.messageId.reset(); break;
      case Slot::usage: fields.inputTokens = fields.outputTokens = 0; break;
      case Slot::input: fields.inputTokens = 0; break;
      case Slot::output: fields.outputTokens = 0; break;
      case Slot::none: break;
    }
  }
  p = skipSpace(p, end);
  if (p == end || *p != ':') return false;
  p = skipSpace(p + 1, end);
  goto value;
}

}  // namespace lumivane
