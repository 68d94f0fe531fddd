#include "dizodi/records/device/device_extra_info.h"

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::readLenient;
using dizodi::json::readRequired;
using dizodi::json::writeIfPresent;
using dizodi::json::writeRequired;

namespace {
// Bad values of these keys are logged under this name.
constexpr const char* kLogged = "KVXDeviceExtraInfo";
constexpr const char* kSilent = nullptr;
}  // namespace

BleMesh BleMesh::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  BleMesh b;
  b.appKeys = readIfPresent<std::vector<std::string>>(j, "appKeys");
  b.networkKeys = readIfPresent<std::vector<std::string>>(j, "networkKeys");
  b.uuid = readIfPresent<std::string>(j, "uuid");
  return b;
}

OrderedJson BleMesh::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "appKeys", appKeys);
  writeIfPresent(o, "networkKeys", networkKeys);
  writeIfPresent(o, "uuid", uuid);
  return o;
}

ZbPairedDevice ZbPairedDevice::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  ZbPairedDevice z;
  z.productID = readRequired<std::string>(j, "productId");
  z.srcAddr = readRequired<std::int64_t>(j, "srcAddr");
  z.zbDatas = readRequired<std::map<std::string, ZigbeeData>>(j, "zbDatas");
  return z;
}

OrderedJson ZbPairedDevice::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeRequired(o, "productId", productID);
  writeRequired(o, "srcAddr", srcAddr);
  writeRequired(o, "zbDatas", zbDatas);
  return o;
}

std::vector<std::optional<std::int8_t>> toOptionalInt8Array(const std::vector<std::int8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

KVXDeviceExtraInfo KVXDeviceExtraInfo::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXDeviceExtraInfo x;
  x.hostID = readLenient<std::string>(j, "hostId", kSilent);
  x.seriesNo = readLenient<std::string>(j, "seriesNo", kSilent);
  x.bleMesh = readLenient<BleMesh>(j, "bleMesh", kSilent);
  // Absent or null "eventSupport", "meshDkey" and "mdkey" read as empty; a bad
  // value leaves the field absent.
  x.eventSupport = dizodi::json::find(j, "eventSupport")
                       ? readLenient<std::vector<std::int64_t>>(j, "eventSupport", kSilent)
                       : std::vector<std::int64_t>{};
  x.elementInfos = readLenient<std::map<std::string, KVXDeviceElementInfo>>(j, "elementInfos", kSilent);
  if (dizodi::json::find(j, "meshDkey")) {
    if (auto bytes = readLenient<std::vector<std::int8_t>>(j, "meshDkey", kLogged))
      x.meshDkey = toOptionalInt8Array(*bytes);
  } else {
    x.meshDkey.emplace();
  }
  x.mDkey = dizodi::json::find(j, "mdkey") ? readLenient<std::string>(j, "mdkey", kLogged) : std::string();
  x.zbPaireds = readLenient<std::map<std::string, ZbPairedDevice>>(j, "zbPaireds", kLogged);
  x.ipCamInf = readLenient<std::shared_ptr<KVXCameraInfo>>(j, "ipCamInf", kLogged).value_or(nullptr);
  x.linkedDeviceIds = readLenient<std::vector<std::string>>(j, "linkedDeviceIds", kLogged);
  x.irRemote = readLenient<KVXIrRemoteInfo>(j, "irRemote", kLogged);
  x.linkingSpotifyId = readLenient<std::string>(j, "linkingSpotifyId", kLogged);
  return x;
}

OrderedJson KVXDeviceExtraInfo::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "hostId", hostID);
  writeIfPresent(o, "seriesNo", seriesNo);
  writeIfPresent(o, "bleMesh", bleMesh);
  writeIfPresent(o, "eventSupport", eventSupport);
  writeIfPresent(o, "elementInfos", elementInfos);
  writeIfPresent(o, "meshDkey", meshDkey);
  writeIfPresent(o, "mdkey", mDkey);
  writeIfPresent(o, "zbPaireds", zbPaireds);
  if (ipCamInf) o["ipCamInf"] = ipCamInf->toJson();
  writeIfPresent(o, "irRemote", irRemote);
  writeIfPresent(o, "linkedDeviceIds", linkedDeviceIds);
  writeIfPresent(o, "linkingSpotifyId", linkingSpotifyId);
  return o;
}
