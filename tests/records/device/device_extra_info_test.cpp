#include "dizodi/records/device/device_extra_info.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "dizodi/core/json.h"
#include "dizodi/records/device/device.h"

#include "support/log_capture.h"
#include "support/record_round_trip.h"

namespace {

using dizodi::json::Json;
using X = KVXDeviceExtraInfo;

X decodeExtra(const std::string& text) { return X::fromJson(Json::parse(text)); }

TEST(DeviceExtraInfo, EmptyObjectGetsDefaults) {
  dizodi::test::LogCapture logs;
  X x = decodeExtra("{}");
  EXPECT_EQ(x.eventSupport, std::vector<std::int64_t>{});
  EXPECT_EQ(x.meshDkey, (std::vector<std::optional<std::int8_t>>{}));
  EXPECT_EQ(x.mDkey, "");
  EXPECT_FALSE(x.hostID || x.seriesNo || x.bleMesh || x.elementInfos || x.zbPaireds || x.linkedDeviceIds ||
               x.linkingSpotifyId || x.ipCamInf || x.irRemote);
  EXPECT_EQ(x.toJson().dump(), R"({"eventSupport":[],"meshDkey":[],"mdkey":""})");
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_THROW(decodeExtra("[]"), dizodi::json::DecodeError);
  EXPECT_THROW(decodeExtra("\"x\""), dizodi::json::DecodeError);
}

// Each bad key is absorbed on its own; some are logged (naming the key), some not.
TEST(DeviceExtraInfo, LenientKeysTable) {
  struct Case {
    const char* text;
    std::function<bool(const X&)> holds;
    const char* loggedKey;  // nullptr: silent
  };
  const Case cases[] = {
      {R"({"hostId": 5, "seriesNo": "s"})", [](const X& x) { return !x.hostID && x.seriesNo == "s"; }, nullptr},
      {R"({"seriesNo": []})", [](const X& x) { return !x.seriesNo; }, nullptr},
      {R"({"bleMesh": {"appKeys": "k"}})", [](const X& x) { return !x.bleMesh; }, nullptr},
      {R"({"eventSupport": "x"})", [](const X& x) { return !x.eventSupport; }, nullptr},
      {R"({"eventSupport": null})", [](const X& x) { return x.eventSupport == std::vector<std::int64_t>{}; }, nullptr},
      {R"({"elementInfos": {"1": {"feature": "on"}}})", [](const X& x) { return !x.elementInfos; }, nullptr},
      {R"({"meshDkey": [1, -2, 200]})", [](const X& x) { return !x.meshDkey; }, "meshDkey"},
      {R"({"meshDkey": [1, -2]})",
       [](const X& x) {
         return x.meshDkey == std::vector<std::optional<std::int8_t>>{1, -2};
       },
       nullptr},
      {R"({"meshDkey": [1, null]})", [](const X& x) { return !x.meshDkey; }, "meshDkey"},
      {R"({"mdkey": null})", [](const X& x) { return x.mDkey == ""; }, nullptr},
      {R"({"mdkey": 5})", [](const X& x) { return !x.mDkey; }, "mdkey"},
      {R"({"zbPaireds": {"c": {"productId": "P"}}})", [](const X& x) { return !x.zbPaireds; }, "zbPaireds"},
      {R"({"zbPaireds": {"c": {"productId": "P", "srcAddr": 3, "zbDatas": {"1": {"lqi": null}}}}})",
       [](const X& x) {
         return x.zbPaireds && x.zbPaireds->at("c").srcAddr == 3 && !x.zbPaireds->at("c").zbDatas.at("1").lqi;
       },
       nullptr},
      {R"({"ipCamInf": "cam"})", [](const X& x) { return !x.ipCamInf; }, "ipCamInf"},
      {R"({"ipCamInf": {"port": "80", "url": "10.0.0.2"}})",
       [](const X& x) { return x.ipCamInf && !x.ipCamInf->port && x.ipCamInf->url == "10.0.0.2"; }, nullptr},
      {R"({"linkedDeviceIds": [1]})", [](const X& x) { return !x.linkedDeviceIds; }, "linkedDeviceIds"},
      {R"({"irRemote": {"protocolCtlType": 12}})", [](const X& x) { return !x.irRemote; }, "irRemote"},
      {R"({"linkingSpotifyId": {"token": "SECRET-VALUE"}})", [](const X& x) { return !x.linkingSpotifyId; },
       "linkingSpotifyId"},
      // One bad key leaves the others alone.
      {R"({"mdkey": 5, "hostId": "h", "linkedDeviceIds": ["a"]})",
       [](const X& x) { return !x.mDkey && x.hostID == "h" && x.linkedDeviceIds == std::vector<std::string>{"a"}; },
       "mdkey"},
  };
  for (const auto& c : cases) {
    dizodi::test::LogCapture logs;
    X x = decodeExtra(c.text);
    EXPECT_TRUE(c.holds(x)) << c.text;
    auto lines = logs.lines();
    if (c.loggedKey) {
      ASSERT_EQ(lines.size(), 1u) << c.text;
      EXPECT_NE(lines[0].find(std::string("\"") + c.loggedKey + "\""), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.text;
    }
    for (const auto& line : lines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }
}

TEST(DeviceExtraInfo, BadZigbeeChildDoesNotFailTheDevice) {
  dizodi::test::LogCapture logs;
  auto d = dizodi::json::tryDecodeText<KVXDevice>(
      R"({"uuid": "d", "extraInfo": {"zbPaireds": {"c": {"productId": "P"}}, "hostId": "h"}})");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->extraInfo->zbPaireds);
  EXPECT_EQ(d->extraInfo->hostID, "h");
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(DeviceExtraInfo, EncodesInKeyOrder) {
  X x = decodeExtra(R"({"linkingSpotifyId": "sp", "linkedDeviceIds": ["a"], "irRemote": {"rid": 1},
    "ipCamInf": {"url": "u", "port": 80}, "zbPaireds": {"c": {"zbDatas": {}, "srcAddr": 1, "productId": "P"}},
    "mdkey": "m", "meshDkey": [-128, 127], "elementInfos": {"1": {}}, "eventSupport": [5],
    "bleMesh": {"uuid": "b", "networkKeys": ["n"], "appKeys": ["a"]}, "seriesNo": "s", "hostId": "h"})");
  EXPECT_EQ(x.toJson().dump(),
            R"({"hostId":"h","seriesNo":"s","bleMesh":{"appKeys":["a"],"networkKeys":["n"],"uuid":"b"},)"
            R"("eventSupport":[5],"elementInfos":{"1":{}},"meshDkey":[-128,127],"mdkey":"m",)"
            R"("zbPaireds":{"c":{"productId":"P","srcAddr":1,"zbDatas":{}}},"ipCamInf":{"port":80,"url":"u"},)"
            R"("irRemote":{"rid":1},"linkedDeviceIds":["a"],"linkingSpotifyId":"sp"})");
}

TEST(DeviceExtraInfo, MeshKeyEntriesAndCopiesShareTheCamera) {
  X x;
  x.meshDkey = std::vector<std::optional<std::int8_t>>{1, std::nullopt, -3};
  EXPECT_EQ(x.toJson().dump(), R"({"meshDkey":[1,null,-3]})");
  EXPECT_EQ(toOptionalInt8Array({}), (std::vector<std::optional<std::int8_t>>{}));
  EXPECT_EQ(toOptionalInt8Array({5, -6}), (std::vector<std::optional<std::int8_t>>{5, -6}));
  EXPECT_FALSE(x.linkingSpotifyId);

  x.ipCamInf = std::make_shared<KVXCameraInfo>();
  X copy = x;
  copy.ipCamInf->url = "changed";
  EXPECT_EQ(x.ipCamInf->url, "changed");
}

// The strict parts of the extra information: present keys only, in key order,
// whatever order they came in; a paired device always writes its three keys.
TEST(DeviceExtraInfo, PartsEncodeInKeyOrderAndRoundTrip) {
  using dizodi::test::reencoded;
  struct Case {
    std::string (*reencode)(const std::string&);
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {&reencoded<ZigbeeData>, R"({"name": "z", "modelID": "m", "lqi": 200, "feature": 3, "deviceType": 2, "data": 1})",
       R"({"data":1,"deviceType":2,"feature":3,"lqi":200,"modelID":"m","name":"z"})"},
      {&reencoded<ZigbeeData>, R"({"lqi": null, "name": "z", "other": 1})", R"({"name":"z"})"},
      {&reencoded<ZigbeeData>, "{}", "{}"},
      {&reencoded<BleMesh>, R"({"uuid": "b", "appKeys": []})", R"({"appKeys":[],"uuid":"b"})"},
      {&reencoded<ZbPairedDevice>,
       R"({"zbDatas": {"2": {"lqi": 9, "data": 1}, "1": {}}, "srcAddr": -1, "productId": "P"})",
       R"({"productId":"P","srcAddr":-1,"zbDatas":{"1":{},"2":{"data":1,"lqi":9}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reencode(c.in), c.out) << c.in;
  EXPECT_EQ(ZbPairedDevice{}.toJson().dump(), R"({"productId":"","srcAddr":0,"zbDatas":{}})");
}

TEST(DeviceElementInfo, StrictRecords) {
  auto e = KVXDeviceElementInfo::fromJson(Json::parse("{}"));
  EXPECT_EQ(e.toJson().dump(), "{}");
  e = KVXDeviceElementInfo::fromJson(Json::parse(
      R"({"attrInfos": [[1, 2], []], "devType": 4, "deviceType": 3, "attrs": [1], "zigbeeData": {"name": "z"},
          "label": "L", "feature": 2})"));
  EXPECT_EQ(e.toJson().dump(),
            R"({"feature":2,"label":"L","zigbeeData":{"name":"z"},"attrs":[1],"deviceType":3,"devType":4,)"
            R"("attrInfos":[[1,2],[]]})");
  const char* bad[] = {R"({"feature": "x"})", R"({"zigbeeData": {"lqi": "x"}})", R"({"attrInfos": [1]})",
                       R"({"label": 1})"};
  for (const char* text : bad)
    EXPECT_THROW(KVXDeviceElementInfo::fromJson(Json::parse(text)), dizodi::json::DecodeError) << text;
  EXPECT_FALSE(ZigbeeData::fromJson(Json::parse(R"({"lqi": null})")).lqi);
  EXPECT_THROW(BleMesh::fromJson(Json::parse(R"({"appKeys": "k"})")), dizodi::json::DecodeError);
  EXPECT_THROW(ZbPairedDevice::fromJson(Json::parse(R"({"productId": "P", "srcAddr": null, "zbDatas": {}})")),
               dizodi::json::DecodeError);
}

TEST(DeviceCodes, CDevTypeAndPowerType) {
  EXPECT_EQ(dizodi::fromRawValue<KVXDeviceCDevType>(11), KVXDeviceCDevType::LEARN_IR_DEVICE);
  EXPECT_EQ(dizodi::fromRawValue<KVXDeviceCDevType>(32), KVXDeviceCDevType::THIRD_PARTY);
  EXPECT_FALSE(dizodi::fromRawValue<KVXDeviceCDevType>(2));
  EXPECT_FALSE(dizodi::fromRawValue<KVXDeviceCDevType>(33));
  EXPECT_EQ(dizodi::rawValue(KVXDeviceCDevType::IR_DEVICE), 12);
  EXPECT_EQ(dizodi::caseIndex(KVXPowerType::peripheral), 2u);
}

}  // namespace
