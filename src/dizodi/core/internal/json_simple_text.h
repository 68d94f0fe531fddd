#pragma once
// A quick reader for the small, plain JSON text most answers are: objects,
// lists, printable ASCII strings without escapes, whole numbers of at most 18
// digits, true, false and null. It hands a SAX handler the same events, in the
// same order, as nlohmann's sax_parse does for that text, without the
// library's lexer (which copies every byte of a token into a string of its
// own, one at a time).
//
// The text is read through and checked whole before the first event goes
// out: for anything else (an escape, a byte outside printable ASCII, a
// fraction, a syntax error, a text past its limits) it returns false having
// sent nothing, and the caller parses the text with the library, which reads
// it, or reports the error, as it always did.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace dizodi::json::detail {

// Texts past these limits are left to the library.
inline constexpr std::size_t kSimpleTextTokens = 96;
inline constexpr std::size_t kSimpleTextDepth = 16;

struct SimpleToken {
  enum Kind : std::uint8_t { openObject, closeObject, openList, closeList, key, text, whole, negative, yes, no, null };
  Kind kind;
  std::uint32_t length;  // of a key's or text's characters
  union {
    const char* begin;   // a key's or text's characters
    std::uint64_t bits;  // a whole number's magnitude
  };
};

struct Empty {};

// Reads `text` into `tokens` (room for kSimpleTextTokens); the count of them,
// or 0 when the text is not simple or not valid.
std::size_t simpleTokens(std::string_view text, SimpleToken* tokens);

// Hands `sax` the events of `text` when simpleTokens reads it; false (and no
// event) otherwise. A handler with keyChars and textChars gets keys and texts
// as the characters in `text` (no string made for them); any other gets them
// as nlohmann's handlers do.
template <class Sax>
bool saxSimpleText(std::string_view text, Sax& sax) {
  constexpr bool kTakesChars = requires(std::string_view v) {
    sax.keyChars(v);
    sax.textChars(v);
  };
  SimpleToken tokens[kSimpleTextTokens];
  const std::size_t count = simpleTokens(text, tokens);
  if (count == 0) return false;
  [[maybe_unused]] std::conditional_t<kTakesChars, Empty, std::string> chars;
  for (std::size_t i = 0; i < count; ++i) {
    const SimpleToken& t = tokens[i];
    switch (t.kind) {
      case SimpleToken::openObject:
        sax.start_object(static_cast<std::size_t>(-1));
        break;
      case SimpleToken::closeObject:
        sax.end_object();
        break;
      case SimpleToken::openList:
        sax.start_array(static_cast<std::size_t>(-1));
        break;
      case SimpleToken::closeList:
        sax.end_array();
        break;
      case SimpleToken::key:
        if constexpr (kTakesChars) {
          sax.keyChars(std::string_view(t.begin, t.length));
        } else {
          chars.assign(t.begin, t.length);
          sax.key(chars);
        }
        break;
      case SimpleToken::text:
        if constexpr (kTakesChars) {
          sax.textChars(std::string_view(t.begin, t.length));
        } else {
          chars.assign(t.begin, t.length);
          sax.string(chars);
        }
        break;
      case SimpleToken::whole:
        sax.number_unsigned(t.bits);
        break;
      case SimpleToken::negative:
        sax.number_integer(-static_cast<std::int64_t>(t.bits));
        break;
      case SimpleToken::yes:
        sax.boolean(true);
        break;
      case SimpleToken::no:
        sax.boolean(false);
        break;
      case SimpleToken::null:
        sax.null();
        break;
    }
  }
  return true;
}

}  // namespace dizodi::json::detail
