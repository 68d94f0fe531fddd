/*
 * Checks how a device-setting response is read and tied to a known device.
 * KVXDeviceSettingResponse takes the eid, element and announced count from 0x42 blocks and appends
 * one setting for each 0x80 block in frame order. With the eid it then searches the lookup's cache
 * for a device in the selected location, so the location has to be selected before the response is
 * constructed.
 */
#include "dizodi/messages/device_setting_response.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/frames/state_values.h"

#include "support/test_frames.h"
#include "support/test_lookup.h"

namespace {

using dizodi::test::block;
using dizodi::test::CountingLookup;
using dizodi::test::deviceWithEid;
using dizodi::test::Frame;

constexpr std::uint8_t kSizeSetting = 0x42;
constexpr std::uint8_t kAttr = 0x80;

TEST(DeviceSettingResponseTest, ReadsTheDeviceAndEachSettingInOrder) {
  CountingLookup lookup;
  // The closing 0x40 block also holds two bytes, 00 08, but the eid stays 7 because only 0x42
  // blocks set it. The four 0x80 blocks run from a full touch setting down to a single byte.
  const auto frame =
      Frame{.head = "0D 0F 40",
            .blocks = {block(kSizeSetting, "00 07 00 01 00 02"), block(kAttr, "10 01 10 00 FF FF 00 1E"),
                       block(kAttr, "00 59"), block(kAttr, "10 00 00 01"), block(kAttr, "10"), block(0x40, "00 08")}}
          .bytes();
  const KVXDeviceSettingResponse r(frame, &lookup);
  EXPECT_EQ(r.deviceEID, 7);
  EXPECT_EQ(r.element, 1);
  EXPECT_EQ(r.settingCount, 2);  // announced, not compared with what follows
  ASSERT_EQ(r.settings.size(), 4U);

  EXPECT_EQ(r.settings[0].settingType, KVXDeviceSettingType::TouchAllow);
  auto touch = std::dynamic_pointer_cast<KVXDeviceTouchSetting>(r.settings[0].settingValue);
  ASSERT_NE(touch, nullptr);
  EXPECT_EQ(touch->isEnableTouch, true);
  // The last two data bytes, 00 1E, are the lock time 30.
  EXPECT_EQ(touch->lockTouchTime, 30);

  EXPECT_EQ(r.settings[1].settingType, KVXDeviceSettingType::SettingNoMotion);
  EXPECT_EQ(r.settings[1].settingValue, nullptr);
  // Two bytes are enough to name a type, so an unrecognised one is kept as Unknow with no value
  // instead of being dropped.
  EXPECT_EQ(r.settings[2].settingType, KVXDeviceSettingType::Unknow);
  EXPECT_EQ(r.settings[2].settingValue, nullptr);
  EXPECT_EQ(r.settings[3].settingType, std::nullopt);  // one data byte names no setting
  EXPECT_EQ(r.settings[3].settingValue, nullptr);
}

TEST(DeviceSettingResponseTest, DeviceBlockFields) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;  // BLOCK_EID_ELM_SIZE_SETTING data
    std::optional<std::int64_t> eid, element, count;
  };
  // Fields fill in pairs of bytes, so in the overwrite case the second block replaces eid 7 with 8
  // and leaves element 1 and count 2 from the first.
  const Case cases[] = {
      {"2 bytes: the eid only", {"00 07"}, 7, std::nullopt, std::nullopt},
      {"4 bytes: eid and element", {"00 07 00 03"}, 7, 3, std::nullopt},
      {"1 byte: ignored", {"07"}, std::nullopt, std::nullopt, std::nullopt},
      {"a later block overwrites what it reaches", {"00 07 00 01 00 02", "00 08"}, 8, 1, 2},
      {"none", {}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f{.head = "0D 0F 40"};
    for (const auto& data : c.blocks) f.blocks.push_back(block(kSizeSetting, data));
    CountingLookup lookup;
    const KVXDeviceSettingResponse r(f.bytes(), &lookup);
    EXPECT_EQ(r.deviceEID, c.eid);
    EXPECT_EQ(r.element, c.element);
    EXPECT_EQ(r.settingCount, c.count);
    EXPECT_TRUE(r.settings.empty());
  }
}

TEST(DeviceSettingResponseTest, FindsTheDeviceOnlyInTheSelectedLocation) {
  using dizodi::test::location;
  // Three devices share eid 7. The one in L2 stands first in the list, so it would win if the
  // location were ignored; within L1 the earlier of the two matches is taken, and the device
  // without eid is passed over.
  CountingLookup lookup({deviceWithEid("away", 7, "L2"), deviceWithEid("no-eid", std::nullopt, "L1"),
                         deviceWithEid("home-first", 7, "L1"), deviceWithEid("home-second", 7, "L1")});
  auto& cache = lookup.cache;
  auto l1 = location("L1");
  auto l2 = location("L2");
  auto l3 = location("L3");
  cache.setLocationList({l1, l2, l3});
  const auto frame = Frame{.head = "0D 0F 40", .blocks = {block(kSizeSetting, "00 07 00 01")}}.bytes();

  struct Case {
    std::shared_ptr<KVXLocation> selected;
    std::optional<std::string> uuid;
  };
  // L3 is a known location without devices, and the last case selects none; both leave the uuid
  // empty.
  const Case cases[] = {{l1, "home-first"}, {l2, "away"}, {l3, std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selected ? *c.selected->uuid : "none selected");
    cache.setSelectedLocation(c.selected);
    const KVXDeviceSettingResponse r(frame, &lookup);
    EXPECT_EQ(r.deviceEID, 7);  // the eid is read whatever the cache holds
    EXPECT_EQ(r.deviceUUID, c.uuid);
  }
}

}  // namespace
