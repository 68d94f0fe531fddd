#pragma once
// A device's extra information: hub and series data, mesh keys, supported
// events, its elements, the Zigbee devices paired through it, the IP camera or
// IR remote behind it and linked devices.
//
// The extra information never fails a device over a bad entry: each key is read
// on its own and a bad value leaves only that field absent (some of them with a
// log line naming the key). Only a value that is not an object fails.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/heap_optional.h"
#include "dizodi/core/json_fwd.h"
#include "dizodi/records/camera/camera_info.h"
#include "dizodi/records/device/device_element_info.h"
#include "dizodi/records/ir/ir_remote_info.h"

// The Bluetooth Mesh keys of a device (strict).
struct BleMesh {
  std::optional<std::vector<std::string>> appKeys{};
  std::optional<std::vector<std::string>> networkKeys{};
  std::optional<std::string> uuid{};

  static BleMesh fromJson(const dizodi::json::Json& j);
  static const dizodi::json::FieldTable<BleMesh>& jsonFields();
  dizodi::json::OrderedJson toJson() const;
};

// A Zigbee device paired through this device (strict, every key required).
struct ZbPairedDevice {
  std::string productID;
  std::int64_t srcAddr = 0;
  std::map<std::string, ZigbeeData> zbDatas;

  static ZbPairedDevice fromJson(const dizodi::json::Json& j);
  static const dizodi::json::FieldTable<ZbPairedDevice>& jsonFields();
  dizodi::json::OrderedJson toJson() const;
};

struct KVXDeviceExtraInfo {
  std::optional<std::string> hostID{};
  std::optional<std::string> seriesNo{};
  std::optional<BleMesh> bleMesh{};
  std::optional<std::vector<std::int64_t>> eventSupport{};
  // A mesh device key as signed bytes; an absent entry is written as null.
  std::optional<std::vector<std::optional<std::int8_t>>> meshDkey{};
  std::optional<std::string> mDkey{};  // "mdkey"
  std::optional<std::map<std::string, KVXDeviceElementInfo>> elementInfos{};
  std::optional<std::map<std::string, ZbPairedDevice>> zbPaireds{};
  std::optional<std::vector<std::string>> linkedDeviceIds{};
  std::optional<std::string> linkingSpotifyId{};
  std::shared_ptr<KVXCameraInfo> ipCamInf{};  // shared by copies; null when absent
  // On the heap: an IR remote is behind few devices, and its description is
  // large.
  dizodi::HeapOptional<KVXIrRemoteInfo> irRemote{};

  static KVXDeviceExtraInfo fromJson(const dizodi::json::Json& j);
  static const dizodi::json::FieldTable<KVXDeviceExtraInfo>& jsonFields();
  dizodi::json::OrderedJson toJson() const;
};

// Each byte as a present entry.
std::vector<std::optional<std::int8_t>> toOptionalInt8Array(const std::vector<std::int8_t>& bytes);
