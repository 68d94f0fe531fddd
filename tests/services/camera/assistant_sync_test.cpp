// The voice-assistant resync: its parameters, when it is sent, and the device
// service's calls through the facade's wiring.
#include "dizodi/services/camera/internal/assistant_sync.h"

#include <gtest/gtest.h>
#include <string>

#include "dizodi/cache/data_manager.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/sync/sync_services.h"

#include "support/catalogue_fixture.h"
#include "support/cloud_paths.h"
#include "support/rest_fixture.h"

namespace {

using dizodi::test::kDeviceUpdatePath;
using dizodi::test::Outcome;
using dizodi::test::Reply;

constexpr const char* kSync = "/partner/assistant/requestsync";
constexpr const char* kLight = "FXBMLIGH07827652";    // BM_Light_Bulb
constexpr const char* kSwitch = "FXBMSWIT00514505";   // BM_Switch
constexpr const char* kCamera = "FXCAM140800082";     // IpCamera
constexpr const char* kCurtain = "FXZB1335283001";    // Motor_Curtain
constexpr const char* kGateway = "793CF4220C917B85";  // HubZumBoxTv

// An entry without a type is still sent, with "to" as null.
KVXSUserExtraInfo entry(std::optional<std::int64_t> type) {
  KVXSUserExtraInfo e;
  e.type = type;
  return e;
}

// The product id is what decides whether a resync is sent; the default uuid matches the answer to
// the device update in the last test.
KVXDevice deviceOfProduct(std::optional<std::string> productId, std::string uuid = "d1") {
  KVXDevice d;
  d.uuid = std::move(uuid);
  d.productID = std::move(productId);
  return d;
}

// Loads the catalogue that gives product ids their category and has the cloud accept resync
// requests, so the tests need only count what arrives.
class AssistantSyncTest : public dizodi::test::RestTest {
 protected:
  AssistantSyncTest() {
    dizodi::test::loadFixtureCatalogue();
    cloud.reply("POST", kSync, Reply{200, "{}"});
  }
  // Sets a user whose extra info is present while the map inside it may be missing, empty or
  // filled, which are the cases the resync has to tell apart.
  void setUserMap(std::optional<std::map<std::string, KVXSUserExtraInfo>> map) {
    KVXUser user;
    user.userId = "u";
    user.extraInfo = KVXUserExtraInfo{};
    user.extraInfo->extraInfo = std::move(map);
    cache().setUserInfo(user);
  }
  // Calls the resync function directly, without the device service, and runs the queue so that a
  // request it makes goes out.
  void request(const KVXDevice& d) {
    dizodi::detail::requestAssistantSyncIfNeeded(router(), cache(), d);
    queue->runReady();
  }
};

TEST(AssistantSyncParams, OneToEntryPerKey) {
  dizodi::Params params = dizodi::Params::object();
  params["keep"] = 1;
  params["ga"] = "old";
  dizodi::detail::makeAssistantSyncParams({{"ga", entry(1)}, {"alexa", entry(2)}, {"olli", entry(std::nullopt)}},
                                          params);
  // Compared as text to pin the order too. The params keep keys as they were inserted, so "ga"
  // stays in second place although its old value is replaced, and "keep" is left alone.
  EXPECT_EQ(params.dump(), R"({"keep":1,"ga":{"to":1},"alexa":{"to":2},"olli":{"to":null}})");
}

TEST_F(AssistantSyncTest, SentForTheSixCategoriesWithAUserMap) {
  setUserMap(std::map<std::string, KVXSUserExtraInfo>{{"ga", entry(1)}, {"alexa", entry(2)}});
  // Nothing for other categories, unknown products, or without a user map.
  request(deviceOfProduct(kCamera));
  request(deviceOfProduct(kCurtain));
  request(deviceOfProduct(kGateway));
  request(deviceOfProduct("P-UNKNOWN"));
  request(deviceOfProduct(std::nullopt));
  // The light would qualify by its category, so only the missing map, and then the empty one, can
  // hold the request back.
  for (auto map :
       {std::optional<std::map<std::string, KVXSUserExtraInfo>>{},
        std::optional<std::map<std::string, KVXSUserExtraInfo>>{std::map<std::string, KVXSUserExtraInfo>{}}}) {
    setUserMap(map);
    request(deviceOfProduct(kLight));
  }
  // No user at all is the last case that sends nothing.
  cache().setUserInfo(std::nullopt);
  request(deviceOfProduct(kLight));

  setUserMap(std::map<std::string, KVXSUserExtraInfo>{{"ga", entry(1)}, {"alexa", entry(2)}});
  request(deviceOfProduct(kLight));
  request(deviceOfProduct(kSwitch));
  ASSERT_TRUE(cloud.waitForRequests(2));
  // Waiting for two requests does not rule out a third, so the cloud is left to settle before the
  // exact count. That count also covers the silent calls above, since nothing was cleared in
  // between.
  cloudSettled();
  const auto sent = cloud.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, kSync);
    EXPECT_EQ(r.json(), nlohmann::json::parse(R"({"alexa":{"to":2},"ga":{"to":1}})"));
  }
}

TEST_F(AssistantSyncTest, TheDeviceServiceAsksOnlyOnceTheSyncServiceExists) {
  setUserMap(std::map<std::string, KVXSUserExtraInfo>{{"ga", entry(1)}});
  cloud.reply("POST", kDeviceUpdatePath, Reply{200, R"({"uuid":"d1"})"});
  auto service = facade.device();
  // The first pass updates the device without a sync service, the second after one has been set on
  // the facade. The device service is created before the loop, so it has to notice the sync
  // service at the time of the call.
  for (bool syncing : {false, true}) {
    SCOPED_TRACE(syncing);
    if (syncing) facade.setSyncHelper(KVXSyncServices::make(facade.serviceContext(), dizodi::detail::SyncPorts{}));
    Outcome<KVXDevice> out;
    service->updateDevice(deviceOfProduct(kLight), out.completion());
    ASSERT_TRUE(runUntilCalled(out));
    ASSERT_FALSE(out.error) << out.message();
  }
  // Three requests are two device updates and one resync, which belongs to the second pass.
  ASSERT_TRUE(cloud.waitForRequests(3));
  cloudSettled();
  EXPECT_EQ(cloud.requestsTo(kSync).size(), 1u);
}

}  // namespace
