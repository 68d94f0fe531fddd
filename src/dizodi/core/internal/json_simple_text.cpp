#include "dizodi/core/internal/json_simple_text.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

constexpr std::array<bool, 256> kSpace = [] {
  std::array<bool, 256> space{};
  for (const char c : {' ', '\n', '\r', '\t'}) space[static_cast<unsigned char>(c)] = true;
  return space;
}();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

[[gnu::always_inline]] inline const char* skipSpace(const char* p, const char* end) {
  while (p != end && kSpace[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The first byte from `p` on that a string may not hold as it stands, or
// `end`: sixteen bytes at a time while sixteen are left (where the
// processor compares them at once), then byte by byte.
[[gnu::always_inline]] inline const char* plainEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(' ');
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Below the space as signed bytes: the controls and every byte from 0x80 on.
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                       _mm_cmplt_epi8(bytes, space));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p != end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// What may come next: a value, a key, or (after a value) a comma, the end
// of the list or object, or at the top the end of the text.
enum class Want : std::uint8_t { value, key, afterValue };

}  // namespace

std::size_t simpleTokens(std::string_view text, SimpleToken* tokens) {
  bool objects[kSimpleTextDepth];  // of each list or object open: an object?
  std::size_t depth = 0;
  SimpleToken* t = tokens;
  SimpleToken* const full = tokens + kSimpleTextTokens;
  Want want = Want::value;
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    p = skipSpace(p, end);
    if (p == end) return want == Want::afterValue && depth == 0 ? static_cast<std::size_t>(t - tokens) : 0;
    const char c = *p;
    if (want == Want::afterValue) {
      if (depth == 0) return 0;
      const bool object = objects[depth - 1];
      if (c == ',') {
        ++p;
        want = object ? Want::key : Want::value;
        continue;
      }
      if (c != (object ? '}' : ']') || t == full) return 0;
      t->kind = object ? SimpleToken::closeObject : SimpleToken::closeList;
      ++t;
      ++p;
      --depth;
      continue;
    }
    if (t == full) return 0;
    if (c == '"') {
      const char* begin = ++p;
      p = plainEnd(p, end);
      if (p == end || *p != '"') return 0;
      t->begin = begin;
      t->length = static_cast<std::uint32_t>(p - begin);
      ++p;
      if (want == Want::key) {
        t->kind = SimpleToken::key;
        ++t;
        p = skipSpace(p, end);
        if (p == end || *p != ':') return 0;
        ++p;
        want = Want::value;
      } else {
        t->kind = SimpleToken::text;
        ++t;
        want = Want::afterValue;
      }
      continue;
    }
    if (want == Want::key) return 0;
    if (c == '{' || c == '[') {
      if (depth == kSimpleTextDepth) return 0;
      const bool object = c == '{';
      objects[depth++] = object;
      t->kind = object ? SimpleToken::openObject : SimpleToken::openList;
      ++t;
      // An empty one ends at once; else its first key or value comes.
      p = skipSpace(p + 1, end);
      if (p != end && *p == (object ? '}' : ']')) {
        if (t == full) return 0;
        t->kind = object ? SimpleToken::closeObject : SimpleToken::closeList;
        ++t;
        ++p;
        --depth;
        want = Want::afterValue;
      } else {
        want = object ? Want::key : Want::value;
      }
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
      t->kind = negative ? SimpleToken::negative : SimpleToken::whole;
      t->bits = bits;
    } else if (end - p >= 4 && std::memcmp(p, "true", 4) == 0) {
      t->kind = SimpleToken::yes;
      p += 4;
    } else if (end - p >= 5 && std::memcmp(p, "false", 5) == 0) {
      t->kind = SimpleToken::no;
      p += 5;
    } else if (end - p >= 4 && std::memcmp(p, "null", 4) == 0) {
      t->kind = SimpleToken::null;
      p += 4;
    } else {
      return 0;
    }
    ++t;
    want = Want::afterValue;
  }
}

}  // namespace dizodi::json::detail
