#include "dizodi/core/utf8.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using dizodi::detail::isValidUtf8;
using dizodi::detail::toValidUtf8;
using dizodi::detail::utf8Text;

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string repaired;  // what toValidUtf8 makes of it
};

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::vector<Utf8Case> utf8Cases() {
  return {
      // The edges of each sequence length, all well-formed.
      {"empty", "", true, ""},
      {"U+0000", std::string(1, '\0'), true, std::string(1, '\0')},
      {"U+007F", "\x7F", true, "\x7F"},
      {"U+0080", "\xC2\x80", true, "\xC2\x80"},
      {"U+07FF", "\xDF\xBF", true, "\xDF\xBF"},
      {"U+0800", "\xE0\xA0\x80", true, "\xE0\xA0\x80"},
      {"U+D7FF, last before the surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
      {"U+E000, first after the surrogates", "\xEE\x80\x80", true, "\xEE\x80\x80"},
      {"U+FFFF", "\xEF\xBF\xBF", true, "\xEF\xBF\xBF"},
      {"U+10000", "\xF0\x90\x80\x80", true, "\xF0\x90\x80\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"mixed text", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", true, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},

      // A continuation byte where a sequence should start, or a lead byte
      // that never starts one.
      {"lone continuation", "a\x80z", false, "a" + kReplacement + "z"},
      {"0xBF alone", "\xBF", false, kReplacement},
      {"0xFE", "\xFE", false, kReplacement},
      {"0xFF", "\xFF", false, kReplacement},
      {"five-byte lead 0xF8", "\xF8\x88\x80\x80\x80", false,
       kReplacement + kReplacement + kReplacement + kReplacement + kReplacement},

      // A lead byte followed by something other than a continuation.
      {"two-byte lead, ASCII next",
       "\xC3"
       "A",
       false, kReplacement + "A"},
      {"three-byte lead, bad second continuation",
       "\xE2\x82"
       "A",
       false, kReplacement + kReplacement + "A"},
      {"four-byte lead, new lead inside", "\xF0\x9F\xC3\xA9", false, kReplacement + kReplacement + "\xC3\xA9"},

      // Cut short at the end of the text.
      {"truncated two-byte", "a\xC3", false, "a" + kReplacement},
      {"truncated three-byte", "a\xE2\x82", false, "a" + kReplacement + kReplacement},
      {"truncated four-byte", "a\xF0\x9F\x98", false, "a" + kReplacement + kReplacement + kReplacement},

      // Overlong forms of values a shorter sequence holds.
      {"overlong NUL, two bytes", "\xC0\x80", false, kReplacement + kReplacement},
      {"overlong U+007F, two bytes", "\xC1\xBF", false, kReplacement + kReplacement},
      {"overlong U+07FF, three bytes", "\xE0\x9F\xBF", false, kReplacement + kReplacement + kReplacement},
      {"overlong U+FFFF, four bytes", "\xF0\x8F\xBF\xBF", false,
       kReplacement + kReplacement + kReplacement + kReplacement},

      // Surrogates, alone and as a pair written as two sequences.
      {"U+D800", "\xED\xA0\x80", false, kReplacement + kReplacement + kReplacement},
      {"U+DFFF", "\xED\xBF\xBF", false, kReplacement + kReplacement + kReplacement},
      {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", false,
       kReplacement + kReplacement + kReplacement + kReplacement + kReplacement + kReplacement},

      // Past U+10FFFF.
      {"U+110000", "\xF4\x90\x80\x80", false, kReplacement + kReplacement + kReplacement + kReplacement},
      {"0xF5 lead", "\xF5\x80\x80\x80", false, kReplacement + kReplacement + kReplacement + kReplacement},
  };
}

TEST(Utf8, EachClassOfIllFormedInputIsRefusedAndRepairedBytewise) {
  for (const auto& c : utf8Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
    EXPECT_EQ(toValidUtf8(c.bytes), c.repaired);
    // The repair always yields text the check takes.
    EXPECT_TRUE(isValidUtf8(toValidUtf8(c.bytes)));

    const std::vector<std::uint8_t> raw(c.bytes.begin(), c.bytes.end());
    const auto text = utf8Text(raw);
    ASSERT_EQ(text.has_value(), c.valid);
    if (text) {
      EXPECT_EQ(*text, c.bytes);
    }
  }
}

TEST(Utf8, AnIllFormedByteAnywhereRefusesTheWholeText) {
  // The bad byte at the start, in the middle and as the very last byte of a
  // long valid text: the check reads to the end.
  const std::string valid(1000, 'x');
  for (std::size_t at : {std::size_t{0}, std::size_t{500}, std::size_t{999}}) {
    std::string text = valid;
    text[at] = '\x80';
    EXPECT_FALSE(isValidUtf8(text)) << at;
  }
  EXPECT_TRUE(isValidUtf8(valid));
}

}  // namespace
