#include "dizodi/core/json.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using dizodi::json::DecodeError;
using dizodi::json::Json;
using dizodi::json::OrderedJson;

struct Sample {
  std::optional<std::int32_t> count;
  std::optional<std::string> name;
  std::optional<bool> on;
  std::optional<std::uint8_t> level;

  static Sample fromJson(const Json& j) {
    dizodi::json::requireObject(j);
    Sample s;
    s.count = dizodi::json::readIfPresent<std::int32_t>(j, "count");
    s.name = dizodi::json::readIfPresent<std::string>(j, "name");
    s.on = dizodi::json::readIfPresent<bool>(j, "on");
    s.level = dizodi::json::readIfPresent<std::uint8_t>(j, "level");
    return s;
  }
  OrderedJson toJson() const {
    OrderedJson o = OrderedJson::object();
    dizodi::json::writeIfPresent(o, "name", name);
    dizodi::json::writeIfPresent(o, "count", count);
    dizodi::json::writeIfPresent(o, "on", on);
    dizodi::json::writeIfPresent(o, "level", level);
    return o;
  }
};

struct Case {
  const char* text;
  bool decodes;
  const char* failingKey;  // when it does not decode
};

TEST(CheckedJson, ReadIfPresentTable) {
  const Case cases[] = {
      {R"({})", true, ""},
      {R"({"count": null, "name": null})", true, ""},
      {R"({"count": 5, "unknown": [1, 2]})", true, ""},
      {R"({"count": 5.0})", true, ""},
      {R"({"count": true})", false, "count"},
      {R"({"count": 1.5})", false, "count"},
      {R"({"count": "5"})", false, "count"},
      {R"({"count": 3000000000})", false, "count"},
      {R"({"count": -2147483648})", true, ""},
      {R"({"level": 256})", false, "level"},
      {R"({"level": -1})", false, "level"},
      {R"({"name": 5})", false, "name"},
      {R"({"name": ["x"]})", false, "name"},
      {R"({"on": 1})", false, "on"},
      {R"({"on": "true"})", false, "on"},
      {R"([])", false, ""},
  };
  for (const auto& c : cases) {
    std::optional<DecodeError> err;
    auto s = dizodi::json::tryDecodeText<Sample>(c.text, &err);
    EXPECT_EQ(s.has_value(), c.decodes) << c.text;
    if (!c.decodes) {
      ASSERT_TRUE(err.has_value()) << c.text;
      EXPECT_EQ(err->path(), c.failingKey) << c.text;
    }
  }
}

TEST(CheckedJson, AbsentAndNullGiveAbsentFields) {
  auto s = dizodi::json::tryDecodeText<Sample>(R"({"count": null})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->count);
  EXPECT_FALSE(s->name);
  auto t = dizodi::json::tryDecodeText<Sample>(R"({"count": 7, "on": false})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->count, 7);
  EXPECT_EQ(t->on, false);
}

TEST(CheckedJson, EncodeWritesPresentFieldsInDeclaredOrder) {
  Sample s;
  s.count = 3;
  s.on = true;
  s.name = "a";
  EXPECT_EQ(s.toJson().dump(), R"({"name":"a","count":3,"on":true})");
  EXPECT_EQ(Sample{}.toJson().dump(), "{}");
}

TEST(CheckedJson, NestedPathsNameListPositions) {
  std::optional<DecodeError> err;
  auto v = dizodi::json::tryDecodeText<std::vector<Sample>>(R"([{}, {"name": 1}])", &err);
  EXPECT_FALSE(v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->path(), "[1].name");
  EXPECT_EQ(std::string(err->what()).find('1', 0), 1u);  // "[1].name: expected text"
}

TEST(CheckedJson, RequiredAndLenientReads) {
  auto j = Json::parse(R"({"a": "x", "b": 2, "n": null})");
  EXPECT_EQ(dizodi::json::readRequired<std::string>(j, "a"), "x");
  EXPECT_THROW(dizodi::json::readRequired<std::string>(j, "n"), DecodeError);
  EXPECT_THROW(dizodi::json::readRequired<std::string>(j, "missing"), DecodeError);
  EXPECT_THROW(dizodi::json::readRequired<std::string>(j, "b"), DecodeError);

  dizodi::test::LogCapture logs;
  EXPECT_FALSE(dizodi::json::readLenient<std::string>(j, "b"));
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(dizodi::json::readLenient<std::string>(j, "b", "Record"));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("\"b\""), std::string::npos);
  EXPECT_EQ(logs.lines()[0].find('2'), std::string::npos) << "the value itself is never logged";
  EXPECT_EQ(dizodi::json::readLenient<std::int64_t>(j, "b", "Record"), 2);
}

TEST(CheckedJson, SyntaxErrorIsADecodeError) {
  std::optional<DecodeError> err;
  EXPECT_FALSE(dizodi::json::tryDecodeText<Sample>("{\"count\": ", &err));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->reason(), "not valid JSON");
}

// Whatever the JSON library refuses is a decode failure at every entry
// point, never an exception of its own.
TEST(CheckedJson, LibraryFailuresAreDecodeErrors) {
  const char* texts[] = {
      R"({"count": 1e400})",  // beyond a double
      R"({"count": -1e400})",
      "[1e999]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::optional<DecodeError> err;
    EXPECT_FALSE(dizodi::json::tryDecodeText<Sample>(text, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->reason(), "not valid JSON");
    EXPECT_EQ(std::string(err->what()).find("1e"), std::string::npos) << "the text itself is never quoted";
    EXPECT_THROW(dizodi::json::parse(text), DecodeError);
  }
  // A decoder that asks the library for something it refuses.
  struct Picky {
    static Picky fromJson(const Json& j) {
      (void)j.at("missing");  // throws the library's own out_of_range
      return {};
    }
    OrderedJson toJson() const { return nullptr; }
  };
  std::optional<DecodeError> err;
  EXPECT_FALSE(dizodi::json::tryDecode<Picky>(Json::object(), &err));
  ASSERT_TRUE(err);
  EXPECT_FALSE(dizodi::json::tryDecodeText<Picky>("{}"));
}

// Text that is not UTF-8 (from a camera's XML) is written with U+FFFD in
// place of the bad bytes, and writing the JSON out never throws.
TEST(CheckedJson, TextThatIsNotUtf8EncodesWithReplacements) {
  Sample s;
  s.name = std::string("caf\xE9 \xF0\x9F\x98\x80 \xC0\xAF end");  // Latin-1, an emoji, an overlong slash
  OrderedJson o = s.toJson();
  EXPECT_EQ(o["name"], "caf\uFFFD \U0001F600 \uFFFD\uFFFD end");
  std::string text;
  EXPECT_NO_THROW(text = o.dump());
  EXPECT_EQ(text, "{\"name\":\"caf\uFFFD \U0001F600 \uFFFD\uFFFD end\"}");

  Json raw = Json::object();
  raw["k"] = std::string("\xFF");
  EXPECT_EQ(dizodi::json::dumpText(raw), "{\"k\":\"\uFFFD\"}");
  EXPECT_EQ(dizodi::json::encode(raw).dump(), "{\"k\":\"\uFFFD\"}");
  EXPECT_EQ(dizodi::json::dumpText(OrderedJson(raw), 1), "{\n \"k\": \"\uFFFD\"\n}");
}

// A list answer is read element by element; what comes out (the records or
// the error, its path and reason) is what the tree decoder gives.
TEST(CheckedJson, ListsReadElementByElementAsTheTreeDecoderReadsThem) {
  using List = std::vector<Sample>;
  auto outcome = [](auto decodeIt) -> std::string {
    try {
      std::string out;
      for (const auto& s : decodeIt()) out += s.toJson().dump() + ";";
      return out;
    } catch (const DecodeError& e) {
      return "error " + e.path() + ": " + e.reason();
    }
  };
  const std::vector<std::string> texts = {
      "[]",
      " [ ] ",
      R"([{}, {"count": 2, "name": "x", "on": false}])",
      R"([{"name": "a", "extra": {"x": [1, {"y": []}], "z": null}}, {"level": 7}])",
      R"([{"name": "a", "name": "b"}])",       // the last of a repeated key
      R"([{}, {"name": 1}, {"count": "x"}])",  // the first bad element is reported
      R"([{"level": 300}])",                   // out of range for its field
      R"([null])",
      R"([1])",
      R"([[{}]])",
      R"([{}, "x"])",  // elements that are no records
      R"({"a": [1]})",
      "5",
      R"("text")",
      "null",  // no list at all
      "",
      "[",
      R"([{}, {"name": 1}, {)",
      R"({"a": )",  // syntax errors win over the rest
      "[{}] x",
      R"([{"name": "a\u00"}])",
      R"([{"count": 1e400}])",
      R"([{}, {"name": 1}, 1e999])",  // beyond a double
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto streamed = outcome([&] { return dizodi::json::decodeText<List>(text); });
    const auto tree = outcome([&] { return dizodi::json::decode<List>(dizodi::json::parse(text)); });
    EXPECT_EQ(streamed, tree);
  }
  EXPECT_EQ(outcome([] { return dizodi::json::decodeText<List>(R"([{}, {"name": 1}])"); }),
            "error [1].name: expected text");

  // A number too large for a double is a decode failure, not an exception of
  // the JSON library.
  std::optional<DecodeError> err;
  EXPECT_FALSE(dizodi::json::tryDecodeText<List>(R"([{"count": 1e400}])", &err));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->reason(), "not valid JSON");
}

}  // namespace
