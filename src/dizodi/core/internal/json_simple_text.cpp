#include "dizodi/core/internal/json_simple_text.h"

#include <array>
#include <cstring>

namespace dizodi::json::detail {
namespace {

// The bytes a string may hold as they stand: printable ASCII but the quote
// and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7f; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// A whole number of more digits may not fit 64 bits.
constexpr int kMostDigits = 18;

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// What may come next.
enum class Want : std::uint8_t { value, valueOrClose, key, keyOrClose, colon, commaOrClose, end };

}  // namespace

std::size_t simpleTokens(std::string_view text, SimpleToken* tokens) {
  bool objects[kSimpleTextDepth];  // of each list or object open: an object?
  std::size_t depth = 0;
  std::size_t n = 0;
  Want want = Want::value;
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    while (p != end && isSpace(*p)) ++p;
    if (p == end) return want == Want::end ? n : 0;
    const char c = *p;
    // After a value: a comma, the list's or object's end, or (at the top) nothing.
    if (want == Want::end) return 0;
    if (want == Want::colon) {
      if (c != ':') return 0;
      ++p;
      want = Want::value;
      continue;
    }
    if (want == Want::commaOrClose && c == ',') {
      ++p;
      want = objects[depth - 1] ? Want::key : Want::value;
      continue;
    }
    if (n == kSimpleTextTokens) return 0;
    SimpleToken& t = tokens[n];
    const bool closes =
        (c == '}' && depth > 0 && objects[depth - 1] && (want == Want::keyOrClose || want == Want::commaOrClose)) ||
        (c == ']' && depth > 0 && !objects[depth - 1] && (want == Want::valueOrClose || want == Want::commaOrClose));
    if (closes) {
      t.kind = c == '}' ? SimpleToken::closeObject : SimpleToken::closeList;
      --depth;
      ++p;
      ++n;
      want = depth == 0 ? Want::end : Want::commaOrClose;
      continue;
    }
    if (want == Want::commaOrClose) return 0;
    const bool isKey = want == Want::key || want == Want::keyOrClose;
    if (isKey && c != '"') return 0;
    if (c == '"') {
      const char* begin = ++p;
      while (p != end && kPlain[static_cast<unsigned char>(*p)]) ++p;
      if (p == end || *p != '"') return 0;
      t.kind = isKey ? SimpleToken::key : SimpleToken::text;
      t.begin = begin;
      t.length = static_cast<std::uint32_t>(p - begin);
      ++p;
      ++n;
      want = isKey ? Want::colon : depth == 0 ? Want::end : Want::commaOrClose;
      continue;
    }
    if (c == '{' || c == '[') {
      if (depth == kSimpleTextDepth) return 0;
      objects[depth++] = c == '{';
      t.kind = c == '{' ? SimpleToken::openObject : SimpleToken::openList;
      ++p;
      ++n;
      want = c == '{' ? Want::keyOrClose : Want::valueOrClose;
      continue;
    }
    if (c == '-' || isDigit(c)) {
      const bool negative = c == '-';
      if (negative) ++p;
      const char* digits = p;
      std::uint64_t bits = 0;
      while (p != end && isDigit(*p) && p - digits < kMostDigits) bits = bits * 10 + static_cast<unsigned>(*p++ - '0');
      if (p == digits || (*digits == '0' && p - digits > 1)) return 0;
      // A fraction, an exponent, a longer number: the library's.
      if (p != end && (isDigit(*p) || *p == '.' || *p == 'e' || *p == 'E')) return 0;
      t.kind = negative ? SimpleToken::negative : SimpleToken::whole;
      t.bits = bits;
    } else if (end - p >= 4 && std::memcmp(p, "true", 4) == 0) {
      t.kind = SimpleToken::yes;
      p += 4;
    } else if (end - p >= 5 && std::memcmp(p, "false", 5) == 0) {
      t.kind = SimpleToken::no;
      p += 5;
    } else if (end - p >= 4 && std::memcmp(p, "null", 4) == 0) {
      t.kind = SimpleToken::null;
      p += 4;
    } else {
      return 0;
    }
    ++n;
    want = depth == 0 ? Want::end : Want::commaOrClose;
  }
}

}  // namespace dizodi::json::detail
