// The device list read straight from the parser's events gives what the
// tree gives: the same devices and log lines, or the same error (path and
// reason), over a corpus of every key made bad in every way.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/core/json.h"
#include "dizodi/records/device/device.h"

#include "support/log_capture.h"

namespace {

using dizodi::json::DecodeError;
using dizodi::json::Json;
using Devices = std::vector<KVXDevice>;

// A device with every key the record reads, its extra info with every key.
const char* const kFullListDevice = R"({
  "nwkAddr": "0x1a2b", "endpoint": "1", "label": "Hall", "desc": "by the door", "protocolCtl": 20,
  "features": [1, 9], "firmCode": 7, "firmVer": "1.2.3", "partnerId": "p-1", "elementIds": [2, 3],
  "productInfos": [30, 3, 0],
  "extraInfo": {
    "hostId": "h-1", "seriesNo": "s-1",
    "bleMesh": {"appKeys": ["AA"], "networkKeys": ["BB"], "uuid": "m-1"},
    "eventSupport": [50, 53],
    "elementInfos": {"4": {"feature": 1, "label": "in", "attrs": [1], "deviceType": 2}},
    "meshDkey": [12, -45, 127, -128], "mdkey": "0CD3",
    "zbPaireds": {"z1": {"productId": "zp", "srcAddr": 9, "zbDatas": {"1": {"data": 1, "lqi": 200, "name": "n"}}}},
    "ipCamInf": {"model": "cam", "port": 554, "url": "10.0.0.2", "usrId": "u", "pwd": "p"},
    "linkedDeviceIds": ["d-2"],
    "irRemote": {"uuid": "ir-1", "rid": 3, "modes": [1, 2]},
    "linkingSpotifyId": "sp-1"
  },
  "srcAddr": 6699, "locationId": "loc-1", "mac": "A1B2C3D4E5F6",
  "elementInfos": {
    "2": {"feature": 1, "label": "left", "zigbeeData": {"data": 1, "deviceType": 2, "feature": 3, "lqi": 4,
                                                         "modelID": "m", "name": "z"},
          "attrs": [1, 30], "deviceType": 2, "devType": 1, "attrInfos": [[1, 0], [30, 1]]},
    "3": {"label": "right"}
  },
  "productId": "FXBMSWIT00514505", "userId": "u-1", "createdAt": "2024-05-01T10:00:00Z",
  "updatedAt": "2024-05-02T10:00:00Z", "uuid": "dev-1", "groupId": "g-1", "rootUuid": "hub-1",
  "eid": 3, "cdev": 12, "link": 64, "linkId": "lnk-1"
})";

// Values of every kind, and numbers at and past the ends of each range.
const std::vector<std::string> kValues = {
    "null",
    "true",
    "0",
    "-1",
    "127",
    "-129",
    "1.5",
    "2.0",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775809",
    "18446744073709551616",
    "1e19",
    R"("x")",
    R"("\u00e9")",
    "[]",
    R"([1, "a"])",
    "[null]",
    "[[1]]",
    "{}",
    R"({"a": 1})",
    R"({"label": 5})",
};

std::string outcome(const std::string& text, bool streamed) {
  dizodi::test::LogCapture logs;
  std::string out;
  try {
    const Devices devices =
        streamed ? dizodi::json::decodeText<Devices>(text) : dizodi::json::decode<Devices>(dizodi::json::parse(text));
    for (const auto& d : devices) out += dizodi::json::dumpText(d.toJson()) + "\n";
  } catch (const DecodeError& e) {
    // The log lines of a list that fails are left aside: a nested record
    // read from events logs the keys it drops when it ends, where the tree
    // may have stopped at an earlier bad key of the device.
    return "error " + e.path() + ": " + e.reason();
  }
  for (const auto& line : logs.lines()) out += "\nlog " + line;
  return out;
}

// The device at `at` (a path of keys below the device) set to each value, or
// taken away; each in a list after a good device.
std::vector<std::string> corpus() {
  const Json full = Json::parse(kFullListDevice);
  std::vector<Json::json_pointer> paths;
  auto addKeys = [&](const Json::json_pointer& at) {
    for (const auto& [key, v] : full[at].items()) paths.push_back(at / key);
  };
  for (const char* at :
       {"", "/extraInfo", "/extraInfo/bleMesh", "/extraInfo/zbPaireds/z1", "/extraInfo/zbPaireds/z1/zbDatas/1",
        "/elementInfos/2", "/elementInfos/2/zigbeeData", "/extraInfo/ipCamInf", "/extraInfo/irRemote"})
    addKeys(Json::json_pointer(at));
  paths.push_back(Json::json_pointer("/features/1"));
  paths.push_back(Json::json_pointer("/extraInfo/meshDkey/2"));
  paths.push_back(Json::json_pointer("/elementInfos/2/attrInfos/1/0"));

  const std::string good = full.dump();
  std::vector<std::string> out;
  auto inList = [&](const std::string& device) { out.push_back("[" + good + "," + device + "]"); };
  for (const auto& path : paths) {
    Json without = full;
    Json& parent = without[path.parent_pointer()];
    if (parent.is_array()) {
      parent.erase(std::stoul(path.back()));
    } else {
      parent.erase(path.back());
    }
    inList(without.dump());
    for (const auto& value : kValues) {
      Json bad = full;
      bad[path] = Json::parse(value);
      inList(bad.dump());
    }
  }
  // A key repeated: the value before or after the good one, at the top and inside the extra info.
  for (const auto& value : kValues) {
    for (const char* key : {"label", "features", "extraInfo", "elementInfos", "cdev"}) {
      inList("{\"" + std::string(key) + "\":" + value + "," + good.substr(1));
      inList(good.substr(0, good.size() - 1) + ",\"" + key + "\":" + value + "}");
    }
    for (const char* key : {"mdkey", "meshDkey", "bleMesh", "ipCamInf", "eventSupport"}) {
      std::string text = good;
      text.insert(text.find("\"extraInfo\":{") + 13, "\"" + std::string(key) + "\":" + value + ",");
      inList(text);
    }
  }
  // Several bad keys at once, in orders unlike the record's; the text not
  // being JSON after a bad value; a text that is not UTF-8.
  inList(R"({"uuid": 1, "label": 2, "extraInfo": {"mdkey": 1, "meshDkey": "x", "hostId": 3}})");
  inList(R"({"extraInfo": {"zbPaireds": {"b": {}, "a": {"productId": 1}}, "linkedDeviceIds": [1]}, "cdev": "1"})");
  out.push_back("[" + good + R"(,{"label": 1},{"label": )");
  out.push_back("[" + good + ",{\"label\": \"\xC3\x28\"}]");
  out.push_back("[" + good + "," + good + "] x");
  return out;
}

TEST(DeviceListDecode, EventsGiveWhatTheTreeGives) {
  const auto texts = corpus();
  ASSERT_GT(texts.size(), 1000u);
  int failures = 0;
  for (const auto& text : texts) {
    const std::string streamed = outcome(text, true);
    if (streamed.starts_with("error")) ++failures;
    EXPECT_EQ(streamed, outcome(text, false)) << text;
  }
  EXPECT_GT(failures, 300) << "the corpus holds bad devices";
  EXPECT_LT(failures, static_cast<int>(texts.size()) - 300) << "and good ones";
}

}  // namespace
