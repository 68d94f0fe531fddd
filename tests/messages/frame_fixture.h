#pragma once
// What the command-frame tests share: pinned transaction id (12 34), sender id
// (0a0b0c0d), wall clock and time zone, the fixture product catalogue, a small
// home in a cache of its own, and frame comparison by hex text.
#include <chrono>
#include <date/tz.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/clock.h"
#include "dizodi/messages/target_ctl.h"
#include "dizodi/cache/data_manager.h"

#include "support/catalogue_fixture.h"
#include "support/frame_ids.h"
#include "support/test_bytes.h"

namespace dizodi::test {

// Product ids of the fixture catalogue.
inline constexpr const char* kMeshPlugProduct = "FXBMPLUG91343715";
inline constexpr const char* kZigbeePlugProduct = "FXZB063154980";
inline constexpr const char* kMeshBulbProduct = "FXBMLIGH07827652";
inline constexpr const char* kMeshSmokeProduct = "FXBMSMOK64952858";
inline constexpr const char* kMeshTempHumProduct = "344EEBDAC9C3AC2F";

// 2025-02-01 00:30 in New York (05:30 UTC).
inline const SystemTime kPinnedNow =
    date::sys_days{date::year{2025} / 2 / 1} + std::chrono::hours{5} + std::chrono::minutes{30};

// A cache of its own for each test.
struct FrameCache : KVXDataManager {};

inline std::shared_ptr<KVXGroup> makeGroup(std::optional<std::string> uuid, std::optional<std::int64_t> elementID) {
  return std::make_shared<KVXGroup>(std::nullopt, 0, std::nullopt, "home", std::nullopt, elementID, std::nullopt,
                                    std::nullopt, std::move(uuid), std::vector<KVXDevice>{});
}

inline KVXDevice makeDevice(std::optional<std::string> uuid, std::optional<std::int64_t> eid,
                            std::optional<std::string> productID = std::nullopt) {
  KVXDevice d;
  d.uuid = std::move(uuid);
  d.eid = eid;
  d.productID = std::move(productID);
  return d;
}

inline KVXTargetCtl makeTarget(std::int64_t eid, std::vector<std::int64_t> elements, std::int64_t protocol) {
  KVXTargetCtl t;
  t.eid = eid;
  t.elements = std::move(elements);
  t.protocol = protocol;
  return t;
}

inline KVXDevice withKey(KVXDevice d, std::string mDkey) {
  d.extraInfo = KVXDeviceExtraInfo{};
  d.extraInfo->mDkey = std::move(mDkey);
  return d;
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loadFixtureCatalogue();
    setWallClock([] { return kPinnedNow; });
    setUserTimeZone(date::locate_zone("America/New_York"));
  }
  void TearDown() override {
    setWallClock({});
    setUserTimeZone(nullptr);
  }

  // The small home: a hub (eid 00 01), a mesh plug under it (eid 00 05, in
  // room g1) and a second hub without eid; rooms g1 (40 01) and g2 (40 02).
  void cacheTheHome() {
    KVXDevice plug = withKey(makeDevice("0a0b", 0x0005, kMeshPlugProduct), "00112233");
    plug.rootUuid = "hub1";
    plug.groupID = "g1";
    cache.setAllDevices({makeDevice("hub1", 0x0001), plug, makeDevice("hub2", std::nullopt)});
    cache.setGroupList({makeGroup("g1", 0x4001), makeGroup("g2", 0x4002)});
  }

  PinnedFrameIds ids{0x1234, "0a0b0c0d"};
  FrameCache cache;
};

// The header of a frame built under the pinned ids: the five bytes given
// (type, section, extra, cmdData), port 00 00, tId 12 34, IOS, the sender id.
inline std::string frameHex(const std::string& firstFive, const std::string& blocks = "") {
  return hex(bytes(firstFive + " 00 00 12 34 0f 04 0a 0b 0c 0d " + blocks));
}

// The frame of a built message as hex text, "refused: <reason>" when refused.
template <class Build>
std::string builtHex(Build&& build) {
  const auto message = build();
  if (!message.ok()) return "refused: " + message.error().description();
  return hex(message->payloadData);
}

// One row of a byte table: what is built and the frame expected.
struct FrameCase {
  const char* name;
  std::function<std::string()> built;
  std::string expected;
};

inline void expectFrames(const std::vector<FrameCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built(), c.expected);
  }
}

}  // namespace dizodi::test
