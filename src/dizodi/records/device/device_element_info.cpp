/*
 * Maps a device element and its Zigbee endpoint data to and from JSON. Each record has one field
 * table, which fromJson passes to readFields and toJson passes to writeFields, so a row added to
 * the table takes effect in both directions. The zigbeeData row of an element refers to a record
 * that has a table of its own, so the two nest.
 */
#include "dizodi/records/device/device_element_info.h"

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;

const dizodi::json::FieldTable<ZigbeeData>& ZigbeeData::jsonFields() {
  using X = ZigbeeData;
  using dizodi::json::field;
  // Built on the first call; the language lets one thread initialise a local static while others
  // wait. The table is allocated and never deleted, so the reference stays usable even while
  // static objects are being destroyed at exit.
  static const auto& table = *new dizodi::json::FieldTable<X>("ZigbeeData", {
                                                                                field<&X::data>("data"),
                                                                                field<&X::deviceType>("deviceType"),
                                                                                field<&X::feature>("feature"),
                                                                                field<&X::lqi>("lqi"),
                                                                                field<&X::modelID>("modelID"),
                                                                                field<&X::name>("name"),
                                                                            });
  return table;
}

ZigbeeData ZigbeeData::fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }

OrderedJson ZigbeeData::toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }

const dizodi::json::FieldTable<KVXDeviceElementInfo>& KVXDeviceElementInfo::jsonFields() {
  using X = KVXDeviceElementInfo;
  using dizodi::json::field;
  // A member of the struct without a row here would be neither read nor written.
  static const auto& table =
      *new dizodi::json::FieldTable<X>("KVXDeviceElementInfo", {
                                                                   field<&X::feature>("feature"),
                                                                   field<&X::label>("label"),
                                                                   field<&X::zigbeeData>("zigbeeData"),
                                                                   field<&X::attrs>("attrs"),
                                                                   field<&X::deviceType>("deviceType"),
                                                                   field<&X::devType>("devType"),
                                                                   field<&X::attrInfos>("attrInfos"),
                                                               });
  return table;
}

KVXDeviceElementInfo KVXDeviceElementInfo::fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }

OrderedJson KVXDeviceElementInfo::toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }
