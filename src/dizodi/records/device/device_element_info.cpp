#include "dizodi/records/device/device_element_info.h"

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

ZigbeeData ZigbeeData::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  ZigbeeData z;
  z.data = readIfPresent<std::int64_t>(j, "data");
  z.deviceType = readIfPresent<std::int64_t>(j, "deviceType");
  z.feature = readIfPresent<std::int64_t>(j, "feature");
  z.lqi = readIfPresent<std::int64_t>(j, "lqi");
  z.modelID = readIfPresent<std::string>(j, "modelID");
  z.name = readIfPresent<std::string>(j, "name");
  return z;
}

OrderedJson ZigbeeData::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "data", data);
  writeIfPresent(o, "deviceType", deviceType);
  writeIfPresent(o, "feature", feature);
  writeIfPresent(o, "lqi", lqi);
  writeIfPresent(o, "modelID", modelID);
  writeIfPresent(o, "name", name);
  return o;
}

KVXDeviceElementInfo KVXDeviceElementInfo::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXDeviceElementInfo e;
  e.feature = readIfPresent<std::int64_t>(j, "feature");
  e.label = readIfPresent<std::string>(j, "label");
  e.zigbeeData = readIfPresent<ZigbeeData>(j, "zigbeeData");
  e.attrs = readIfPresent<std::vector<std::int64_t>>(j, "attrs");
  e.deviceType = readIfPresent<std::int64_t>(j, "deviceType");
  e.devType = readIfPresent<std::int64_t>(j, "devType");
  e.attrInfos = readIfPresent<std::vector<std::vector<std::int64_t>>>(j, "attrInfos");
  return e;
}

OrderedJson KVXDeviceElementInfo::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "feature", feature);
  writeIfPresent(o, "label", label);
  writeIfPresent(o, "zigbeeData", zigbeeData);
  writeIfPresent(o, "attrs", attrs);
  writeIfPresent(o, "deviceType", deviceType);
  writeIfPresent(o, "devType", devType);
  writeIfPresent(o, "attrInfos", attrInfos);
  return o;
}
