// The pure parts of turning an automation into a smart: the smart automation
// kind of its event and the value of each command.
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <vector>

#include "dizodi/records/automation/automation.h"
#include "dizodi/records/automation/cmd.h"
#include "dizodi/records/smart/smart_cmd.h"

namespace dizodi::smart {
// These two declarations must match the definitions exactly. A different parameter type would name
// another overload, and the test would no longer link.
std::optional<KVXSmartAutomationType> conversionType(const KVXAutomation& automation);
std::optional<KVXSmartCmdValue> conversionValue(const KVXCmd& cmd);
}  // namespace dizodi::smart

namespace {

using SmartType = KVXSmartAutomationType;
using Ints = std::vector<std::int64_t>;

// An absent or unknown event gives no kind. Event 5 looks at val2 only when val1 is absent: with
// val1 17 and val2 18 the result is TYPE_MIX_OR, so the 18 is not used as a fallback.
TEST(SmartConversion, KindOfEachEvent) {
  struct Case {
    std::optional<std::int64_t> event, val1, val2;
    std::optional<SmartType> expected;
  };
  const std::vector<Case> cases{
      {std::nullopt, {}, {}, std::nullopt},
      {99, {}, {}, std::nullopt},
      {1, {}, {}, SmartType::TYPE_MIX_OR},
      {2, {}, {}, SmartType::TYPE_STAIR_SWITCH},
      {100, {}, {}, SmartType::TYPE_NOTIFICATION},
      {101, {}, {}, SmartType::TYPE_SELF_REVERSE},
      {102, {}, {}, SmartType::TYPE_MIX_OR},
      // MotionEvent by val1, else val2.
      {5, {}, {}, SmartType::TYPE_MIX_OR},
      {5, std::nullopt, 18, SmartType::TYPE_NOMOTION_DETECTED},
      {5, 30, 18, SmartType::TYPE_NOMOTION_DETECTED_SIMULATE},
      {5, 17, 18, SmartType::TYPE_MIX_OR},
  };
  for (const auto& c : cases) {
    KVXAutomation a;
    a.event = c.event;
    a.val1 = c.val1;
    a.val2 = c.val2;
    EXPECT_EQ(dizodi::smart::conversionType(a), c.expected) << c.event.value_or(-1);
  }
}

TEST(SmartConversion, CommandValues) {
  // Builds a command whose value holds just the given kind, so each case shows that kind's words
  // and nothing else.
  auto cmd = [](KVXSmartCmdType kind, std::optional<std::int64_t> delay = std::nullopt) {
    KVXCmd c;
    c.delay = delay;
    c.value = KVXScenarioCmdValue{};
    c.value->setCmdType(kind);
    return c;
  };
  using K = KVXSmartCmdType;
  struct Case {
    KVXCmd cmd;
    std::optional<Ints> words;
  };
  const double huge = 1e300;
  // Absent optional parts are written as 0, which keeps the word count: brightnessKelvin 50 gives
  // 30, 50, 0. Fractions are cut toward zero, so 1.9 becomes 1 and -2.5 becomes -2. A colour part
  // of 1e300 or NaN has no integer form and refuses the whole value.
  const std::vector<Case> cases{
      {cmd(K::brightnessKelvin{50, std::nullopt}, 7), Ints{30, 50, 0}},
      {cmd(K::changeBrightness{true}), Ints{320}},
      {cmd(K::onOff{true}), Ints{1, 1}},
      {cmd(K::color{1.9, -2.5, std::nullopt}), Ints{31, 1, -2, 0}},
      {cmd(K::color{huge, 1, 1}), std::nullopt},
      {cmd(K::color{std::numeric_limits<double>::quiet_NaN(), 1, 1}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = dizodi::smart::conversionValue(c.cmd);
    if (!c.words) {
      EXPECT_FALSE(value);
      continue;
    }
    // Must stop the test here, because the lines below dereference the optional.
    ASSERT_TRUE(value);
    EXPECT_EQ(value->cmd, c.words);
    EXPECT_EQ(value->reversing, 0);
    EXPECT_EQ(value->delay, c.cmd.delay);
  }
  // A value whose command type was not set cannot be converted.
  KVXCmd noType;
  noType.value = KVXScenarioCmdValue{};
  EXPECT_FALSE(dizodi::smart::conversionValue(noType));
}

}  // namespace
