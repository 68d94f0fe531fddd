#pragma once
// One element of a device (a switch gang, a light channel, a sensor...) and
// the Zigbee endpoint data it may carry. Both decode strictly: a value of the
// wrong type fails the record, and the enclosing record decides what that means.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/heap_optional.h"
#include "dizodi/core/json_fwd.h"

// A Zigbee endpoint as the hub reports it.
struct ZigbeeData {
  std::optional<std::int64_t> data{};
  std::optional<std::int64_t> deviceType{};
  std::optional<std::int64_t> feature{};
  std::optional<std::int64_t> lqi{};
  std::optional<std::string> modelID{};
  std::optional<std::string> name{};

  static ZigbeeData fromJson(const dizodi::json::Json& j);
  static const dizodi::json::FieldTable<ZigbeeData>& jsonFields();
  dizodi::json::OrderedJson toJson() const;
};

struct KVXDeviceElementInfo {
  std::optional<std::int64_t> feature{};
  std::optional<std::string> label{};
  dizodi::HeapOptional<ZigbeeData> zigbeeData{};  // on the heap: only Zigbee elements carry it
  std::optional<std::vector<std::int64_t>> attrs{};
  std::optional<std::int64_t> deviceType{};
  std::optional<std::int64_t> devType{};
  std::optional<std::vector<std::vector<std::int64_t>>> attrInfos{};

  static KVXDeviceElementInfo fromJson(const dizodi::json::Json& j);
  static const dizodi::json::FieldTable<KVXDeviceElementInfo>& jsonFields();
  dizodi::json::OrderedJson toJson() const;
};
