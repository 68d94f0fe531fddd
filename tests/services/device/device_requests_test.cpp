// The device service's REST requests against the loopback cloud: what goes
// out (path, query, body) and what comes back.
#include "dizodi/services/device/device_requests.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/records/account/account_settings.h"
#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"

#include "support/catalogue_fixture.h"
#include "support/rest_fixture.h"

namespace {

using dizodi::test::Outcome;
using dizodi::test::Reply;
using nlohmann::json;
namespace dev = dizodi::device;

// The two ids are the poles of the option rule: a first record with the plug's product can get an
// option from its protocol alone, while one with the light's product gets one only through a
// matching record in the selected home.
constexpr const char* kPlug = "3A175F7BDED3F0DB";   // a Wi-Fi+BLE plug in the catalogue fixture
constexpr const char* kLight = "FXBMLIGH07827652";  // a Bluetooth Mesh bulb

// A JSON body as compact text, its key order kept.
std::string compact(const std::string& body) { return nlohmann::ordered_json::parse(body).dump(); }

// Builds a device from just the fields that matter to a request. Arguments left out stay unset
// rather than empty, which is how the tests tell a key that is missing from the body from one sent
// with a blank or zero value. cdev is not a parameter, so a test sets it on the returned record.
KVXDevice record(std::optional<std::string> uuid, std::optional<std::string> product = std::nullopt,
                 std::optional<std::int64_t> protocolCtl = std::nullopt,
                 std::optional<std::string> root = std::nullopt) {
  KVXDevice d;
  d.uuid = std::move(uuid);
  d.productID = std::move(product);
  d.protocolCTL = protocolCtl;
  d.rootUuid = std::move(root);
  return d;
}

// The product catalogue and the account settings are process-wide, so the fixture loads the first
// before each test, because the option rule depends on it, and empties the second afterwards.
// Without that reset the verification ids set by the pairing test would carry over into later
// tests.
class DeviceRequestsTest : public dizodi::test::RestTest {
 protected:
  DeviceRequestsTest() { dizodi::test::loadFixtureCatalogue(); }
  ~DeviceRequestsTest() override { dizodi::setAccountSettings({}); }

  // Runs a request and returns what it sent (nothing when it sent nothing).
  template <class T, class Start>
  std::optional<dizodi::test::RecordedRequest> sent(Outcome<T>& out, Start start) {
    // The count below must cover this call alone. With requests of an earlier call still recorded,
    // a request that was refused before sending would look as if it had gone out.
    cloud.clearRequests();
    start(out.completion());
    // A completion is expected in every case, also when nothing is sent: a refused request still
    // has to report its error through the same callback.
    EXPECT_TRUE(runUntilCalled(out));
    cloudSettled();
    if (cloud.requestCount() == 0) return std::nullopt;
    return cloud.lastRequest();
  }
  void setPartnerId(std::string id) {
    // Copies the cached partner info and changes only the id, so its other fields stay as they
    // were. The cache must hold partner info at this point, since the value is dereferenced
    // unchecked.
    auto info = *cache().partnerInfo();
    info.partnerID = std::move(id);
    cache().setPartnerInfo(info);
  }
};

// Checks the list request and then the single-device request, whose id goes into the path. In
// both, fromid is the sole query item and the body is empty.
TEST_F(DeviceRequestsTest, ListAndDetailSendNoParametersBesidesFromid) {
  cloud.reply("GET", "/partner/device/get", Reply{200, R"([{"uuid":"d1"},{"uuid":"d2"}])"});
  Outcome<std::vector<KVXDevice>> list;
  auto r = sent(list, [&](auto c) { dev::requestAllDevices(router(), c); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->body, "");
  ASSERT_EQ(r->query.size(), 1u);
  EXPECT_EQ(r->query[0].first, "fromid");
  ASSERT_TRUE(list.value);
  EXPECT_EQ(list.value->size(), 2u);

  // The id is one path segment, whatever it holds.
  struct Case {
    std::string id, path;
  };
  // An empty id still sends, leaving a path that ends in a slash. The slash in "a/b" becomes %2F,
  // so it cannot split the id into two segments.
  for (const auto& c : {Case{"d1", "/partner/device/get/d1"}, Case{"", "/partner/device/get/"},
                        Case{"a/b", "/partner/device/get/a%2Fb"}}) {
    Outcome<KVXDevice> one;
    auto got = sent(one, [&](auto done) { dev::requestDevice(router(), c.id, done); });
    ASSERT_TRUE(got) << c.id;
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->body, "");
    EXPECT_EQ(got->query.size(), 1u);
  }
  // A lone dot cannot be one segment: URL normalisation drops it, which would turn the request
  // into one for the parent path. It is refused before sending, and the caller gets the network
  // message.
  Outcome<KVXDevice> dot;
  EXPECT_FALSE(sent(dot, [&](auto done) { dev::requestDevice(router(), ".", done); }));
  EXPECT_EQ(dot.message(), "Please check your network connection.");
}

TEST_F(DeviceRequestsTest, RegistrationBodyFollowsTheCdevRuleAndTheOptionTable) {
  cloud.reply("POST", "/partner/device/add", Reply{200, R"([{"uuid":"new"}])"});
  // A cdev of 0 is a set value. It shows below that the platform's partner overwrites even a value
  // that is present, and that for other partners 0 is sent and not treated as missing.
  KVXDevice withCdev = record("a", kLight);
  withCdev.cdev = 0;

  // The platform's own partner: every record says cdev 12.
  setPartnerId("kivo");
  Outcome<std::vector<KVXDevice>> out;
  auto r = sent(out, [&](auto c) { dev::requestAddDevices(router(), cache(), {withCdev, record("b")}, c); });
  ASSERT_TRUE(r);
  auto body = r->json();
  ASSERT_TRUE(body.is_array());
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0]["cdev"], 12);
  EXPECT_EQ(body[1]["cdev"], 12);
  EXPECT_EQ(body[0]["uuid"], "a");
  // Neither record has a protocol, a root or the plug's product, so no option applies and the
  // query item is left out altogether instead of being sent empty.
  EXPECT_FALSE(r->queryItem("option"));
  ASSERT_TRUE(out.value);
  EXPECT_EQ((*out.value)[0].uuid, "new");

  // Any other partner keeps the record's own cdev.
  setPartnerId("partner-1");
  Outcome<std::vector<KVXDevice>> other;
  r = sent(other, [&](auto c) { dev::requestAddDevices(router(), cache(), {withCdev, record("b")}, c); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->json()[0]["cdev"], 0);
  // The second record never had a cdev, so the key is absent from its object; no default is filled
  // in.
  EXPECT_FALSE(r->json()[1].contains("cdev"));

  // An empty list is not refused: it goes out as an empty array, and deciding the option has to
  // cope with there being no first record.
  Outcome<std::vector<KVXDevice>> none;
  r = sent(none, [&](auto c) { dev::requestAddDevices(router(), cache(), {}, c); });
  ASSERT_TRUE(r);
  EXPECT_EQ(compact(r->body), "[]");
  EXPECT_FALSE(r->queryItem("option"));
}

TEST_F(DeviceRequestsTest, OptionIsDecidedByTheFirstRecord) {
  // "L1" is the same text as the locationID of the cached devices below, which is what ties those
  // records to this home.
  auto home = std::make_shared<KVXLocation>(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt, std::string("L1"));
  KVXDevice plugInHome = record("plug-1", kPlug);
  plugInHome.locationID = "L1";
  KVXDevice lightInHome = record("light-1", kLight);
  lightInHome.locationID = "L1";
  // A cached plug without a uuid. It is there for the case in which the record being added has no
  // uuid either, so that two unset uuids compare as equal.
  KVXDevice noUuid = record(std::nullopt, kPlug);
  noUuid.locationID = "L1";
  cache().setLocationList({home});
  cache().setAllDevices({lightInHome, plugInHome, noUuid});
  // Borrowed from the shared pointer above, which lives until the end of the test and so outlasts
  // the cases that hold it.
  const KVXLocation* selected = home.get();

  struct Case {
    const char* name;
    std::vector<KVXDevice> devices;
    const KVXLocation* selected;
    std::optional<std::int64_t> option;
  };
  // In this table protocols 20 and 33 lead to option 1, 30 and 32 to option 2, and 25 or none to
  // no option. The protocol counts only if the first record is Wi-Fi+BLE by its own product, or if
  // its root or its own uuid matches such a record in the selected home. For example, light "x"
  // with protocol 33 under "plug-1" gives 1, but the same root without a selected home gives
  // nothing. In the case under "light-1", the second record would give 1 by itself, yet it is not
  // consulted.
  const std::vector<Case> cases{
      {"Wi-Fi+BLE, protocol 20", {record("x", kPlug, 20)}, nullptr, 1},
      {"Wi-Fi+BLE, protocol 32", {record("x", kPlug, 32)}, nullptr, 2},
      {"Wi-Fi+BLE, protocol 25", {record("x", kPlug, 25)}, nullptr, std::nullopt},
      {"Wi-Fi+BLE, no protocol", {record("x", kPlug)}, nullptr, std::nullopt},
      {"under a Wi-Fi+BLE root", {record("x", kLight, 33, "plug-1")}, selected, 1},
      {"own uuid on a Wi-Fi+BLE record", {record("plug-1", kLight, 30)}, selected, 2},
      {"under a root that is not Wi-Fi+BLE",
       {record("x", kLight, 20, "light-1"), record("y", kPlug, 20)},
       selected,
       std::nullopt},
      {"no uuid matches the record without uuid", {record(std::nullopt, kLight, 20)}, selected, 1},
      {"no selected home", {record("x", kLight, 20, "plug-1")}, nullptr, std::nullopt},
      {"empty list", {}, selected, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dev::addDeviceOption(c.devices, c.selected), c.option) << c.name;

  // On the wire: the query item, as text.
  cache().setSelectedLocation(home);
  // requestAddDevices is not handed a home, so the selected one must already be in the cache.
  // Protocol 31 under the root "plug-1" then yields option 2.
  cloud.reply("POST", "/partner/device/add", Reply{200, "[]"});
  Outcome<std::vector<KVXDevice>> out;
  auto r =
      sent(out, [&](auto c) { dev::requestAddDevices(router(), cache(), {record("x", kLight, 31, "plug-1")}, c); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->queryItem("option"), "2");
}

TEST_F(DeviceRequestsTest, UpdateSendsPresentKeysOnlyAndNeedsAUuid) {
  cloud.reply("POST", "/partner/device/update", Reply{200, R"({"uuid":"d1"})"});
  Outcome<KVXDevice> bare;
  // The record also has a product id, but the expected body holds the uuid alone: the product id
  // is not among the keys an update sends.
  auto r = sent(bare, [&](auto c) { dev::requestUpdateDevice(router(), record("d1", kLight), c); });
  ASSERT_TRUE(r);
  EXPECT_EQ(compact(r->body), R"({"uuid":"d1"})");

  KVXDevice full = record("d1", kLight);
  full.label = "Lamp";
  full.groupID = "g1";
  // An extra info with no fields set is still present, so it is sent as an empty object. The
  // element below follows the same rule one level down: only its label appears.
  full.extraInfo = KVXDeviceExtraInfo{};
  KVXDeviceElementInfo element;
  element.label = "left";
  full.elementInfos = std::map<std::string, KVXDeviceElementInfo>{{"1", element}};
  Outcome<KVXDevice> out;
  r = sent(out, [&](auto c) { dev::requestUpdateDevice(router(), full, c); });
  ASSERT_TRUE(r);
  EXPECT_EQ(compact(r->body),
            R"({"uuid":"d1","label":"Lamp","groupId":"g1","extraInfo":{},"elementInfos":{"1":{"label":"left"}}})");

  // Without a uuid the update is dropped before the network and the caller gets the general error
  // text.
  Outcome<KVXDevice> noUuid;
  EXPECT_FALSE(sent(noUuid, [&](auto c) { dev::requestUpdateDevice(router(), record(std::nullopt), c); }));
  EXPECT_EQ(noUuid.message(), "An error occurred, please try again later");
}

TEST_F(DeviceRequestsTest, DeleteAndCodeRemovalBodies) {
  cloud.reply("POST", "/partner/device/delete", Reply{200, R"({"uuid":"d1"})"});
  Outcome<KVXDevice> del;
  // Unlike an update, a delete does not insist on a uuid: a missing one is sent as an empty
  // string.
  auto r = sent(del, [&](auto c) { dev::requestDeleteDevice(router(), record(std::nullopt), c); });
  ASSERT_TRUE(r);
  EXPECT_EQ(compact(r->body), R"({"uuid":""})");
  EXPECT_TRUE(r->queryItem("fromid"));

  cloud.reply("POST", "/partner/cloudconfig/remove", Reply{200, "true"});
  Outcome<bool> removed;
  r = sent(removed, [&](auto c) { dev::requestRemoveCloudConfigCode(router(), "123456", c); });
  ASSERT_TRUE(r);
  EXPECT_EQ(compact(r->body), R"({"code":"123456"})");
  EXPECT_EQ(removed.value, true);

  // Replaces the reply for the same path. Status 200 is not enough: the body must be a bare JSON
  // boolean, so an object ends in an error with no value, not in false.
  cloud.reply("POST", "/partner/cloudconfig/remove", Reply{200, R"({"ok":true})"});
  Outcome<bool> notBool;
  sent(notBool, [&](auto c) { dev::requestRemoveCloudConfigCode(router(), "1", c); });
  EXPECT_FALSE(notBool.value);
  EXPECT_TRUE(notBool.error);
}

TEST_F(DeviceRequestsTest, PairingCodesCarryTheConfiguredIds) {
  cloud.reply("POST", "/partner/cloudconfig/generate", Reply{200, R"({"code":"C1","expireIn":120})"});
  dizodi::AccountSettings settings;
  // The accepted ids differ in length: eight capitals for the TV box, seven for a device. The
  // malformed ones further down miss this by a letter or by case.
  settings.tvBoxVerifyId = "ABCDEFGH";
  settings.deviceVerifyId = "ABCDEFG";
  dizodi::setAccountSettings(settings);

  // Unset app credentials: nothing goes out, never "nil".
  Outcome<KVXActiveCode> noKey;
  // This has to run before the credentials are set below. The verification id is already valid
  // here, so the missing key is the sole reason for the refusal.
  EXPECT_FALSE(sent(noKey, [&](auto c) { dev::requestTvBoxCloudConfig(router(), cache(), "tok", "L1", c); }));
  EXPECT_EQ(noKey.message(), "The app key and secret are not configured");

  facade.setAppCredentials("key-1", "secret-1");
  Outcome<KVXActiveCode> tv;
  auto r = sent(tv, [&](auto c) { dev::requestTvBoxCloudConfig(router(), cache(), "tok", "L1", c); });
  ASSERT_TRUE(r);
  EXPECT_EQ(compact(r->body),
            R"({"config":{"locationId":"L1","token":"tok","kivoApiKey":"default","partnerId":"partner-1",)"
            R"("appKey":"key-1","appSecretKey":"secret-1"},"verifyId":"ABCDEFGH","expireIn":120})");
  ASSERT_TRUE(tv.value);
  EXPECT_EQ(tv.value->code, "C1");

  Outcome<KVXActiveCode> device;
  // With no id passed in, the configured device id is used. The body differs from the TV box's in
  // carrying neither the app key nor its secret.
  r = sent(device, [&](auto c) { dev::requestDeviceCloudConfig(router(), cache(), "tok", std::nullopt, "L1", c); });
  ASSERT_TRUE(r);
  EXPECT_EQ(compact(r->body),
            R"({"config":{"locationId":"L1","token":"tok","kivoApiKey":"default","partnerId":"partner-1"},)"
            R"("verifyId":"ABCDEFG","expireIn":120})");
  Outcome<KVXActiveCode> given;
  // An id passed by the caller wins over the configured one and is sent as it is; "MINE" has four
  // letters, so the length rule is not applied to it.
  r = sent(given, [&](auto c) { dev::requestDeviceCloudConfig(router(), cache(), "tok", "MINE", "L1", c); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->json()["verifyId"], "MINE");

  // No partner information: the empty partner id.
  cache().setPartnerInfo(std::nullopt);
  EXPECT_EQ(dev::isPartnerBuild(cache()), true);

  // Unset or malformed ids.
  for (auto [tvId, deviceId] :
       {std::pair<std::optional<std::string>, std::optional<std::string>>{std::nullopt, std::nullopt},
        {"ABCDEFG", "abcdefg"},
        {"ABCDEFGHI", "ABCDEF"}}) {
    // The three rounds are: both ids unset; a TV id one letter short with a lower-case device id;
    // a TV id one letter long with a device id one short. The app credentials are still set, so
    // the TV request fails on its id and not on the key.
    settings.tvBoxVerifyId = tvId;
    settings.deviceVerifyId = deviceId;
    dizodi::setAccountSettings(settings);
    Outcome<KVXActiveCode> badTv, badDevice;
    EXPECT_FALSE(sent(badTv, [&](auto c) { dev::requestTvBoxCloudConfig(router(), cache(), "tok", "L1", c); }));
    EXPECT_EQ(badTv.message(), "The TV-box verification id is not configured");
    EXPECT_FALSE(sent(badDevice,
                      [&](auto c) { dev::requestDeviceCloudConfig(router(), cache(), "tok", std::nullopt, "L1", c); }));
    EXPECT_EQ(badDevice.message(), "The device verification id is not configured");
  }
}

TEST_F(DeviceRequestsTest, FirmwareNameComesFromTheDeviceApiAsText) {
  const char* path = "/api/cloudconfig/getVerLatestName";
  cloud.reply("POST", path, Reply{200, "a/b/c/1.2.3", "text/plain"});
  Outcome<std::string> out;
  // The revision is appended to the product id, so "P1" and "7" give "P1/rev7"; without a revision
  // the path ends at "rev". The from value travels twice, in the body and in the query.
  auto r = sent(out, [&](auto c) { dev::requestFirmwareLatestVersion(router(), "P1", std::string("7"), c); });
  ASSERT_TRUE(r);
  EXPECT_EQ(compact(r->body), R"({"path":"P1/rev7","from":"device"})");
  EXPECT_EQ(r->queryItem("from"), "device");
  EXPECT_TRUE(r->queryItem("fromid"));
  // The reply is handed over whole: no version number is cut out of the path-like text.
  EXPECT_EQ(out.value, "a/b/c/1.2.3");
  EXPECT_FALSE(out.error);

  Outcome<std::string> noRevision;
  r = sent(noRevision, [&](auto c) { dev::requestFirmwareLatestVersion(router(), "P1", std::nullopt, c); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->json()["path"], "P1/rev");

  // An error status is an error, not text.
  cloud.reply("POST", path, Reply{500, "boom", "text/plain"});
  Outcome<std::string> failed;
  sent(failed, [&](auto c) { dev::requestFirmwareLatestVersion(router(), "P1", std::nullopt, c); });
  EXPECT_FALSE(failed.value);
  EXPECT_EQ(failed.message(), "Bad request");

  // Bytes that are not UTF-8 are no text: the caller hears why.
  cloud.reply("POST", path, Reply{200, "\xff\xfe", "text/plain"});
  Outcome<std::string> invalid;
  sent(invalid, [&](auto c) { dev::requestFirmwareLatestVersion(router(), "P1", std::nullopt, c); });
  // The byte 0xff cannot occur in UTF-8, so decoding fails, and the completion must still run
  // exactly once.
  EXPECT_EQ(invalid.calls, 1);
  EXPECT_FALSE(invalid.value);
  EXPECT_EQ(invalid.message(), "We could not decode the response.");

  // Staging: same host, its own prefix.
  client().setEnvironment(KVXNetworkEnvironment::development);
  // The reply is registered under the prefixed path, as the environment switch changes the path
  // the request goes to. The switch stays in force for the rest of the test, so this step comes
  // last.
  cloud.reply("POST", "/staging/api/cloudconfig/getVerLatestName", Reply{200, "x", "text/plain"});
  Outcome<std::string> staged;
  r = sent(staged, [&](auto c) { dev::requestFirmwareLatestVersion(router(), "P1", std::nullopt, c); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/staging/api/cloudconfig/getVerLatestName");
}

TEST_F(DeviceRequestsTest, FirmwareBuildFailureReportsTheBuildersText) {
  auto hosts = client().hostSettings();
  // Works on a copy of the current settings with just the device API host emptied. No URL can then
  // be built, so nothing is sent and the caller sees the missing-URL error's own description
  // instead of a general network message.
  dizodi::HostSettings noDeviceApi = *hosts;
  noDeviceApi.deviceAPI.clear();
  client().setHostSettings(noDeviceApi);
  Outcome<std::string> out;
  EXPECT_FALSE(sent(out, [&](auto c) { dev::requestFirmwareLatestVersion(router(), "P1", std::nullopt, c); }));
  EXPECT_EQ(out.message(), asKVXError(KVXNetworkError::missingURL).description());
}

}  // namespace
