/*
 * Builds report frames byte by byte, decodes them into a KVXDeviceState and checks which device
 * was picked, which elements with their values were kept, and how the uuid was found. The first
 * test flattens the decoded state with elementsOf, so a whole result compares against a table row.
 * The second passes a counting look-up to the constructor and checks the number of calls as well
 * as the answer. The last leaves the look-up out, so the state falls back to the one installed for
 * the process, which the test must remove again.
 */
#include "dizodi/frames/device_state.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/frames/command_values.h"
#include "dizodi/frames/record_lookup.h"
#include "dizodi/cache/data_manager.h"

#include "support/test_frames.h"
#include "support/test_lookup.h"

namespace {

using dizodi::test::block;
using dizodi::test::Bytes;
using dizodi::test::CountingLookup;
using dizodi::test::deviceWithEid;
using dizodi::test::Frame;

// Element block: two bytes of eid, then two of element, high byte first. "00 05 00 01" is device
// 5, element 1.
constexpr std::uint8_t kElm = 0x41;
// Value block, belonging to the element block before it. In these frames "00 01 00 01" decodes to
// on 1 and "00 01 00 00" to on 0.
constexpr std::uint8_t kAttr = 0x80;

// Plain copy of one decoded element. The decoded values sit behind shared pointers, which would
// compare by address and not by content.
struct Element {
  std::optional<std::int64_t> eid;
  std::optional<std::int64_t> element;
  std::vector<std::int64_t> onOff;  // the `on` of each value, in order
};

std::vector<Element> elementsOf(const KVXDeviceState& s) {
  std::vector<Element> out;
  for (const auto& e : s.stateValues) {
    Element x{e.eid, e.element, {}};
    for (const auto& v : e.commandValues) {
      auto onOff = std::dynamic_pointer_cast<KVXValueOnOff>(v);
      // A value of another class becomes -1 instead of being left out, so the count and the order
      // still show and it cannot pass for 0 or 1.
      x.onOff.push_back(onOff ? onOff->on : -1);
    }
    out.push_back(x);
  }
  return out;
}

// EXPECT_EQ on two vectors of Element needs this; it is found because it lives in the same
// namespace as the type.
bool operator==(const Element& a, const Element& b) {
  return a.eid == b.eid && a.element == b.element && a.onOff == b.onOff;
}

// googletest calls this to print a failed comparison. It gives the number of values and not the
// values, so {5, 1, {0}} and {5, 1, {1}} print alike.
void PrintTo(const Element& e, std::ostream* os) {
  *os << "{eid " << (e.eid ? std::to_string(*e.eid) : "-") << ", element "
      << (e.element ? std::to_string(*e.element) : "-") << ", " << e.onOff.size() << " values}";
}

// Two devices in one report: device 5 element 1 on, device 6 element 1 off.
const Bytes kTwoDevices = Frame{.blocks = {block(kElm, "00 05 00 01"), block(kAttr, "00 01 00 01"),
                                           block(kElm, "00 06 00 01"), block(kAttr, "00 01 00 00")}}
                              .bytes();

TEST(DeviceStateTest, KeepsTheElementsOfOneDevice) {
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<std::int64_t> eidHint;
    std::optional<std::int64_t> deviceEID;
    std::vector<Element> elements;
  };
  // Without a hint the first element block that has an eid decides the device. In the row starting
  // with "07", that short block yields an element with no eid, which still takes the value after
  // it; then 5 is chosen, so the block for 6 is dropped and the later one for 5 is kept. A hint is
  // taken as it is: 9 stays the deviceEID although no element matches.
  const Case cases[] = {
      {"no hint: the first device", kTwoDevices, std::nullopt, 5, {{5, 1, {1}}}},
      {"eid hint: that device", kTwoDevices, 6, 6, {{6, 1, {0}}}},
      {"eid hint of no device", kTwoDevices, 9, 9, {}},
      {"two elements of one device, in order",
       Frame{.blocks = {block(kElm, "00 05 00 01"), block(kAttr, "00 01 00 01"), block(kElm, "00 05 00 02"),
                        block(kAttr, "00 01 00 00"), block(kAttr, "00 01 00 01")}}
           .bytes(),
       std::nullopt,
       5,
       {{5, 1, {1}}, {5, 2, {0, 1}}}},
      {"a value before the first element block is ignored",
       Frame{.blocks = {block(kAttr, "00 01 00 01"), block(kElm, "00 05 00 01")}}.bytes(),
       std::nullopt,
       5,
       {{5, 1, {}}}},
      {"a block of another type between values is skipped",
       Frame{.blocks = {block(kElm, "00 05 00 01"), block(0x40, "00 05"), block(kAttr, "00 01 00 01")}}.bytes(),
       std::nullopt,
       5,
       {{5, 1, {1}}}},
      {"an element block under 2 bytes: kept, the eid comes from the next",
       Frame{.blocks = {block(kElm, "07"), block(kAttr, "00 01 00 01"), block(kElm, "00 05 00 01"),
                        block(kElm, "00 06 00 01"), block(kElm, "00 05 00 02")}}
           .bytes(),
       std::nullopt,
       5,
       {{std::nullopt, std::nullopt, {1}}, {5, 1, {}}, {5, 2, {}}}},
      {"with an eid hint an element without eid is dropped",
       Frame{.blocks = {block(kElm, "07"), block(kElm, "00 05 00 01")}}.bytes(),
       5,
       5,
       {{5, 1, {}}}},
      {"an element block of 3 bytes has an eid and no element",
       Frame{.blocks = {block(kElm, "00 05 00")}}.bytes(),
       std::nullopt,
       5,
       {{5, std::nullopt, {}}}},
      {"no element block", Frame{.blocks = {block(kAttr, "00 01 00 01")}}.bytes(), std::nullopt, std::nullopt, {}},
      {"no blocks", Frame{}.bytes(), 4, 4, {}},
      {"cut inside the header", Bytes{0x0D, 0x01}, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh, empty look-up for each row, so nothing cached can influence the result.
    CountingLookup lookup;
    const KVXDeviceState s(c.frame, std::nullopt, c.eidHint, &lookup);
    EXPECT_EQ(s.deviceEID, c.deviceEID);
    EXPECT_EQ(elementsOf(s), c.elements);
    EXPECT_EQ(s.cid, std::nullopt);
  }
}

TEST(DeviceStateTest, LooksTheUuidUpOnlyWhenTheCallerDidNotGiveIt) {
  // The order matters: "first" and "second" share eid 5, so the answer shows that the earlier one
  // wins. "no-eid" comes before both and would be returned if a missing eid were matched with a
  // missing eid.
  CountingLookup lookup({deviceWithEid("no-eid", std::nullopt), deviceWithEid("first", 5), deviceWithEid("second", 5),
                         deviceWithEid("other", 6)});
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<std::string> uuidHint;
    std::optional<std::int64_t> eidHint;
    std::optional<std::string> uuid;
    // Expected number of calls, which tells "looked up and not found" (1) from "never asked" (0);
    // both give an empty uuid.
    int lookups;
  };
  const Case cases[] = {
      {"no hints: the first cached device with the eid", kTwoDevices, std::nullopt, std::nullopt, "first", 1},
      {"eid hint", kTwoDevices, std::nullopt, 6, "other", 1},
      {"uuid hint: no look-up", kTwoDevices, "given", std::nullopt, "given", 0},
      {"both hints: no look-up", kTwoDevices, "given", 6, "given", 0},
      {"an eid no device has", Frame{.blocks = {block(kElm, "00 09 00 01")}}.bytes(), std::nullopt, std::nullopt,
       std::nullopt, 1},
      // A report whose element has no eid names no device: the cached device
      // without eid is not it.
      {"no eid: no look-up", Frame{.blocks = {block(kElm, "07")}}.bytes(), std::nullopt, std::nullopt, std::nullopt, 0},
      {"no element block: no look-up even with an eid hint", Frame{}.bytes(), std::nullopt, 5, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The look-up object is shared by the rows, so its counter has to start at zero for each.
    lookup.lookups = 0;
    const KVXDeviceState s(c.frame, c.uuidHint, c.eidHint, &lookup);
    EXPECT_EQ(s.deviceUUID, c.uuid);
    EXPECT_EQ(lookup.lookups, c.lookups);
  }
}

TEST(DeviceStateTest, UsesTheProcessLookUpByDefault) {
  auto cache = std::make_shared<KVXDataManager>();
  dizodi::detail::setProcessRecordLookup(cache);  // as the library's wiring does
  cache->setAllDevices({deviceWithEid("lamp", 5)});
  EXPECT_EQ(KVXDeviceState(kTwoDevices).deviceUUID, "lamp");
  // Emptying the cache changes the next answer, so a state asks the look-up when it is built and
  // no earlier result is reused.
  cache->setAllDevices({});
  EXPECT_EQ(KVXDeviceState(kTwoDevices).deviceUUID, std::nullopt);
  // Also keeps this cache from staying installed for tests that run later in the same process.
  dizodi::detail::setProcessRecordLookup(nullptr);
  // The cache is filled again so that the empty uuid below can only come from the removed look-up,
  // not from an empty cache.
  cache->setAllDevices({deviceWithEid("lamp", 5)});
  EXPECT_EQ(KVXDeviceState(kTwoDevices).deviceUUID, std::nullopt);  // none installed: nothing found
}

}  // namespace
