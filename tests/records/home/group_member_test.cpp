/*
 * Checks that group members decode strictly and encode in one fixed key order, whatever the order
 * of the input. A table drives tryDecodeText and compares the dumped text, and a second test fills
 * the record through its constructor.
 */
#include "dizodi/records/home/group_member.h"

#include <gtest/gtest.h>

#include "dizodi/core/json.h"

namespace {

using dizodi::json::DecodeError;
using dizodi::json::tryDecodeText;

TEST(GroupMember, DecodeEncodeTable) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: the decode fails
  };
  // An empty elms list is kept, while null is dropped like an absent key. A key in other letter
  // case, such as deviceID, is ignored and does not fail. One wrong element, such as "2" or 1.5,
  // fails the whole record.
  const Case cases[] = {
      {R"({"groupId":"g","deviceId":"d"})", R"({"deviceId":"d","groupId":"g"})"},
      {R"({"elms":[],"uuid":"m"})", R"({"elms":[],"uuid":"m"})"},
      {R"({"elms":null,"userId":null})", R"({})"},
      {R"({"uuid":"m","updatedAt":"u","createdAt":"c","groupId":"g","deviceId":"d","userId":"us","elms":[1,2]})",
       R"({"elms":[1,2],"userId":"us","deviceId":"d","groupId":"g","createdAt":"c","updatedAt":"u","uuid":"m"})"},
      {R"({"deviceID":"d"})", R"({})"},
      {R"({"elms":[1,"2"]})", nullptr},
      {R"({"elms":[1.5]})", nullptr},
      {R"({"elms":1})", nullptr},
      {R"({"groupId":7})", nullptr},
      {R"("m")", nullptr},
  };
  for (const auto& c : cases) {
    auto m = tryDecodeText<KVXGroupMember>(c.in);
    ASSERT_EQ(m.has_value(), c.out != nullptr) << c.in;
    if (m) {
      EXPECT_EQ(m->toJson().dump(), c.out) << c.in;
    }
  }
}

TEST(GroupMember, InitialiserTakesElmsLast) {
  // elms is the last argument but the first key written, and the two empty arguments add no key.
  KVXGroupMember m("u", "d", "g", std::nullopt, std::nullopt, "id", std::vector<std::int64_t>{3});
  EXPECT_EQ(m.toJson().dump(), R"({"elms":[3],"userId":"u","deviceId":"d","groupId":"g","uuid":"id"})");
}

}  // namespace
