#include "dizodi/records/device/device.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unordered_set>

#include "dizodi/core/json.h"
#include "dizodi/cache/data_manager.h"

#include "support/catalogue_fixture.h"
#include "support/lookup_cache.h"

namespace {

using dizodi::json::DecodeError;
using dizodi::json::Json;

std::optional<KVXDevice> decode(const std::string& text, std::optional<DecodeError>* error = nullptr) {
  return dizodi::json::tryDecodeText<KVXDevice>(text, error);
}

KVXDevice decodeOk(const std::string& text) {
  std::optional<DecodeError> error;
  auto d = decode(text, &error);
  EXPECT_TRUE(d) << text << ": " << (error ? error->what() : "");
  return d.value_or(KVXDevice{});
}

// A device with every coded key, keys given in an order unlike the record's.
constexpr const char* kFullDevice = R"({
  "linkId": "lnk-1", "link": 64, "cdev": 12, "eid": 3, "rootUuid": "hub-1", "groupId": "g-1",
  "uuid": "dev-1", "updatedAt": "2024-05-02T10:00:00Z", "createdAt": "2024-05-01T10:00:00Z",
  "userId": "u-1", "productId": "FXBMSWIT00514505", "elementInfos": {"2": {"feature": 1, "label": "left"}},
  "mac": "A1B2C3D4E5F6", "locationId": "loc-1", "srcAddr": 6699,
  "extraInfo": {"linkingSpotifyId": "sp-1", "hostId": "h-1", "mdkey": "k", "meshDkey": [1, -2],
                "eventSupport": [50], "seriesNo": "s-1"},
  "productInfos": [30, 3, 0], "elementIds": [2, 3], "partnerId": "p-1", "firmVer": "1.2.3",
  "firmCode": 7, "features": [1, 9], "protocolCtl": 20, "desc": "hall", "label": "Hall switch",
  "endpoint": "1", "nwkAddr": "0x1a2b", "option": 1
})";

TEST(Device, EmptyObjectDecodesToAbsentFieldsAndEncodesBackEmpty) {
  KVXDevice d = decodeOk("{}");
  EXPECT_TRUE(d.isIdenticalTo(KVXDevice{}));
  EXPECT_EQ(d.cid, 0);
  EXPECT_FALSE(d.productInfo);
  EXPECT_FALSE(d.meshStatus);
  EXPECT_FALSE(d.learnedIrRemoteCommands);
  EXPECT_EQ(d.toJson().dump(), "{}");
}

TEST(Device, StrictKeysTable) {
  struct Case {
    const char* text;
    const char* failingKey;  // nullptr: decodes
  };
  const Case cases[] = {
      {R"({"uuid": null, "label": null, "extraInfo": null, "elementInfos": null})", nullptr},
      {R"({"link": 64})", nullptr},
      {R"({"link": "64"})", "link"},
      {R"({"srcAddr": 1.5})", "srcAddr"},
      {R"({"srcAddr": 2.0})", nullptr},
      {R"({"firmCode": 9223372036854775808})", "firmCode"},
      {R"({"eid": true})", "eid"},
      {R"({"productId": 5})", "productId"},
      {R"({"features": [1, "9"]})", "features[1]"},
      {R"({"elementIds": {"a": 1}})", "elementIds"},
      {R"({"extraInfo": "x"})", "extraInfo"},
      {R"({"extraInfo": []})", "extraInfo"},
      {R"({"elementInfos": []})", "elementInfos"},
      {R"({"elementInfos": {"2": {"feature": "on"}}})", "elementInfos.2.feature"},
      // Under the extra info the same element only drops the extra info's map.
      {R"({"extraInfo": {"elementInfos": {"2": {"feature": "on"}}}})", nullptr},
      // The first failing key in key order names the error.
      {R"({"uuid": 5, "nwkAddr": 5, "linkId": 5})", "nwkAddr"},
      {R"({"linkId": 5, "cdev": "x"})", "cdev"},
      {R"({"ProductId": 5, "UUID": 1})", nullptr},  // keys match exactly
  };
  for (const auto& c : cases) {
    std::optional<DecodeError> error;
    auto d = decode(c.text, &error);
    if (!c.failingKey) {
      EXPECT_TRUE(d) << c.text << ": " << (error ? error->what() : "");
    } else {
      ASSERT_FALSE(d) << c.text;
      EXPECT_EQ(error->path(), c.failingKey) << c.text;
    }
  }
  EXPECT_FALSE(decode("[]"));
  EXPECT_FALSE(decode("\"device\""));
}

TEST(Device, ElementInfoStrictAtDeviceLevelLenientInsideExtraInfo) {
  KVXDevice d = decodeOk(R"({"extraInfo": {"elementInfos": {"2": {"feature": "on"}}, "hostId": "h"}})");
  ASSERT_TRUE(d.extraInfo);
  EXPECT_FALSE(d.extraInfo->elementInfos);
  EXPECT_EQ(d.extraInfo->hostID, "h");
  EXPECT_FALSE(decode(R"({"elementInfos": {"2": {"feature": "on"}}})"));
}

TEST(Device, EncodesInKeyOrderAndRoundTrips) {
  KVXDevice d = decodeOk(kFullDevice);
  EXPECT_EQ(d.label, "Hall switch");
  EXPECT_EQ(d.protocolCTL, 20);
  EXPECT_EQ(d.elementIDS, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(d.elementInfos->at("2").label, "left");
  EXPECT_EQ(d.extraInfo->linkingSpotifyId, "sp-1");
  const std::string expected =
      R"({"nwkAddr":"0x1a2b","endpoint":"1","label":"Hall switch","desc":"hall","protocolCtl":20,)"
      R"("features":[1,9],"firmCode":7,"firmVer":"1.2.3","partnerId":"p-1","elementIds":[2,3],)"
      R"("productInfos":[30,3,0],"extraInfo":{"hostId":"h-1","seriesNo":"s-1","eventSupport":[50],)"
      R"("meshDkey":[1,-2],"mdkey":"k","linkingSpotifyId":"sp-1"},"srcAddr":6699,"locationId":"loc-1",)"
      R"("mac":"A1B2C3D4E5F6","elementInfos":{"2":{"feature":1,"label":"left"}},)"
      R"("productId":"FXBMSWIT00514505","userId":"u-1","createdAt":"2024-05-01T10:00:00Z",)"
      R"("updatedAt":"2024-05-02T10:00:00Z","uuid":"dev-1","groupId":"g-1","rootUuid":"hub-1",)"
      R"("eid":3,"cdev":12,"link":64,"linkId":"lnk-1"})";
  EXPECT_EQ(d.toJson().dump(), expected);  // "option" is not a key of the record
  KVXDevice again = decodeOk(d.toJson().dump());
  EXPECT_TRUE(again.isIdenticalTo(d));
}

TEST(Device, EmptyExtraInfoEncodesItsDefaults) {
  KVXDevice d = decodeOk(R"({"extraInfo": {}})");
  ASSERT_TRUE(d.extraInfo);
  EXPECT_EQ(d.toJson().dump(), R"({"extraInfo":{"eventSupport":[],"meshDkey":[],"mdkey":""}})");
}

TEST(Device, UncodedFieldsAreNeverWritten) {
  // Only the library builds network status messages; an aliasing pointer
  // stands in for one here (it is never dereferenced).
  auto owner = std::make_shared<int>(0);
  std::shared_ptr<KVXNetworkStatusMessage> status(owner, reinterpret_cast<KVXNetworkStatusMessage*>(owner.get()));
  KVXDevice built{.label = "Plug",
                  .uuid = "dev-9",
                  .cid = 7,
                  .productInfo = KVXProductModel{.productID = "X"},
                  .meshStatus = status,
                  .learnedIrRemoteCommands = std::vector<KVXIrRemoteCmdZipData>{{}}};
  EXPECT_EQ(built.toJson().dump(), R"({"label":"Plug","uuid":"dev-9"})");
  KVXDevice back = decodeOk(built.toJson().dump());
  EXPECT_EQ(back.cid, 0);
  EXPECT_FALSE(back.productInfo);
  EXPECT_FALSE(back.meshStatus);
  EXPECT_FALSE(back.learnedIrRemoteCommands);
  EXPECT_EQ(back, built);  // same uuid
  EXPECT_FALSE(back.isIdenticalTo(built));

  KVXDevice copy = built;  // copies share the status message
  EXPECT_EQ(copy.meshStatus.get(), built.meshStatus.get());
  EXPECT_TRUE(copy.isIdenticalTo(built));
}

// Each field the coder leaves out counts on its own: two devices that differ
// in it alone are not identical.
TEST(Device, EachUncodedFieldAloneMakesDevicesDifferent) {
  auto owner = std::make_shared<int>(0);
  std::shared_ptr<KVXNetworkStatusMessage> status(owner, reinterpret_cast<KVXNetworkStatusMessage*>(owner.get()));
  auto otherOwner = std::make_shared<int>(0);
  std::shared_ptr<KVXNetworkStatusMessage> otherStatus(otherOwner,
                                                       reinterpret_cast<KVXNetworkStatusMessage*>(otherOwner.get()));
  const KVXDevice base{.uuid = "dev-9",
                       .cid = 7,
                       .productInfo = KVXProductModel{.productID = "X"},
                       .meshStatus = status,
                       .learnedIrRemoteCommands = std::vector<KVXIrRemoteCmdZipData>{{}}};
  struct Case {
    const char* field;
    std::function<void(KVXDevice&)> change;
  };
  const Case cases[] = {
      {"cid", [](KVXDevice& d) { d.cid = 8; }},
      {"cid absent", [](KVXDevice& d) { d.cid = 0; }},
      {"product model", [](KVXDevice& d) { d.productInfo->productID = "Y"; }},
      {"product model absent", [](KVXDevice& d) { d.productInfo.reset(); }},
      {"mesh status", [&](KVXDevice& d) { d.meshStatus = otherStatus; }},
      {"mesh status absent", [](KVXDevice& d) { d.meshStatus.reset(); }},
      {"learned codes", [](KVXDevice& d) { d.learnedIrRemoteCommands->front().ird = "0a0b"; }},
      {"learned codes absent", [](KVXDevice& d) { d.learnedIrRemoteCommands.reset(); }},
  };
  ASSERT_TRUE(KVXDevice(base).isIdenticalTo(base));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    KVXDevice changed = base;
    c.change(changed);
    EXPECT_EQ(changed.toJson(), base.toJson());
    EXPECT_FALSE(changed.isIdenticalTo(base));
    EXPECT_FALSE(base.isIdenticalTo(changed));
  }
}

// With the uncoded fields alike, two devices are identical exactly when they
// are written alike: every pair of the full device and its variants.
TEST(Device, CodedFieldsAreIdenticalExactlyWhenWrittenAlike) {
  const KVXDevice base = decodeOk(kFullDevice);
  const std::function<void(KVXDevice&)> changes[] = {
      [](KVXDevice&) {},
      [](KVXDevice& d) { d = decodeOk(d.toJson().dump()); },
      [](KVXDevice& d) { d.label = "Hall"; },
      [](KVXDevice& d) { d.label = "\xff"; },
      [](KVXDevice& d) { d.label = "\xfe"; },  // written as U+FFFD too
      [](KVXDevice& d) { d.desc.reset(); },
      [](KVXDevice& d) {
        d.features = std::vector<std::int64_t>{9, 1};
      },
      [](KVXDevice& d) { d.elementInfos->at("2").label = "right"; },
      [](KVXDevice& d) { (*d.elementInfos)["3"] = d.elementInfos->at("2"); },
      [](KVXDevice& d) { d.extraInfo->hostID = "h-2"; },
      [](KVXDevice& d) { d.extraInfo->meshDkey->back() = 2; },
      [](KVXDevice& d) { d.extraInfo->eventSupport->clear(); },
      [](KVXDevice& d) { d.extraInfo.reset(); },
      [](KVXDevice& d) { d.eid = 4; },
      [](KVXDevice& d) { d.srcAddr.reset(); },
  };
  std::vector<KVXDevice> variants;
  for (const auto& change : changes) {
    KVXDevice d = base;
    change(d);
    variants.push_back(std::move(d));
  }
  for (std::size_t i = 0; i < variants.size(); ++i) {
    for (std::size_t j = 0; j < variants.size(); ++j) {
      EXPECT_EQ(variants[i].isIdenticalTo(variants[j]), variants[i].toJson() == variants[j].toJson())
          << "variants " << i << " and " << j;
    }
  }
}

TEST(Device, EqualityAndHashUseUuidOnly) {
  KVXDevice a = decodeOk(R"({"uuid": "d-1", "label": "A"})");
  KVXDevice b = decodeOk(R"({"uuid": "d-1", "label": "B", "srcAddr": 4})");
  KVXDevice c = decodeOk(R"({"uuid": "d-2", "label": "A"})");
  KVXDevice none1 = decodeOk(R"({"label": "x"})");
  KVXDevice none2 = decodeOk(R"({"uuid": null, "srcAddr": 9})");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(none1, none2);
  EXPECT_NE(none1, a);
  std::hash<KVXDevice> h;
  EXPECT_EQ(h(a), h(b));
  EXPECT_EQ(h(none1), h(none2));
  std::unordered_set<KVXDevice> set{a, b, c, none1, none2};
  EXPECT_EQ(set.size(), 3u);
}

class DeviceDerived : public ::testing::Test {
 protected:
  void SetUp() override { dizodi::test::loadFixtureCatalogue(); }

  dizodi::test::ScopedLookupCache lookup;
};

TEST_F(DeviceDerived, ProductTypeAndRootUuid) {
  auto id = getListProductIdOf(KVXProductType::BM_Plug).front();
  KVXDevice d{.productID = dizodi::detail::asciiLowercased(id)};
  EXPECT_EQ(d.productType(), KVXProductType::BM_Plug);
  EXPECT_FALSE(KVXDevice{}.productType());  // asks about the empty text
  EXPECT_FALSE((KVXDevice{.productID = "NOSUCHPRODUCT1"}).productType());

  EXPECT_EQ((KVXDevice{.uuid = "d"}).rootUUID(), "d");
  EXPECT_EQ((KVXDevice{.uuid = "d", .rootUuid = "r"}).rootUUID(), "r");
  EXPECT_FALSE(KVXDevice{}.rootUUID());
}

TEST_F(DeviceDerived, LinkInfoTakesTheFirstCachedMatch) {
  KVXDevice d{.linkID = "L1"};
  EXPECT_FALSE(d.linkInfo());  // empty cache
  lookup->setUserLinkings({
      KVXLinkingInfo{.uuid = "L0", .label = "zero"},
      KVXLinkingInfo{.label = "no uuid"},
      KVXLinkingInfo{.uuid = "L1", .label = "first"},
      KVXLinkingInfo{.uuid = "L1", .label = "second"},
  });
  ASSERT_TRUE(d.linkInfo());
  EXPECT_EQ(d.linkInfo()->label, "first");
  EXPECT_FALSE((KVXDevice{.linkID = "L9"}).linkInfo());
  EXPECT_FALSE(KVXDevice{}.linkInfo());
}

TEST_F(DeviceDerived, LinkedDeviceIdsGoThroughTheExtraInfo) {
  KVXDevice bare;
  bare.setLinkedDeviceIds(std::vector<std::string>{"a"});
  EXPECT_FALSE(bare.linkedDeviceIds());
  EXPECT_FALSE(bare.extraInfo);

  KVXDevice d{.extraInfo = KVXDeviceExtraInfo{}};
  d.setLinkedDeviceIds(std::vector<std::string>{"a", "b"});
  EXPECT_EQ(d.linkedDeviceIds(), (std::vector<std::string>{"a", "b"}));
  d.setLinkedDeviceIds(std::nullopt);
  EXPECT_FALSE(d.linkedDeviceIds());
}

TEST_F(DeviceDerived, RtspUrl) {
  auto cameraDevice = [](KVXCameraInfo camera) {
    KVXDeviceExtraInfo x;
    x.ipCamInf = std::make_shared<KVXCameraInfo>(std::move(camera));
    return KVXDevice{.extraInfo = x};
  };
  KVXCameraInfo cam;
  cam.url = "http://192.168.1.64";
  cam.usrId = "admin";
  cam.pwd = "p@ss:w/rd";
  cam.port = 554;
  EXPECT_EQ(cameraDevice(cam).rtspURL(), "rtsp://admin:p%40ss%3Aw%2Frd@192.168.1.64:554/Streaming/Channels/101");

  KVXCameraInfo user = cam;
  user.url = "https://cam.local";
  user.usrId = "o'neil@home:1";
  user.pwd = "a b";
  EXPECT_EQ(cameraDevice(user).rtspURL(), "rtsp://o'neil%40home%3A1:a%20b@cam.local:554/Streaming/Channels/101");

  for (const char* host : {"http://evil.example/x", "cam@other", "cam?x", "cam#x", "cam host", "cam\r\nhost"}) {
    KVXCameraInfo bad = cam;
    bad.url = host;
    EXPECT_FALSE(cameraDevice(bad).rtspURL()) << host;
  }
  KVXCameraInfo noPort = cam;
  noPort.port.reset();
  EXPECT_FALSE(cameraDevice(noPort).rtspURL());
  EXPECT_FALSE((KVXDevice{.extraInfo = KVXDeviceExtraInfo{}}).rtspURL());
  EXPECT_FALSE(KVXDevice{}.rtspURL());
}

TEST_F(DeviceDerived, Serial) {
  struct Case {
    std::optional<std::int64_t> link;
    std::optional<std::string> mac;
    std::optional<std::string> serial;
  };
  const Case cases[] = {
      {64, "AB", std::nullopt},           {64, "ABC", "C"},
      {64, "ABCDEFGHIJKL", "CDEFGHIJKL"}, {64, "\xC3\xA9\xC3\xA9X", "X"},  // characters, not bytes
      {63, "ABCDEFGHIJKL", std::nullopt}, {std::nullopt, "ABCDEFGHIJKL", std::nullopt},
      {64, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    KVXDevice d{.mac = c.mac, .link = c.link};
    EXPECT_EQ(d.serial(), c.serial) << c.mac.value_or("-");
  }
}

TEST_F(DeviceDerived, PowerSubTypeManufacturerAndOption) {
  using V = std::optional<std::vector<std::int64_t>>;
  EXPECT_EQ((KVXDevice{.features = V(std::vector<std::int64_t>{1, 9})}).powerType(), KVXPowerType::battery);
  EXPECT_EQ((KVXDevice{.features = V(std::vector<std::int64_t>{1})}).powerType(), KVXPowerType::electric);
  EXPECT_EQ((KVXDevice{.features = V(std::vector<std::int64_t>{})}).powerType(), KVXPowerType::peripheral);
  EXPECT_EQ(KVXDevice{}.powerType(), KVXPowerType::peripheral);

  const std::pair<V, std::optional<KVXProductType>> subTypes[] = {
      {V(std::vector<std::int64_t>{1, 3}), std::nullopt},
      {V(std::vector<std::int64_t>{1, 3, 30}), KVXProductType::Motor_Curtain},
      {V(std::vector<std::int64_t>{1, 3, 31, 7}), KVXProductType::Motor_Gate},
      {V(std::vector<std::int64_t>{1, 3, 32}), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [infos, sub] : subTypes) EXPECT_EQ((KVXDevice{.productInfos = infos}).productSubType(), sub);

  EXPECT_FALSE((KVXDevice{.productInfos = V(std::vector<std::int64_t>{})}).menufacture());
  EXPECT_EQ((KVXDevice{.productInfos = V(std::vector<std::int64_t>{1002, 2, 0})}).menufacture(), KVXManufacturer::LG);
  EXPECT_EQ((KVXDevice{.productInfos = V(std::vector<std::int64_t>{37})}).menufacture(), KVXManufacturer::CARRIER);
  EXPECT_FALSE((KVXDevice{.productInfos = V(std::vector<std::int64_t>{1030})}).menufacture());

  const std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> options[] = {
      {20, 1}, {33, 1}, {30, 2}, {31, 2}, {32, 2}, {21, std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& [ctl, option] : options) EXPECT_EQ((KVXDevice{.protocolCTL = ctl}).protocolCtlOption(), option);
}

TEST_F(DeviceDerived, IrRemoteComesFromTheExtraInfo) {
  KVXDevice d = decodeOk(R"({"extraInfo": {"irRemote": {"rid": 12}}})");
  ASSERT_TRUE(d.irRemote());
  EXPECT_EQ(d.irRemote()->rid, 12);
  EXPECT_FALSE(KVXDevice{}.irRemote());
}

TEST_F(DeviceDerived, LockTouchSettingMatchesTheLoadedModelsExactly) {
  auto models = dizodi::ProductCatalogue::lockTouchSettingModels();
  ASSERT_EQ(models.size(), 3u);
  for (const auto& id : models) EXPECT_TRUE((KVXDevice{.productID = id}).isDeviceSupportDeviceSettingLockTouch());
  EXPECT_FALSE(
      (KVXDevice{.productID = dizodi::detail::asciiLowercased(models[0])}).isDeviceSupportDeviceSettingLockTouch());
  auto other = getListProductIdOf(KVXProductType::BM_Motor)[1];
  EXPECT_FALSE((KVXDevice{.productID = other}).isDeviceSupportDeviceSettingLockTouch());
  EXPECT_FALSE(KVXDevice{}.isDeviceSupportDeviceSettingLockTouch());
}

TEST_F(DeviceDerived, DeviceFeatures) {
  using V = std::optional<std::vector<std::int64_t>>;
  using C = std::optional<KVXCommandType>;
  EXPECT_EQ((KVXDevice{.features = V(std::vector<std::int64_t>{1, 700})}).getDeviceFeatures(),
            (std::vector<C>{KVXCommandType::ONOFF, std::nullopt}));
  EXPECT_TRUE(KVXDevice{}.getDeviceFeatures().empty());

  auto kelvin = dizodi::ProductCatalogue::brightnessKelvinModels();
  ASSERT_EQ(kelvin.size(), 5u);
  EXPECT_EQ((KVXDevice{.productID = kelvin[0]}).getDeviceFeatures(),
            (std::vector<C>{KVXCommandType::BRIGHTNESS_KELVIN}));
  EXPECT_EQ(
      (KVXDevice{.features = V(std::vector<std::int64_t>{1, 30}), .productID = kelvin[4]}).getDeviceFeatures(),
      (std::vector<C>{KVXCommandType::ONOFF, KVXCommandType::BRIGHTNESS_KELVIN, KVXCommandType::BRIGHTNESS_KELVIN}));
  // Exact comparison, and only the listed models.
  EXPECT_TRUE((KVXDevice{.productID = dizodi::detail::asciiLowercased(kelvin[0])}).getDeviceFeatures().empty());
  EXPECT_TRUE((KVXDevice{.productID = getListProductIdOf(KVXProductType::BM_Plug)[0]}).getDeviceFeatures().empty());
}

// Devices are copied and stored by the thousand: the large, rarely present
// members live on the heap, and a copy still owns its own.
TEST(Device, StaysSmallAndCopiesItsLargeMembers) {
  static_assert(sizeof(KVXDevice) <= 1024);
  KVXDevice d = decodeOk(R"({"extraInfo": {"hostId": "h"}})");
  d.productInfo = KVXProductModel();
  KVXDevice copy = d;
  copy.extraInfo->hostID = "other";
  copy.productInfo.reset();
  EXPECT_EQ(d.extraInfo->hostID, "h");
  EXPECT_TRUE(d.productInfo);
  EXPECT_TRUE(d.isIdenticalTo(KVXDevice(d)));
}

}  // namespace
