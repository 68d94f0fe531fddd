// Device frames byte for byte: removal, settings and state queries, the group
// move read from the cache, setting and control commands, the sensor-log
// request, and the hub, dongle and pairing commands.
#include "dizodi/messages/device_messages.h"

#include <gtest/gtest.h>

#include "dizodi/frames/command_values.h"

#include "messages/frame_fixture.h"

namespace {

using namespace dizodi::test;

// Takes the device by value, so the caller's copy is untouched. Any element infos it had are
// replaced by the given ones, keyed by the element number as text.
KVXDevice withElements(KVXDevice d, std::map<std::string, std::vector<std::int64_t>> attrsByKey) {
  d.elementInfos.emplace();
  for (auto& [key, attrs] : attrsByKey) {
    KVXDeviceElementInfo info;
    info.attrs = attrs;
    (*d.elementInfos)[key] = info;
  }
  return d;
}

class DeviceFrames : public FrameTest {};

TEST_F(DeviceFrames, RemovalSettingsAndStateQueries) {
  const KVXDevice meshPlug = withKey(makeDevice("p", 5, kMeshPlugProduct), "00112233");
  const KVXDevice zigbeePlug = withKey(makeDevice("z", 5, kZigbeePlugProduct), "00112233");
  const KVXDevice badKey = withKey(makeDevice("p", 5, kMeshPlugProduct), "xyz");
  // Has neither eid nor product, which shows how each message copes when both are missing.
  const KVXDevice bare = makeDevice("b", std::nullopt);
  // Each expected frame is the five head bytes followed by the blocks, written as type, length and
  // data: 40 02 00 05 is eid 5, and 62 04 00 11 22 33 is the key. A missing eid drops the whole
  // block, while an unreadable key keeps its block with length 0.
  expectFrames({
      {"removal of a mesh plug carries its key",
       [&] { return builtHex([&] { return KVXSynDeviceRemoveMessage::make(meshPlug); }); },
       frameHex("0a 04 06 00 00", "40 02 00 05 62 04 00 11 22 33")},
      {"a Zigbee product's key stays out",
       [&] { return builtHex([&] { return KVXSynDeviceRemoveMessage::make(zigbeePlug); }); },
       frameHex("0a 04 06 00 00", "40 02 00 05")},
      {"a key that is not hex gives an empty key block",
       [&] { return builtHex([&] { return KVXSynDeviceRemoveMessage::make(badKey); }); },
       frameHex("0a 04 06 00 00", "40 02 00 05 62 00")},
      {"removal without eid or product",
       [&] { return builtHex([&] { return KVXSynDeviceRemoveMessage::make(bare); }); }, frameHex("0a 04 06 00 00")},
      {"settings query", [&] { return builtHex([&] { return KVXGetDeviceSettingMessage::make(meshPlug); }); },
       frameHex("0c 0f 40 00 00", "40 02 00 05")},
      {"settings query without eid", [&] { return builtHex([&] { return KVXGetDeviceSettingMessage::make(bare); }); },
       frameHex("0c 0f 40 00 00")},
      {"state query: 0 stands in for a missing eid",
       [&] {
         // Unlike removal, the state query keeps a block for each device in the list, so the
         // device without eid still takes its place between 7 and 9. The flag after the list
         // becomes the fourth head byte, 00 or 01.
         return builtHex([&] {
           return KVXGetDeviceStateMessage::make({makeDevice("a", 7), bare, makeDevice("c", 9)}, false);
         });
       },
       frameHex("0c 01 04 00 00", "40 02 00 07 40 02 00 00 40 02 00 09")},
      {"state and settings query of no device",
       [&] { return builtHex([&] { return KVXGetDeviceStateMessage::make({}, true); }); }, frameHex("0c 01 04 01 00")},
  });
}

TEST_F(DeviceFrames, GroupMoveNamesTheCurrentGroupFromTheCache) {
  cacheTheHome();
  // A copy of the cached device, so the variants below can change their group without touching the
  // cache.
  const KVXDevice plug = *cache.deviceWithUuid("0a0b");
  KVXDevice elsewhere = plug;
  elsewhere.groupID = "uncached";
  // Comparing two empty optionals yields true, so a plain match of groupID against uuid would pick
  // the group without uuid and put 40 09 in the head. The expected 00 00 rules that out.
  KVXDevice roomless = plug;
  roomless.groupID.reset();
  // A group the cloud sent without uuid is no device's current group.
  cache.setGroupList({makeGroup(std::nullopt, 0x4009), makeGroup("g1", 0x4001), makeGroup("g2", 0x4002)});
  const auto g2 = makeGroup("g2", 0x4002);
  const auto noAddress = makeGroup("g3", std::nullopt);
  // The last two head bytes hold the current group's address, 40 01 for g1, and 00 00 when none is
  // found. The 0x43 block pairs eid 00 05 with the target address 40 02; without a target address
  // that block is left out, but the key block stays.
  expectFrames({
      {"from g1 to g2", [&] { return builtHex([&] { return KVXBindDeviceGroupMessage::make(plug, *g2, cache); }); },
       frameHex("0a 04 0a 40 01", "43 04 00 05 40 02 62 04 00 11 22 33")},
      {"a target group without address: the current one stays in cmdData",
       [&] { return builtHex([&] { return KVXBindDeviceGroupMessage::make(plug, *noAddress, cache); }); },
       frameHex("0a 04 0a 40 01", "62 04 00 11 22 33")},
      {"a current group the cache does not hold",
       [&] { return builtHex([&] { return KVXBindDeviceGroupMessage::make(elsewhere, *g2, cache); }); },
       frameHex("0a 04 0a 00 00", "43 04 00 05 40 02 62 04 00 11 22 33")},
      {"a device without a current group",
       [&] { return builtHex([&] { return KVXBindDeviceGroupMessage::make(roomless, *g2, cache); }); },
       frameHex("0a 04 0a 00 00", "43 04 00 05 40 02 62 04 00 11 22 33")},
  });
}

TEST_F(DeviceFrames, SettingAndControlCommands) {
  auto on = KVXValueOnOff::make(1);  // 80 04 00 01 00 01
  // Builds the element-address form with the value fixed to on, so only the delay and category
  // bytes of the head differ between its cases.
  auto control = [&](std::int64_t delay, KVXProductCategoryType category) {
    return builtHex([&] {
      return KVXCommandControl::make(makeTarget(0x0105, {0x0105, 0x0106}, 1), on, delay, category);
    });
  };
  // The value block comes first, then the 0x44 block: eid 01 05, the word 00 01 and the elements
  // 01 05 and 01 06.
  const std::string controlBlocks = "80 04 00 01 00 01 44 08 01 05 00 01 01 05 01 06";
  // The trailing false picks the other form, which names the target by id and cinf instead of the
  // 0x44 block.
  auto byCode = [&](std::string id, std::string cinf, std::vector<std::int64_t> elements) {
    return builtHex([&] {
      auto t = makeTarget(0x0105, std::move(elements), 1);
      t.id = id;
      t.cinf = cinf;
      return KVXCommandControl::make(t, on, 0, KVXProductCategoryType::LIGHT, false);
    });
  };
  // In control frames the fourth head byte is the category and the fifth the delay. Below 1000 the
  // delay goes in unchanged, 200 as c8; from 1000 up it is divided by 1000 and the rest dropped,
  // so 2000 gives 02 and 255999 gives 255, the largest value one byte holds.
  expectFrames({
      {"setting: element block, then the value's block",
       [&] { return builtHex([&] {
               // A setting puts its element block before the value block, the reverse of a control
               // command.
               return KVXCommandSetting::make(makeTarget(0x1234, {1, 2}, 0), on);
             }); },
       frameHex("09 0f 40 00 00", "41 06 12 34 00 01 00 02 80 04 00 01 00 01")},
      {"control without delay", [&] { return control(0, KVXProductCategoryType::LIGHT); },
       frameHex("0a 01 00 02 00", controlBlocks)},
      {"a delay below 1000 as it is", [&] { return control(200, KVXProductCategoryType::LIGHT); },
       frameHex("0a 01 00 02 c8", controlBlocks)},
      {"a delay from 1000 up in seconds", [&] { return control(2000, KVXProductCategoryType::LIGHT); },
       frameHex("0a 01 00 02 02", controlBlocks)},
      {"the longest delay", [&] { return control(255999, KVXProductCategoryType::LIGHT); },
       frameHex("0a 01 00 02 ff", controlBlocks)},
      {"the whole home", [&] { return control(0, KVXProductCategoryType::ALL); },
       frameHex("0a 01 00 00 00", controlBlocks)},
      {"a category above 127", [&] { return control(0, KVXProductCategoryType::COFFEE_MACHINE); },
       frameHex("0a 01 00 f1 00", controlBlocks)},
      {"by id and target code: id, cinf and elements blocks",
       [&] {
         // The id and cinf texts are read as hex pairs in either letter case, so 0A0b becomes 0a
         // 0b. Each element takes two bytes, 10 as 00 0a and 0x0102 as 01 02.
         return byCode("0A0b", "0002C000", {10, 0x0102});
       },
       frameHex("0a 01 00 02 00", "80 04 00 01 00 01 01 02 0a 0b 8a 04 00 02 c0 00 82 04 00 0a 01 02")},
      {"by id and target code: texts that are not hex give empty blocks", [&] { return byCode("a-b", "", {}); },
       frameHex("0a 01 00 02 00", "80 04 00 01 00 01 01 00 8a 00 82 00")},
  });
  // The same refusals in both forms.
  for (const bool byElementAddress : {true, false}) {
    // 65536 is one more than two bytes can hold. builtHex returns the refusal as text, so it
    // compares like a frame.
    EXPECT_EQ(builtHex([&] {
                return KVXCommandControl::make(makeTarget(1, {65536}, 0), on, 0, KVXProductCategoryType::LIGHT,
                                               byElementAddress);
              }),
              "refused: Cannot build the command: elements is out of range");
    EXPECT_EQ(builtHex([&] {
                return KVXCommandControl::make(makeTarget(1, {1}, 0), on, 0, KVXProductCategoryType::OTHER,
                                               byElementAddress);
              }),
              "refused: Cannot build the command: deviceType is out of range");
  }

  // The command keeps its inputs for the caller.
  const auto command = KVXCommandControl::make(makeTarget(9, {9}, 0), on, 2000, KVXProductCategoryType::SWITCH);
  ASSERT_TRUE(command.ok());
  EXPECT_EQ(command->targetInfo.eid, 9);
  EXPECT_EQ(command->value, on);
  // The stored delay is the 2000 passed in, not the 02 that goes into the head.
  EXPECT_EQ(command->delay, 2000);
  EXPECT_EQ(command->deviceType, KVXProductCategoryType::SWITCH);
  const auto setting = KVXCommandSetting::make(makeTarget(9, {9}, 0), on);
  ASSERT_TRUE(setting.ok());
  EXPECT_EQ(setting->targetInfo.elements, std::vector<std::int64_t>{9});
  EXPECT_EQ(setting->value, on);
}

TEST_F(DeviceFrames, SensorLogRequest) {
  // Gives an instant in UTC. Hour 12 falls on the same date in New York, so only the case at hour
  // 3 depends on the time zone.
  const auto day = [](int y, unsigned m, unsigned d, int hourUtc) {
    return date::sys_days{date::year{y} / m / d} + std::chrono::hours{hourUtc};
  };
  const std::int64_t temp = 0x31, tempHum = 0x32, door = 0x33;
  const KVXDevice sensor = withElements(makeDevice("s", 7, kMeshTempHumProduct), {{"2", {temp}}, {"3", {temp}}});
  // As text, "10" sorts before "3", so the expected element 3 shows that keys are compared as
  // numbers. Element 1 is lower still, but it offers only the temperature fallback and loses to a
  // direct match.
  const KVXDevice both = withElements(makeDevice("s", 7), {{"10", {tempHum}}, {"3", {tempHum}}, {"1", {temp}}});
  // The key "x" counts as 0 and so beats element 4, which is why the request names element 00 00.
  const KVXDevice unnamed = withElements(makeDevice("s", std::nullopt), {{"x", {door}}, {"4", {door}}});
  // The raw log type must name a KVXCommandType, because the converted result is dereferenced
  // without a check.
  auto request = [&](const KVXDevice& d, std::int64_t logType, dizodi::SystemTime at) {
    return builtHex(
        [&] { return KVXGetDeviceLogMessage::make(d, *dizodi::fromRawValue<KVXCommandType>(logType), at); });
  };
  // The 0x8d block holds eid, element, log type, year and day of year, two bytes each. 1 February
  // is day 32, 00 20, and 31 December 2024 is day 366, 01 6e. The fallback from humidity to
  // temperature has no counterpart for the door type, so the last case sends element 0.
  expectFrames({
      {"a temperature-humidity log falls back to the temperature element; 1 February 2025",
       [&] { return request(sensor, tempHum, day(2025, 2, 1, 12)); },
       frameHex("0c 01 05 00 00", "8d 0a 00 07 00 02 00 32 07 e9 00 20")},
      {"the day is the user's: 03:00 UTC on 1 February is 31 January in New York",
       [&] { return request(sensor, tempHum, day(2025, 2, 1, 3)); },
       frameHex("0c 01 05 00 00", "8d 0a 00 07 00 02 00 32 07 e9 00 1f")},
      {"a direct match wins over the fallback; of several, the lowest number",
       [&] { return request(both, tempHum, day(2024, 12, 31, 12)); },
       frameHex("0c 01 05 00 00", "8d 0a 00 07 00 03 00 32 07 e8 01 6e")},
      {"a key that is no number counts as 0; no eid gives 0",
       [&] { return request(unnamed, door, day(2025, 1, 1, 12)); },
       frameHex("0c 01 05 00 00", "8d 0a 00 00 00 00 00 33 07 e9 00 01")},
      {"no matching element", [&] { return request(sensor, door, day(2025, 1, 1, 12)); },
       frameHex("0c 01 05 00 00", "8d 0a 00 07 00 00 00 33 07 e9 00 01")},
  });
}

TEST_F(DeviceFrames, HubAndDongleCommands) {
  // The three queries are a head without blocks. In the pairing command the third head byte is c1
  // to start and c2 to stop, the fourth is the product type, or 00 without one, and the fifth is
  // the third argument, 60 as 3c and 120 as 78. The element block appears only when an element is
  // given.
  expectFrames({
      {"mesh next address", [] { return builtHex([] { return KVXGetMeshNextAddressMessage::make(); }); },
       frameHex("0c c2 c0 00 00")},
      {"Zigbee status", [] { return builtHex([] { return KVXGetZigbeeStatusMessage::make(); }); },
       frameHex("0c c3 c0 00 00")},
      {"IR availability", [] { return builtHex([] { return KVXGetIRAvailableInfoMessage::make(); }); },
       frameHex("0c c5 01 00 00")},
      {"stop pairing without product type",
       [] { return builtHex([] { return KVXSetZigbeePairingModeMessage::make(false, std::nullopt, 60, {}); }); },
       frameHex("0a c3 c2 00 3c")},
      {"start pairing a plug through element 00 01",
       [] {
         return builtHex(
             [] { return KVXSetZigbeePairingModeMessage::make(true, KVXProductType::Zigbee_Plug, 120, 1); });
       },
       frameHex("0a c3 c1 04 78", "40 02 00 01")},
  });
}

}  // namespace
