/*
 * Fixes the raw values and case order of two enums, KVXSyncEvent and KVXEntityType, and the JSON
 * form of KVXSyncEntityRecord. The enum tests look values up by raw value and by position, so a
 * renamed, moved or added case shows up here. The record test decodes a text, encodes the result
 * and compares the two, then checks where a bad value is reported.
 */
#include "dizodi/cache/sync_event.h"

#include <gtest/gtest.h>
#include <string>

#include "dizodi/core/json.h"

namespace {

using dizodi::json::DecodeError;
using dizodi::json::tryDecodeText;

TEST(SyncEvent, CodesConvertExactly) {
  EXPECT_EQ(dizodi::fromRawValue<KVXSyncEvent>("EDC"), KVXSyncEvent::EDC);
  EXPECT_EQ(dizodi::caseIndex(KVXSyncEvent::EDC), 0u);
  EXPECT_EQ(dizodi::fromRawValue<KVXSyncEvent>("EIRD"), KVXSyncEvent::EIRD);
  // Index 41 in a table of 42 makes EIRD the last case, so a case added before or after it fails
  // here.
  EXPECT_EQ(dizodi::caseIndex(KVXSyncEvent::EIRD), 41u);
  EXPECT_EQ(dizodi::allCases<KVXSyncEvent>().size(), 42u);
  // Codes that name no list of the cache still convert.
  EXPECT_EQ(dizodi::fromRawValue<KVXSyncEvent>("EMNR"), KVXSyncEvent::EMNR);
  EXPECT_EQ(dizodi::fromRawValue<KVXSyncEvent>("ECLDU"), KVXSyncEvent::ECLDU);
  // The cache's list updates rely on these positions.
  EXPECT_EQ(dizodi::caseIndex(KVXSyncEvent::ESC), 9u);
  EXPECT_EQ(dizodi::caseIndex(KVXSyncEvent::ESD), 11u);
  EXPECT_EQ(dizodi::caseIndex(KVXSyncEvent::ESCC), 15u);
  EXPECT_EQ(dizodi::caseIndex(KVXSyncEvent::EMGU), 20u);
  EXPECT_EQ(dizodi::caseIndex(KVXSyncEvent::ELIEC), 31u);
  // Matching is exact: lower case, a blank on either side or a mere prefix such as "E" gives
  // nullopt.
  for (const char* text : {"edc", " EDC", "EDC ", "EXYZ", "", "E"}) {
    EXPECT_FALSE(dizodi::fromRawValue<KVXSyncEvent>(text).has_value()) << '"' << text << '"';
  }
  // Every raw value is the case's own name.
  for (const auto& c : dizodi::allCases<KVXSyncEvent>()) EXPECT_EQ(c.raw, c.name);
}

TEST(SyncEvent, EntityTypeRawValues) {
  struct Case {
    std::int64_t raw;
    std::optional<KVXEntityType> expected;
  };
  const Case cases[] = {
      {0, KVXEntityType::UNKNOWN},   {8, KVXEntityType::IRDATA}, {9, std::nullopt},  {10, KVXEntityType::USEREXTRA},
      {14, KVXEntityType::COMMAND},  {15, std::nullopt},         {19, std::nullopt}, {20, KVXEntityType::LINKING},
      {255, KVXEntityType::PRODUCT}, {256, std::nullopt},        {-1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dizodi::fromRawValue<KVXEntityType>(c.raw), c.expected) << c.raw;
  const auto& all = dizodi::allCases<KVXEntityType>();
  // An assertion, since the next lines index the table. Position and raw value part at the gap:
  // USEREXTRA has raw value 10 but index 9, as 9 names no case.
  ASSERT_EQ(all.size(), 16u);
  EXPECT_EQ(all[9].value, KVXEntityType::USEREXTRA);
  EXPECT_EQ(all.back().value, KVXEntityType::PRODUCT);
}

TEST(SyncEvent, EntityRecordCoding) {
  auto only = tryDecodeText<KVXSyncEntityRecord>(R"({"uuid": "r1", "other": 3})");
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->entity || only->entityId || only->userId || only->createdAt || only->updatedAt);
  EXPECT_EQ(only->toJson().dump(), R"({"uuid":"r1"})");

  auto full = tryDecodeText<KVXSyncEntityRecord>(
      R"({"uuid":"u","updatedAt":"2024-01-02T03:04:05.000Z","createdAt":"c","userId":"us","entityId":"e","entity":11})");
  ASSERT_TRUE(full);
  // The input holds its keys in the reverse order, so the output order comes from the record and
  // not from the text.
  EXPECT_EQ(
      full->toJson().dump(),
      R"({"entity":11,"entityId":"e","userId":"us","createdAt":"c","updatedAt":"2024-01-02T03:04:05.000Z","uuid":"u"})");

  std::optional<DecodeError> err;
  // One bad element fails the whole list. The path counts from zero, and the quoted "11" is not
  // taken as a number.
  EXPECT_FALSE(tryDecodeText<std::vector<KVXSyncEntityRecord>>(R"([{"uuid":"a"},{"entity":"11"}])", &err));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->path(), "[1].entity");
  EXPECT_TRUE(tryDecodeText<KVXSyncEntityRecord>(R"({"entity": null})"));
}

}  // namespace
