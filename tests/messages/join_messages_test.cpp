// Join and group-membership frames byte for byte, with the root address and
// the room read from a small cached home.
#include "dizodi/messages/join_messages.h"

#include <gtest/gtest.h>

#include "messages/frame_fixture.h"

namespace {

using namespace dizodi::test;

// BLOCK_TIMEDATE of the pinned clock: 1738387800000 ms.
const std::string kTime = "7c 08 00 00 01 94 bf fc bf c0";
// The five bytes that frameHex puts before the port, tId and sender id.
const std::string kJoinHead = "0a 04 05 07 00";

// Absent attrs and an empty list are different inputs, so attrs stays optional here.
KVXDeviceElementInfo element(std::optional<std::vector<std::int64_t>> attrs,
                             std::optional<std::int64_t> deviceType = std::nullopt,
                             std::optional<std::int64_t> devType = std::nullopt) {
  KVXDeviceElementInfo e;
  e.attrs = std::move(attrs);
  e.deviceType = deviceType;
  e.devType = devType;
  return e;
}

// Adds a ready plug to the cached home, with a mac and a network address that the cached device
// lacks. The tests copy it and change one thing per copy.
class JoinFrames : public FrameTest {
 protected:
  void SetUp() override {
    // The base set-up pins the clock and loads the catalogue, on which the time block and the
    // product types in the expected frames depend.
    FrameTest::SetUp();
    cacheTheHome();
    // The lookup is dereferenced unchecked, so the home must have been cached by the line above.
    // plug is a copy: changes to it do not reach the cache.
    plug = *cache.deviceWithUuid("0a0b");
    plug.mac = "AA-BB-CC-DD-EE-FF";
    plug.nwkAddr = "0001";
  }

  // The cache goes in with the device because the root address and the room address are looked up
  // there by rootUuid and groupID.
  std::string join(const KVXDevice& d, std::optional<KVXManufacturer> manufacturer = std::nullopt,
                   std::optional<std::int64_t> rootEid = std::nullopt) {
    return builtHex([&] { return KVXSynNewDeviceJoinMessage::make(d, manufacturer, rootEid, cache); });
  }

  KVXDevice plug;
};

TEST_F(JoinFrames, NewDeviceJoined) {
  KVXDevice withElements = plug;
  // The keys are texts, so "10" sorts before "2" and element 10 (00 0a) is written before element
  // 2.
  withElements.elementInfos = {{"1", element(std::vector<std::int64_t>{1})},
                               {"10", element(std::vector<std::int64_t>{1})},
                               {"2", element(std::nullopt, 0x0022)}};
  KVXDevice zigbee = plug;
  zigbee.productID = kZigbeePlugProduct;
  KVXDevice noEid = plug;
  noEid.eid.reset();
  KVXDevice hubUncached = plug;
  hubUncached.rootUuid = "hub2";  // cached without eid
  KVXDevice extra = plug;
  // The extra info exists already, because withKey created it when the home was cached.
  extra.extraInfo->elementInfos = {{"1", element(std::nullopt)}, {"2", element(std::nullopt)}};
  extra.productInfo = KVXProductModel{};
  extra.productInfo->baseInfo = std::vector<std::int64_t>{1, 2, 30};
  KVXDevice bare = makeDevice(std::nullopt, std::nullopt);

  // EID_INFO is eight two-byte numbers: eid 00 05, root address 00 01, 00 00, network address 00
  // 01, manufacturer 00 00, category 00 04, element count 00 01 and room 40 01. The count is 1
  // even for the device with three elementInfos; it follows the list in the extra info instead.
  const std::string eidInfo = "45 10 00 05 00 01 00 00 00 01 00 00 00 04 00 01 40 01";
  const std::string key = "62 04 00 11 22 33";
  expectFrames({
      {"the cached plug: root address of the cached hub, its room; element keys in text order",
       [&] { return join(withElements); },
       frameHex(kJoinHead, "01 02 0a 0b 21 06 aa bb cc dd ee ff " + eidInfo +
                               " 84 06 00 01 00 04 00 01 84 06 00 0a 00 04 00 01 84 04 00 02 00 22 " + key + " " +
                               kTime)},
      {"a given root address wins over the cache", [&] { return join(plug, std::nullopt, 0x0009); },
       frameHex(kJoinHead,
                "01 02 0a 0b 21 06 aa bb cc dd ee ff 45 10 00 05 00 09 00 00 00 01 00 00 00 04 00 01 40 01 " + key +
                    " " + kTime)},
      {"a Zigbee plug: MAC_HEX, no key", [&] { return join(zigbee); },
       frameHex(kJoinHead, "01 02 0a 0b 20 06 aa bb cc dd ee ff " + eidInfo + " " + kTime)},
      {"without eid: no EID_INFO, the rest still written", [&] { return join(noEid); },
       frameHex(kJoinHead, "01 02 0a 0b 21 06 aa bb cc dd ee ff " + key + " " + kTime)},
      {"a hub cached without eid: the device's own eid", [&] { return join(hubUncached); },
       frameHex(kJoinHead,
                "01 02 0a 0b 21 06 aa bb cc dd ee ff 45 10 00 05 00 05 00 00 00 01 00 00 00 04 00 01 "
                "40 01 " +
                    key + " " + kTime)},
      {"the product model's manufacturer and the extra info's element count", [&] { return join(extra); },
       frameHex(kJoinHead,
                "01 02 0a 0b 21 06 aa bb cc dd ee ff 45 10 00 05 00 01 00 00 00 01 00 1e 00 04 00 02 "
                "40 01 " +
                    key + " " + kTime)},
      {"a given manufacturer; UNKNOWN is written 0", [&] { return join(extra, KVXManufacturer::UNKNOWN); },
       frameHex(kJoinHead,
                "01 02 0a 0b 21 06 aa bb cc dd ee ff 45 10 00 05 00 01 00 00 00 01 00 00 00 04 00 02 "
                "40 01 " +
                    key + " " + kTime)},
      {"nothing known but the time", [&] { return join(bare); }, frameHex(kJoinHead, kTime)},
  });
}

// A network address that is not exactly two bytes of hex is written as 00 00. "000102" is not cut
// down to two bytes, and "1" is not padded.
TEST_F(JoinFrames, NetworkAddressIsAlwaysTwoBytes) {
  struct Case {
    const char* name;
    std::optional<std::string> nwkAddr;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"two bytes", "0001", "00 01"},    {"one digit", "1", "00 00"},  {"three bytes", "000102", "00 00"},
      {"absent", std::nullopt, "00 00"}, {"not hex", "zz00", "00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KVXDevice d = plug;
    d.nwkAddr = c.nwkAddr;
    // Without a mac its block drops out, which keeps the expected frame short.
    d.mac.reset();
    // The manufacturer, category, element count and room keep their offsets.
    EXPECT_EQ(join(d), frameHex(kJoinHead, "01 02 0a 0b 45 10 00 05 00 01 00 00 " + c.address +
                                               " 00 00 00 04 00 01 40 01 62 04 00 11 22 33 " + kTime));
  }
}

TEST_F(JoinFrames, ElementTypesAndAttributes) {
  struct Case {
    const char* name;
    const char* product;
    std::string key;
    KVXDeviceElementInfo info;
    std::string block;
  };
  // Block 84 holds the element number, the type and then the attributes, two bytes each. A light
  // with attribute 1 gets 00 1e added, so the length is 08; with 1c present nothing is added.
  // Absent attrs stay absent, and no attribute is added to them. For the type, deviceType 9 wins
  // over devType 7, and the product's category is used when both are missing. 70000 does not fit
  // 16 bits, so the number falls back to 1.
  const std::vector<Case> cases = {
      {"a light gets BRIGHTNESS_KELVIN", kMeshBulbProduct, "1", element(std::vector<std::int64_t>{1}),
       "84 08 00 01 00 02 00 01 00 1e"},
      {"a light that has brightness does not", kMeshBulbProduct, "1", element(std::vector<std::int64_t>{1, 0x1c}),
       "84 08 00 01 00 02 00 01 00 1c"},
      {"a light without attrs: id and type only", kMeshBulbProduct, "1", element(std::nullopt), "84 04 00 01 00 02"},
      {"a smoke sensor gets EVENT_SMOKE_LEAVE", kMeshSmokeProduct, "1", element(std::vector<std::int64_t>{0x37}),
       "84 08 00 01 00 20 00 37 00 38"},
      {"key 0 is element 1; devType stands in for deviceType", kMeshBulbProduct, "0",
       element(std::vector<std::int64_t>{0x1e}, std::nullopt, 7), "84 06 00 01 00 07 00 1e"},
      {"a key that is no 16-bit number is element 1", kMeshBulbProduct, "70000", element(std::nullopt, 9, 7),
       "84 04 00 01 00 09"},
      {"no product type: the type is 0", "NOT-A-PRODUCT", "3", element(std::nullopt), "84 04 00 03 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no uuid, eid, mac or key, the element block and the time are all that is left to
    // compare.
    KVXDevice d = makeDevice(std::nullopt, std::nullopt, c.product);
    d.elementInfos = {{c.key, c.info}};
    EXPECT_EQ(join(d), frameHex(kJoinHead, c.block + " " + kTime));
  }
}

TEST_F(JoinFrames, SyncAndGroupMembership) {
  const auto g2 = makeGroup("g2", 0x4002);
  const auto noAddress = makeGroup("g3", std::nullopt);
  const std::string key = "62 04 00 11 22 33";
  // These frames carry no time block. An id that is not hex keeps its place as an empty block, 01
  // 00. Block 43 pairs the device's eid with the group address, and it is dropped when the group
  // has none. Binding no element still writes the empty list 82 00. Unbinding puts the group
  // address into cmdData as well, with 00 00 for a group without one.
  expectFrames({
      {"sync of two ids, the second not hex",
       [] { return builtHex([] {
              return KVXSyncMessage::make({"0a0b", "zz"});
            }); },
       frameHex("0a 04 05 00 00", "01 02 0a 0b 01 00")},
      {"sync of no id", [] { return builtHex([] { return KVXSyncMessage::make({}); }); }, frameHex("0a 04 05 00 00")},
      {"bind elements",
       [&] { return builtHex([&] {
               return KVXBindDeviceElemenetToGorupMessage::make({1, 2}, plug, *g2);
             }); },
       frameHex("0a 04 0c 00 00", "43 04 00 05 40 02 82 04 00 01 00 02 " + key)},
      {"bind no element to a group without address",
       [&] { return builtHex([&] { return KVXBindDeviceElemenetToGorupMessage::make({}, plug, *noAddress); }); },
       frameHex("0a 04 0c 00 00", "82 00 " + key)},
      {"unbind from 40 01",
       [&] {
         return builtHex([&] { return KVXUnBoundDeviceFromGroupMemberMessage::make(plug, *makeGroup("g1", 0x4001)); });
       },
       frameHex("0a 04 0b 40 01", "43 04 00 05 40 01 " + key)},
      {"unbind from a group without address",
       [&] { return builtHex([&] { return KVXUnBoundDeviceFromGroupMemberMessage::make(plug, *noAddress); }); },
       frameHex("0a 04 0b 00 00", key)},
  });
}

}  // namespace
