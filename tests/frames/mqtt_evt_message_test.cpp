/*
 * Tests the JSON form of KVXMqttEvtMessage: decoding text into four optional fields, writing them
 * back, and the limits on the text. Decoding gives either a whole message or nothing; a missing
 * key leaves its field empty, while one value of the wrong type rejects the text.
 */
#include "dizodi/frames/mqtt_evt_message.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "dizodi/core/json.h"

namespace {

TEST(MqttEvtMessageTest, DecodesTheFourKeys) {
  const auto all = KVXMqttEvtMessage::decode(R"({"event":"EDC","id":"d1","fromid":"0a0b0c0d","type":3,"extra":[1]})");
  ASSERT_TRUE(all);
  // The outer parentheses are needed because the preprocessor would split the braces at their
  // commas into several macro arguments.
  EXPECT_EQ(*all, (KVXMqttEvtMessage{"EDC", "d1", "0a0b0c0d", 3}));

  const auto empty = KVXMqttEvtMessage::decode("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, KVXMqttEvtMessage{});
  // A null counts as a missing key, not as a wrong type.
  EXPECT_EQ(KVXMqttEvtMessage::decode(R"({"event":null,"id":"x"})"),
            (KVXMqttEvtMessage{std::nullopt, "x", std::nullopt, std::nullopt}));

  for (const char* bad : {R"({"type":"3"})", R"({"id":5})", R"({"event":true})", "[]", "\"EDC\"", "not json", "",
                          R"({"event":"EDC")", R"({"type":1.5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(KVXMqttEvtMessage::decode(bad), std::nullopt);
  }
}

TEST(MqttEvtMessageTest, EncodesPresentFieldsInOrder) {
  EXPECT_EQ((KVXMqttEvtMessage{"EDD", std::nullopt, std::nullopt, std::nullopt}).toJson().dump(), R"({"event":"EDD"})");
  EXPECT_EQ((KVXMqttEvtMessage{"EDU", "d", "f", 7}).toJson().dump(),
            R"({"event":"EDU","id":"d","fromid":"f","type":7})");
  EXPECT_EQ(KVXMqttEvtMessage{}.toJson().dump(), "{}");
}

TEST(MqttEvtMessageTest, RefusesOversizedDeepOrBrokenText) {
  // Exactly 16 KiB decodes; one byte more does not.
  const std::string head = R"({"event":"EDC","id":")";
  const std::string tail = R"("})";
  // Head and tail take 21 and 2 bytes, so 16361 letters fill the text up to 16384 bytes.
  std::string fits = head + std::string(16 * 1024 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(fits.size(), 16U * 1024U);
  EXPECT_TRUE(KVXMqttEvtMessage::decode(fits));
  std::string over = head + std::string(16 * 1024 + 1 - head.size() - tail.size(), 'a') + tail;
  EXPECT_EQ(KVXMqttEvtMessage::decode(over), std::nullopt);

  // 16 levels of nesting decode; 17 and 10,000 do not.
  auto nested = [](std::size_t levels) {
    std::string inner = "1";
    // The enclosing object is the first level, so the loop starts at 1: nested(16) is the object
    // with 15 arrays in it.
    for (std::size_t i = 1; i < levels; ++i) inner = "[" + inner + "]";
    return R"({"event":"EDC","x":)" + inner + "}";
  };
  EXPECT_TRUE(KVXMqttEvtMessage::decode(nested(16)));
  EXPECT_EQ(KVXMqttEvtMessage::decode(nested(17)), std::nullopt);
  EXPECT_EQ(KVXMqttEvtMessage::decode(std::string(10000, '[') + std::string(10000, ']')), std::nullopt);
  EXPECT_EQ(KVXMqttEvtMessage::decode(std::string(10000, '{')), std::nullopt);
  // Brackets inside strings are text, not nesting.
  EXPECT_EQ(KVXMqttEvtMessage::decode(R"({"event":"[[[[[[[[[[[[[[[[[[[[\"{{{{{{{{{{{{{{{{{{{"})")->event,
            "[[[[[[[[[[[[[[[[[[[[\"{{{{{{{{{{{{{{{{{{{");

  // Not UTF-8.
  EXPECT_EQ(KVXMqttEvtMessage::decode("{\"event\":\"\xC3\x28\"}"), std::nullopt);
  // The length 15 is given because the text holds a zero byte, at which a string built from the
  // bare literal would end. JSON does not allow that byte unescaped inside a string.
  EXPECT_EQ(KVXMqttEvtMessage::decode(std::string("{\"event\":\"a\0b\"}", 15)), std::nullopt);
}

}  // namespace
