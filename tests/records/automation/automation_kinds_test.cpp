/*
 * Checks enumerations whose raw numbers have gaps: looking a case up by number, listing the cases
 * in order, and reading and writing one as JSON.
 */
#include "dizodi/records/automation/automation_kinds.h"

#include <gtest/gtest.h>

#include "dizodi/core/json.h"

namespace {

TEST(AutomationKinds, EventStateLookup) {
  // Several of these sit right beside known numbers: 54 and 56 around 55, 256 just below 257. A
  // check against the lowest and highest number would therefore let unknown ones through.
  for (std::int64_t raw : {0, 4, 8, 24, 28, 31, 54, 56, 256, 262, -1}) {
    EXPECT_FALSE(dizodi::fromRawValue<KVXEventStateType>(raw)) << raw;
  }
  EXPECT_EQ(dizodi::fromRawValue<KVXEventStateType>(30), KVXEventStateType::NoMotionFromMotion);
  EXPECT_EQ(dizodi::fromRawValue<KVXEventStateType>(55), KVXEventStateType::SmokeEvent);
  EXPECT_EQ(dizodi::fromRawValue<KVXEventStateType>(257), KVXEventStateType::AcControl);
  EXPECT_EQ(dizodi::allCases<KVXEventStateType>().size(), 29u);
}

TEST(AutomationKinds, EventStateJsonIsTheBareNumber) {
  using dizodi::json::Json;
  EXPECT_EQ(dizodi::json::tryDecode<KVXEventStateType>(Json(261)), KVXEventStateType::ActGenericNumber);
  EXPECT_EQ(dizodi::json::tryDecode<KVXEventStateType>(Json(13)), KVXEventStateType::SinglePress);
  // A number without a case fails, and so does a quoted one, although the bare 7 stands for
  // DoorClose.
  EXPECT_FALSE(dizodi::json::tryDecode<KVXEventStateType>(Json(8)));
  EXPECT_FALSE(dizodi::json::tryDecode<KVXEventStateType>(Json("7")));
  EXPECT_EQ(dizodi::json::encode(KVXEventStateType::DoorClose).dump(), "7");
}

TEST(AutomationKinds, SmartAutomationAndOwnerKinds) {
  EXPECT_FALSE(dizodi::fromRawValue<KVXSmartAutomationType>(2));
  EXPECT_FALSE(dizodi::fromRawValue<KVXSmartAutomationType>(71));
  EXPECT_EQ(dizodi::fromRawValue<KVXSmartAutomationType>(128), KVXSmartAutomationType::TYPE_SMART_AC);
  const auto& all = dizodi::allCases<KVXSmartAutomationType>();
  // Stops the test on a wrong count, since index 9 is read below. The positions are pinned too, so
  // a case added in the middle shifts them.
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[0].value, KVXSmartAutomationType::TYPE_MIX_OR);
  EXPECT_EQ(all[2].value, KVXSmartAutomationType::TYPE_STAIR_SWITCH);
  EXPECT_EQ(all[9].value, KVXSmartAutomationType::TYPE_SMART_AC);

  for (std::int64_t raw : {0, 7, 10, 12}) EXPECT_FALSE(dizodi::fromRawValue<KVXOwnerType>(raw)) << raw;
  EXPECT_EQ(dizodi::fromRawValue<KVXOwnerType>(11), KVXOwnerType::smart);
  EXPECT_EQ(dizodi::fromRawValue<KVXOwnerType>(6), KVXOwnerType::automation);
  EXPECT_EQ(dizodi::rawValue(KVXOwnerType::location), 3);
}

}  // namespace
