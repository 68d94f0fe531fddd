/*
 * Converts a network record to and from JSON, using the same three keys both ways.
 */
#include "dizodi/records/ble/wifi_info.h"

#include "dizodi/core/json.h"

using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

KVXWifiInfo KVXWifiInfo::fromJson(const dizodi::json::Json& j) {
  dizodi::json::requireObject(j);
  // The SSID has no setter, so it has to go in through the constructor.
  return KVXWifiInfo(readIfPresent<std::string>(j, "ssid"), readIfPresent<KVXWifiAuthenticationMethod>(j, "authType"),
                     readIfPresent<std::int64_t>(j, "rssi"));
}

dizodi::json::OrderedJson KVXWifiInfo::toJson() const {
  // Starting from an object makes a record with nothing set an empty object.
  dizodi::json::OrderedJson o = dizodi::json::OrderedJson::object();
  writeIfPresent(o, "ssid", ssid_);
  writeIfPresent(o, "authType", authType);
  writeIfPresent(o, "rssi", rssi);
  return o;
}
