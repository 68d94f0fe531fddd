/*
 * Covers a home's groups: decoding and encoding, the kind derived from the type number, the
 * in-memory lists, and identity by uuid. Decoded groups are shared pointers, and the device and
 * member lists never come from or go into the JSON; they are set or edited on the object.
 */
#include "dizodi/records/home/group.h"

#include <gtest/gtest.h>

#include "dizodi/core/json.h"

namespace {

using dizodi::json::DecodeError;
using dizodi::json::tryDecodeText;

// Unwraps the optional around the pointer, so a failed decode gives null and callers need only one
// check.
std::shared_ptr<KVXGroup> decodeGroup(const char* text, std::optional<DecodeError>* err = nullptr) {
  auto g = tryDecodeText<std::shared_ptr<KVXGroup>>(text, err);
  return g ? *g : nullptr;
}

TEST(Group, DecodeEncodeAndKind) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: fails
    std::optional<KVXGroupType> kind;
  };
  // An unknown number such as 5 decodes and is written back, but has no kind. Strings are not
  // converted to numbers, and 1e30 fails because it does not fit a 64-bit integer.
  const Case cases[] = {
      {R"({"type":100})", R"({"type":100})", KVXGroupType::VirtualGroup},
      {R"({"type":0})", R"({"type":0})", KVXGroupType::Room},
      {R"({"type":5})", R"({"type":5})", std::nullopt},
      {R"({})", R"({})", std::nullopt},
      {R"({"elementId":null,"locationID":"L"})", R"({})", std::nullopt},
      {R"({"uuid":"g","updatedAt":"u","createdAt":"c","elementId":49153,"userId":"us","locationId":"L",)"
       R"("label":"Kitchen","type":0,"desc":"d"})",
       R"({"desc":"d","type":0,"label":"Kitchen","locationId":"L","userId":"us","elementId":49153,"createdAt":"c",)"
       R"("updatedAt":"u","uuid":"g"})",
       KVXGroupType::Room},
      {R"({"elementId":"49153"})", nullptr, std::nullopt},
      {R"({"type":"0"})", nullptr, std::nullopt},
      {R"({"type":1e30})", nullptr, std::nullopt},
      {R"({"label":[]})", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto g = decodeGroup(c.in);
    ASSERT_EQ(g != nullptr, c.out != nullptr) << c.in;
    if (g) {
      EXPECT_EQ(g->toJson().dump(), c.out) << c.in;
      EXPECT_EQ(g->groupType(), c.kind) << c.in;
    }
  }
}

TEST(Group, InMemoryListsStartEmpty) {
  // The list keys in the text are ignored. Afterwards devices is an empty list while groupMembers
  // is unset, and callers must tell those two states apart.
  auto g = decodeGroup(R"({"uuid":"g","devices":[{"uuid":"d"}],"groupMembers":[{}]})");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->devices().empty());
  EXPECT_FALSE(g->groupMembers());
  EXPECT_EQ(g->toJson().dump(), R"({"uuid":"g"})");

  KVXDevice d;
  d.uuid = "d1";
  KVXGroup built(std::nullopt, 100, "Lights", "L", std::nullopt, 49154, std::nullopt, std::nullopt, "g2", {d});
  ASSERT_EQ(built.devices().size(), 1u);
  EXPECT_FALSE(built.groupMembers());
  EXPECT_EQ(built.groupType(), KVXGroupType::VirtualGroup);
  // Setting an empty list makes groupMembers present, which differs from the unset state above.
  built.setGroupMembers(std::vector<KVXGroupMember>{});
  EXPECT_TRUE(built.groupMembers() && built.groupMembers()->empty());
  built.editDevices([](dizodi::detail::ViewList<KVXDevice>& v) { v.assign(std::vector<KVXDevice>{}); });
  EXPECT_TRUE(built.devices().empty());
}

TEST(Group, EqualityAndHashByUuid) {
  auto a = decodeGroup(R"({"uuid":"g","label":"A","type":0})");
  auto b = decodeGroup(R"({"uuid":"g","label":"B","type":100})");
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(std::hash<KVXGroup>{}(*a), std::hash<KVXGroup>{}(*b));
  // Two groups without a uuid compare equal even if their labels differ, so records lacking one
  // cannot be told apart by ==.
  EXPECT_EQ(*decodeGroup("{}"), *decodeGroup(R"({"label":"x"})"));
  EXPECT_NE(*a, *decodeGroup("{}"));
  // A raw value that matches no enumerator gives no value instead of an out-of-range enum.
  EXPECT_FALSE(dizodi::fromRawValue<KVXGroupType>(1));
  EXPECT_EQ(dizodi::fromRawValue<KVXGroupType>(100), KVXGroupType::VirtualGroup);
}

}  // namespace
