#include "dizodi/core/internal/json_simple_text.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/core/json.h"

namespace {

using dizodi::json::Json;

// Writes down every event, one line each.
struct EventRecorder {
  std::vector<std::string> events;

  bool null() { return add("null"); }
  bool boolean(bool v) { return add(v ? "true" : "false"); }
  bool number_integer(Json::number_integer_t v) { return add("integer " + std::to_string(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return add("unsigned " + std::to_string(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return add("float " + std::to_string(v)); }
  bool string(std::string& v) { return add("string " + v); }
  bool binary(Json::binary_t&) { return add("binary"); }
  bool start_object(std::size_t n) { return add("{ " + std::to_string(n)); }
  bool end_object() { return add("}"); }
  bool start_array(std::size_t n) { return add("[ " + std::to_string(n)); }
  bool end_array() { return add("]"); }
  bool key(std::string& v) { return add("key " + v); }
  template <class E>
  bool parse_error(std::size_t at, const std::string&, const E&) {
    return add("error at " + std::to_string(at));
  }

  bool add(std::string e) {
    events.push_back(std::move(e));
    return true;
  }
};

std::vector<std::string> libraryEvents(const std::string& text) {
  EventRecorder r;
  Json::sax_parse(text.begin(), text.end(), &r);
  return r.events;
}

// Simple texts give exactly the events the JSON library gives.
TEST(JsonSimpleText, GivesTheLibrarysEvents) {
  const std::string texts[] = {
      R"({"apiEndpoints":[{"url":"https://partner.example.com/"}],"partnerId":"p-1"})",
      " \t\r\n{ \"a\" : 1 , \"b\":[ ] ,\"c\":{ } } \n",
      R"([0,-0,7,-7,999999999999999999,-999999999999999999,true,false,null,"",""])",
      R"({"a":{"b":{"c":[[[]]]}},"a":2})",
      "\"top\"",
      "42",
      "-3",
      "null",
      std::string("\"\x7f~ !#[]\""),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EventRecorder simple;
    ASSERT_TRUE(dizodi::json::detail::saxSimpleText(text, simple));
    EXPECT_EQ(simple.events, libraryEvents(text));
  }
}

// Anything else is left whole to the library: no event goes out.
TEST(JsonSimpleText, LeavesEverythingElseToTheLibrary) {
  std::string deep(dizodi::json::detail::kSimpleTextDepth, '[');
  deep += std::string(dizodi::json::detail::kSimpleTextDepth, ']');
  std::string deeper = "[" + deep + "]";
  // A list of `ones` elements: as many tokens and two more.
  const auto list = [](std::size_t ones) {
    std::string text = "[1";
    for (std::size_t i = 1; i < ones; ++i) text += ",1";
    return text + "]";
  };
  const std::string fewer = list(dizodi::json::detail::kSimpleTextTokens - 2);
  const std::string many = list(dizodi::json::detail::kSimpleTextTokens - 1);
  const std::string refused[] = {
      "",
      "   ",
      R"({"a":"\n"})",
      "{\"a\":\"\xc3\xa9\"}",
      "{\"a\":\"\x1f\"}",
      std::string("{\"a\":\"\0\"}", 8),
      R"([1.5])",
      R"([1e3])",
      R"([1E3])",
      R"([01])",
      R"([-])",
      R"([-a])",
      R"([1000000000000000000])",
      R"([-1000000000000000000])",
      R"([1,])",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({1:1})",
      R"({"a":1])",
      R"([1})",
      R"([1 2])",
      R"({"a":1}})",
      R"({"a":1} x)",
      R"([tru])",
      R"([truex])",
      R"([nul])",
      R"("open)",
      "\xef\xbb\xbf{}",
      "[",
      "]",
      deeper,
      many,
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EventRecorder simple;
    EXPECT_FALSE(dizodi::json::detail::saxSimpleText(text, simple));
    EXPECT_TRUE(simple.events.empty());
  }
  // One step inside each limit is read.
  for (const auto& text : {deep, fewer}) {
    EventRecorder simple;
    EXPECT_TRUE(dizodi::json::detail::saxSimpleText(text, simple)) << text;
    EXPECT_EQ(simple.events, libraryEvents(text));
  }
}

// Strings are read many bytes at a time: a byte no string may hold as it
// stands stops the quick reader wherever it falls among them, and a string of
// plain bytes of any length reads whole.
TEST(JsonSimpleText, EveryByteOfAStringIsChecked) {
  const std::string plain = " !#~\x7f/Az09";  // plain bytes, either end of the range among them
  const char stops[] = {'\x00', '\x01', '\x1f', '\\', '\x80', '\xc3', '\xff'};
  for (std::size_t length = 0; length <= 40; ++length) {
    std::string chars;
    for (std::size_t i = 0; i < length; ++i) chars += plain[i % plain.size()];
    for (const std::string& text : {"\"" + chars + "\"", "[\"" + chars + "\",1]", "{\"" + chars + "\":1}"}) {
      SCOPED_TRACE(text);
      EventRecorder simple;
      ASSERT_TRUE(dizodi::json::detail::saxSimpleText(text, simple));
      EXPECT_EQ(simple.events, libraryEvents(text));
    }
    for (std::size_t at = 0; at < length; ++at) {
      for (const char stop : stops) {
        std::string bad = chars;
        bad[at] = stop;
        const std::string text = "[\"" + bad + "\",1]";
        EventRecorder simple;
        EXPECT_FALSE(dizodi::json::detail::saxSimpleText(text, simple)) << length << " " << at << " " << int(stop);
        EXPECT_TRUE(simple.events.empty());
      }
    }
  }
}

// What the quick reader passes on decodes as before: the decoder's errors and
// values are the library's.
TEST(JsonSimpleText, DecodesAsTheLibraryDoes) {
  EXPECT_EQ(dizodi::json::decodeText<Json>(R"({"a":[1,-2,"x",true,null]})"),
            Json::parse(R"({"a":[1,-2,"x",true,null]})"));
  std::optional<dizodi::json::DecodeError> error;
  EXPECT_FALSE(dizodi::json::tryDecodeText<Json>(R"({"a":1,})", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->path(), "byte 8");
}

}  // namespace
