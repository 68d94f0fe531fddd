/*
 * Pins down how a smart is read and written as JSON, how two smarts compare, and how its plain
 * numbers turn into kinds. The decode table runs text through the decoder and back out, so it
 * shows both what is accepted and what survives. The derived kinds are worked out from type and
 * subType on each call. The kind of a held record depends instead on which in-memory record is
 * set, and those records stay out of the JSON.
 */
#include "dizodi/records/smart/smart.h"

#include <gtest/gtest.h>

#include "dizodi/core/json.h"

namespace {

using dizodi::json::DecodeError;
using dizodi::json::tryDecodeText;

TEST(Smart, DecodeEncodeTable) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: fails
  };
  // Null counts as absent, and keys spelled otherwise, such as locID, are skipped without an
  // error. The cmds, triggers and lstSchedule lists are skipped too. Output follows one fixed key
  // order whatever the input order, while a wrong value type or a root that is not an object fails
  // the whole decode.
  const Case cases[] = {
      {R"({"uuid":"s"})", R"({"uuid":"s"})"},
      {R"({})", R"({})"},
      {R"({"smid":null,"locID":"L","userID":"u","cmds":[{"uuid":"c"}],"triggers":[],"lstSchedule":[]})", R"({})"},
      {R"({"uuid":"s","updatedAt":"u","createdAt":"c","userId":"us","type":2,"subType":64,"locId":"L","label":"x",)"
       R"("fav":true,"smid":12})",
       R"({"smid":12,"fav":true,"label":"x","locId":"L","subType":64,"type":2,"userId":"us","createdAt":"c",)"
       R"("updatedAt":"u","uuid":"s"})"},
      {R"({"smid":"7"})", nullptr},
      {R"({"fav":1})", nullptr},
      {R"([])", nullptr},
      {R"("s")", nullptr},
  };
  for (const auto& c : cases) {
    auto s = tryDecodeText<KVXSmart>(c.in);
    ASSERT_EQ(s.has_value(), c.out != nullptr) << c.in;
    if (s) {
      EXPECT_EQ(s->toJson().dump(), c.out) << c.in;
      // The lists and held records must stay unset even for the row whose input carries cmds,
      // triggers and lstSchedule.
      EXPECT_FALSE(s->cmds || s->triggers || s->lstSchedule || s->t_schedule || s->t_scenario || s->t_automation);
    }
  }
}

TEST(Smart, EqualByUuid) {
  KVXSmart a{.label = "a", .uuid = "s"};
  KVXSmart b{.label = "b", .uuid = "s"};
  EXPECT_EQ(a, b);
  // Equal smarts must hash alike, or hash containers would keep both; the hash therefore may not
  // take in the label.
  EXPECT_EQ(std::hash<KVXSmart>{}(a), std::hash<KVXSmart>{}(b));
  // Two smarts without a uuid are equal, even with different labels.
  EXPECT_EQ(KVXSmart{.label = "a"}, KVXSmart{.label = "b"});
  EXPECT_NE(a, KVXSmart{});
}

TEST(Smart, DerivedKinds) {
  struct Case {
    std::optional<std::int64_t> type, subType;
    std::optional<KVXSmartType> smartType;
    std::optional<KVXSmartSubType> subKind;
  };
  using Sub = KVXSmartSubType;
  // The type decides how subType is read: 64 under type 2 is an automation kind, 4 under type 0 a
  // scene. A schedule or other smart has no sub kind, and an unknown type such as 3 gives neither
  // kind.
  const Case cases[] = {
      {0, 9, KVXSmartType::scenario, Sub::scene{KVXSmartSceneType::DEFAULT}},
      {0, 255, KVXSmartType::scenario, Sub::scene{KVXSmartSceneType::GROUP}},
      {0, 4, KVXSmartType::scenario, Sub::scene{KVXSmartSceneType::MOVIE}},
      {0, std::nullopt, KVXSmartType::scenario, std::nullopt},
      {2, 64, KVXSmartType::automation, Sub::automation{KVXSmartAutomationType::TYPE_STAIR_SWITCH}},
      {2, 5, KVXSmartType::automation, std::nullopt},
      {1, 0, KVXSmartType::schedule, std::nullopt},
      {90, 0, KVXSmartType::other, std::nullopt},
      {3, 0, std::nullopt, std::nullopt},
      {std::nullopt, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    KVXSmart s{.subType = c.subType, .type = c.type};
    EXPECT_EQ(s.smartType(), c.smartType) << c.type.value_or(-1);
    EXPECT_EQ(s.smartSubType(), c.subKind) << c.type.value_or(-1) << "/" << c.subType.value_or(-1);
  }
  // A scene and an automation kind give their own numbers back, while defaultType gives -1.
  EXPECT_EQ(Sub(Sub::scene{KVXSmartSceneType::PARTY}).rawValue(), 5);
  EXPECT_EQ(Sub(Sub::automation{KVXSmartAutomationType::TYPE_SMART_AC}).rawValue(), 128);
  EXPECT_EQ(Sub(Sub::defaultType{}).rawValue(), -1);
  EXPECT_FALSE(dizodi::fromRawValue<KVXSmartType>(3));
  EXPECT_FALSE(dizodi::fromRawValue<KVXSmartSceneType>(7));
  ASSERT_EQ(dizodi::allCases<KVXSmartType>().size(), 4u);
  EXPECT_EQ(dizodi::allCases<KVXSmartType>()[3].value, KVXSmartType::other);
}

// The records are added one after another and none is cleared, so each check also shows
// precedence: a schedule wins over a scenario, and a scenario over an automation.
TEST(Smart, HeldRecordKind) {
  KVXSmart s;
  EXPECT_FALSE(s.t_smartType());
  s.t_automation = KVXAutomation{};
  EXPECT_EQ(s.t_smartType(), KVXSmartType::automation);
  s.t_scenario = KVXScenario{};
  EXPECT_EQ(s.t_smartType(), KVXSmartType::scenario);
  s.t_schedule = KVXSchedule{};
  EXPECT_EQ(s.t_smartType(), KVXSmartType::schedule);
  // Held records never reach the JSON.
  s.uuid = "x";
  EXPECT_EQ(s.toJson().dump(), R"({"uuid":"x"})");
}

}  // namespace
