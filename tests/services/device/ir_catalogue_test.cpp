// The IR remote catalogue over the loopback cloud: the list with the built-in
// protocol descriptions, one remote, a remote's codes and the learned codes
// of a device, which the cache takes.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/cache/data_manager.h"
#include "dizodi/services/device/device_services.h"

#include "support/catalogue_fixture.h"
#include "support/notification_log.h"
#include "support/rest_fixture.h"

namespace {

using dizodi::test::Outcome;
using dizodi::test::Reply;
using Remotes = std::vector<KVXIrRemoteInfo>;
using Codes = std::vector<KVXIrRemoteCmdZipData>;
using Ints = std::vector<std::int64_t>;

constexpr const char* kCatalogueAc = "FXAC48150120";  // IR_AirCondition_Remote in the catalogue fixture

// Fixture for the catalogue calls: the product catalogue is loaded and the device service taken
// from the facade, while the scripted `cloud` answers the HTTP requests.
class IrCatalogueTest : public dizodi::test::RestTest {
 protected:
  IrCatalogueTest() {
    dizodi::test::loadFixtureCatalogue();
    service = facade.device();
  }

  // Keeps an absent rid as an empty optional, so a test can tell it from an explicit 0.
  std::vector<std::optional<std::int64_t>> rids(const Remotes& list) {
    std::vector<std::optional<std::int64_t>> out;
    for (const auto& r : list) out.push_back(r.rid);
    return out;
  }
  // Flattens a code to "key=ird", such as "16=ff", so whole lists compare in one step and in
  // order. A missing key reads as -1 and a missing ird as "-".
  static std::vector<std::string> keys(const Codes& codes) {
    std::vector<std::string> out;
    for (const auto& c : codes) out.push_back(std::to_string(c.key.value_or(-1)) + "=" + c.ird.value_or("-"));
    return out;
  }

  std::shared_ptr<KVXiDeviceServices> service;
};

// The server part fails with 500, yet the completion gets a value: the ten protocol families,
// which need no answer from the cloud. Value and error arrive together in one call, so a caller
// must not take an error to mean there is no list.
TEST_F(IrCatalogueTest, ListStartsWithTheBrandsProtocolFamiliesAndKeepsTheError) {
  cloud.reply("GET", "/partner/irremote/getinfo/1010/16", Reply{500, "{}"});
  Outcome<Remotes> out;
  service->getListIrRemotesInfoOf(KVXManufacturer::DAIKIN, KVXProductCategoryType::AC, out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  ASSERT_TRUE(out.value);
  EXPECT_EQ(rids(*out.value), (std::vector<std::optional<std::int64_t>>{16, 53, 61, 65, 67, 68, 70, 78, 114, 122}));
  EXPECT_EQ((*out.value)[0].uuid, "16");
  EXPECT_EQ((*out.value)[0].acProtocol, KVXIrProtocolType::DAIKIN_1);
  EXPECT_EQ(out.message(), "Bad request");
  EXPECT_EQ(out.calls, 1);
}

// Entries come as a JSON object, and its names do not decide the final order: "a" has rid 5 and
// ends last. With the absent rid taken as 0, "b" and "d" tie and keep their object order, then
// come 2 and 5.
TEST_F(IrCatalogueTest, CatalogueEntriesFollowInStableRidOrder) {
  cloud.reply(
      "GET", "/partner/irremote/getinfo/-1/16",
      Reply{200, R"({"a":{"rid":5,"uuid":"five"},"b":{"uuid":"none"},"c":{"rid":2},"d":{"uuid":"zero","rid":0}})"});
  Outcome<Remotes> out;
  service->getListIrRemotesInfoOf(KVXManufacturer::UNKNOWN, KVXProductCategoryType::AC, out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  ASSERT_TRUE(out.value);
  EXPECT_FALSE(out.error);
  // An absent rid counts as 0 and keeps its place before the explicit 0.
  EXPECT_EQ(rids(*out.value), (std::vector<std::optional<std::int64_t>>{std::nullopt, 0, 2, 5}));
  // The unknown brand still sends a request, with -1 as its path segment.
  EXPECT_EQ(cloud.lastRequest().path, "/partner/irremote/getinfo/-1/16");

  // No families for a brand without any, nor outside the AC category.
  cloud.reply("GET", "/partner/irremote/getinfo/1004/16", Reply{200, R"({"x":{"rid":1}})"});
  // The brand that has families for AC is asked here for TV. Its empty answer must give a present
  // but empty list.
  cloud.reply("GET", "/partner/irremote/getinfo/1010/15", Reply{200, "{}"});
  Outcome<Remotes> tcl;
  service->getListIrRemotesInfoOf(KVXManufacturer::TCL, KVXProductCategoryType::AC, tcl.completion());
  Outcome<Remotes> tv;
  service->getListIrRemotesInfoOf(KVXManufacturer::DAIKIN, KVXProductCategoryType::TV, tv.completion());
  // Both requests are under way at once, so the wait is for both outcomes before either is read.
  ASSERT_TRUE(runUntil([&] { return tcl.calls && tv.calls; }));
  EXPECT_EQ(rids(*tcl.value), (std::vector<std::optional<std::int64_t>>{1}));
  EXPECT_TRUE(tv.value && tv.value->empty());
}

// The last path segment is the device's network address read as a hex number, not its uuid or the
// rid in the reply.
TEST_F(IrCatalogueTest, DetailAsksForTheRemoteIdInTheDevicesAddress) {
  struct Case {
    const char* nwkAddr;
    const char* path;
  };
  // "01F4" is 0x01 * 256 + 0xF4 = 256 + 244 = 500, and "1A" alone is 26. In "01F4AA" the third
  // byte is ignored, which gives 500 again. An empty text counts as 0 and is still sent.
  const Case cases[] = {{"01F4", "/partner/irremote/getinfo/1000/16/500"},
                        {"1A", "/partner/irremote/getinfo/1000/16/26"},
                        {"01F4AA", "/partner/irremote/getinfo/1000/16/500"},
                        {"", "/partner/irremote/getinfo/1000/16/0"}};
  for (const auto& c : cases) {
    cloud.reply("GET", c.path, Reply{200, R"({"k":{"rid":500,"ircs":"x"}})"});
    KVXDevice d;
    d.nwkAddr = c.nwkAddr;
    d.productInfos = Ints{1000, 16, 0};
    d.productID = kCatalogueAc;
    Outcome<KVXIrRemoteInfo> out;
    service->getIrRemoteInfoDetailOf(d, out.completion());
    ASSERT_TRUE(runUntilCalled(out));
    EXPECT_EQ(cloud.lastRequest().path, c.path);
    ASSERT_TRUE(out.value) << out.message();
    EXPECT_EQ(out.value->ircs, "x");
  }
}

// Each bad record spoils one field of `good`, so a failure points at that field. The error text is
// the same for all five, also where the brand or the product is the cause.
TEST_F(IrCatalogueTest, DetailWithoutAddressBrandOrProductSendsNothing) {
  auto good = [] {
    KVXDevice d;
    d.nwkAddr = "01F4";
    d.productInfos = Ints{1000};
    d.productID = kCatalogueAc;
    return d;
  };
  std::vector<KVXDevice> bad(5, good());
  // An absent address is refused, unlike the empty one in the test before, which asks for remote
  // 0.
  bad[0].nwkAddr.reset();
  // Three hex digits do not make whole bytes, so this text is refused rather than padded.
  bad[1].nwkAddr = "1F4";
  bad[2].productInfos.reset();
  bad[3].productInfos = Ints{5};
  bad[4].productID = "NOT-A-PRODUCT";
  for (const auto& d : bad) {
    Outcome<KVXIrRemoteInfo> out;
    service->getIrRemoteInfoDetailOf(d, out.completion());
    ASSERT_TRUE(runUntilCalled(out));
    EXPECT_FALSE(out.value);
    EXPECT_EQ(out.message(), "Cannot get address");
  }
  // Settling first gives a request that is still on its way the time to arrive and be counted.
  cloudSettled();
  EXPECT_EQ(cloud.requestCount(), 0u);
}

// The reply names "b" before "a", but decoding into a map sorts by name, so the code of "a" (16)
// comes first.
TEST_F(IrCatalogueTest, CodeSetOfARemote) {
  cloud.reply("GET", "/partner/irremote/getdefault/1000/16/12",
              Reply{200, R"({"b":{"key":65534,"ird":"0a"},"a":{"key":16,"ird":"ff"}})"});
  Outcome<Codes> out;
  service->getIrRemoteCommandDataOf(KVXManufacturer::SAMSUNG, KVXProductCategoryType::AC, 12, out.completion());
  ASSERT_TRUE(runUntilCalled(out));
  ASSERT_TRUE(out.value);
  EXPECT_EQ(keys(*out.value), (std::vector<std::string>{"16=ff", "65534=0a"})) << "in the decoded map's order";

  // The same path is scripted again, so the second call meets the failure. It must deliver an
  // empty list along with the error.
  cloud.reply("GET", "/partner/irremote/getdefault/1000/16/12", Reply{500, "{}"});
  Outcome<Codes> failed;
  service->getIrRemoteCommandDataOf(KVXManufacturer::SAMSUNG, KVXProductCategoryType::AC, 12, failed.completion());
  ASSERT_TRUE(runUntilCalled(failed));
  ASSERT_TRUE(failed.value) << "an empty list, not an absent one";
  EXPECT_TRUE(failed.value->empty());
  EXPECT_TRUE(failed.error);
}

// Adds three cached devices to the catalogue fixture, to show which of them receives the learned
// codes.
class LearnedCodesTest : public IrCatalogueTest {
 protected:
  LearnedCodesTest() {
    KVXDevice byUuid;
    byUuid.uuid = "fan-1";
    byUuid.mac = "m1";
    KVXDevice byMac;
    byMac.uuid = "other";
    byMac.mac = "m2";
    KVXDevice bare;  // neither uuid nor mac
    // This order fixes the indices used with `cachedCodes`: 0 is the bare device, 1 is "fan-1" and
    // 2 is the one with mac "m2".
    cache().setAllDevices({bare, byUuid, byMac});
  }
  // Tells a device that has no code list, "(none)", from one whose list is present but empty,
  // which gives an empty vector.
  std::vector<std::string> cachedCodes(std::size_t i) const {
    // The list is held in a local because `codes` below refers into it.
    const auto devices = cache().allDevices();
    const auto& codes = devices[i].learnedIrRemoteCommands;
    return codes ? keys(*codes) : std::vector<std::string>{"(none)"};
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns one.
  Outcome<Codes> fetch(const KVXDevice& d) {
    Outcome<Codes> out;
    service->getLearnedIrRemoteCommandDataOf(d, out.completion());
    EXPECT_TRUE(runUntilCalled(out));
    return out;
  }
};

TEST_F(LearnedCodesTest, CodesGoToTheCachedDeviceByUuidThenMacAndAreAnnouncedFirst) {
  cloud.reply("GET", "/partner/irremote/get/fan-1", Reply{200, R"({"x":{"key":1,"ird":"aa"}})"});
  dizodi::test::NotificationLog notes;
  KVXDevice asked;
  asked.uuid = "fan-1";
  asked.mac = "m2";  // the uuid wins over a mac that names another device
  Outcome<Codes> out;
  // The completion writes to the same log as the notifications, which makes their relative order
  // visible. A listener that reacts to the refresh thus runs before the caller hears the result.
  service->getLearnedIrRemoteCommandDataOf(asked, [&](std::optional<Codes> codes, std::optional<KVXError> error) {
    notes.note("completion");
    out.completion()(std::move(codes), std::move(error));
  });
  ASSERT_TRUE(runUntilCalled(out));
  EXPECT_EQ(notes.entries(), (std::vector<std::string>{"REFRESH_DEVICE_LIST", "completion"}));
  EXPECT_EQ(cachedCodes(1), std::vector<std::string>{"1=aa"});
  // The device that shares only the mac stays untouched, so the codes go to one device and not to
  // both matches.
  EXPECT_EQ(cachedCodes(2), std::vector<std::string>{"(none)"});

  // A device found by its mac alone.
  cloud.reply("GET", "/partner/irremote/get/new-uuid", Reply{200, R"({"x":{"key":2,"ird":"bb"}})"});
  // No cached device has this uuid, so the search falls back to the mac. The request path still
  // uses the uuid.
  KVXDevice byMac;
  byMac.uuid = "new-uuid";
  byMac.mac = "m2";
  fetch(byMac);
  EXPECT_EQ(cachedCodes(2), std::vector<std::string>{"2=bb"});
}

TEST_F(LearnedCodesTest, FailureKeepsTheCodesAndAStrangerChangesNothing) {
  cloud.reply("GET", "/partner/irremote/get/fan-1", Reply{200, R"({"x":{"key":1,"ird":"aa"}})"});
  KVXDevice fan;
  fan.uuid = "fan-1";
  fetch(fan);

  // Opened after the first successful fetch, so the refresh of that fetch is not in the counts
  // below.
  dizodi::test::NotificationLog notes;
  cloud.reply("GET", "/partner/irremote/get/fan-1", Reply{500, "{}"});
  auto failed = fetch(fan);
  EXPECT_TRUE(failed.value && failed.value->empty());
  EXPECT_TRUE(failed.error);
  EXPECT_EQ(cachedCodes(1), std::vector<std::string>{"1=aa"}) << "a failed fetch keeps the cached codes";
  EXPECT_EQ(notes.count(KVXNotificationEvent::REFRESH_DEVICE_LIST), 0u);

  // A device with neither uuid nor mac matches nobody, not even the bare one.
  cloud.reply("GET", "/partner/irremote/get/", Reply{200, R"({"x":{"key":9,"ird":"99"}})"});
  // With no uuid the path ends at the slash. The caller still gets the one code, but without a
  // matching device there is neither a cache change nor a refresh.
  auto stranger = fetch(KVXDevice{});
  EXPECT_EQ(stranger.value->size(), 1u);
  EXPECT_EQ(cachedCodes(0), std::vector<std::string>{"(none)"});
  EXPECT_EQ(notes.count(KVXNotificationEvent::REFRESH_DEVICE_LIST), 0u);

  // An empty answer empties the codes.
  cloud.reply("GET", "/partner/irremote/get/fan-1", Reply{200, "{}"});
  fetch(fan);
  // A successful empty answer replaces the old code with a present, empty list. It is the one
  // refresh since the log was opened, as the failed fetch and the stranger caused none.
  EXPECT_EQ(cachedCodes(1), std::vector<std::string>{});
  EXPECT_EQ(notes.count(KVXNotificationEvent::REFRESH_DEVICE_LIST), 1u);
}

}  // namespace
