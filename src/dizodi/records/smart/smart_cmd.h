#pragma once
// The smart-command record: for one target device, the value each of its
// elements executes; plus the value and its typed view.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/json_fwd.h"
#include "dizodi/frames/command_type.h"
#include "dizodi/records/automation/automation_kinds.h"

// The value one element of a smart command executes: `cmd` is a KVXCommandType
// raw value followed by that command's parameters.
struct KVXSmartCmdValue {
  std::optional<std::vector<std::int64_t>> cmd;
  std::optional<std::int64_t> delay;
  std::optional<std::int64_t> reversing;

  KVXSmartCmdValue() = default;
  // Sets `delay` and `reversing`, then `cmd` through setCmdType.
  KVXSmartCmdValue(std::optional<KVXSmartCmdType> cmdType, std::optional<std::int64_t> delay,
                   std::optional<std::int64_t> reversing);

  // The typed view of `cmd`; nothing when `cmd` is absent, empty or names no
  // mapped command.
  std::optional<KVXSmartCmdType> cmdType() const;
  // Replaces `cmd` with the array of `type` (a brightness or kelvin step is
  // its code alone). Nothing leaves `cmd` as it is, as does a
  // brightnessKelvin with a missing part. A colour component that is not finite or has no 64-bit integer form
  // leaves `cmd` absent: such a value cannot be sent.
  void setCmdType(const std::optional<KVXSmartCmdType>& type);

  static KVXSmartCmdValue fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

struct KVXDevice;

// One command of a smart, aimed at one device. Equal and hashed by `uuid`.
struct KVXSmartCmd {
  std::optional<std::vector<std::string>> extra;
  std::optional<std::map<std::string, KVXSmartCmdValue>> cmds;  // keyed by element id (decimal text)
  std::optional<std::int64_t> filter;  // KVXProductCategoryType raw value of the target's product
  std::optional<std::string> smartID;
  std::optional<std::int64_t> target;  // 1: a device
  std::optional<std::string> targetID;
  std::optional<std::int64_t> type;
  std::optional<std::string> userID;
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;
  std::optional<std::string> uuid;
  std::optional<std::int64_t> cfm;
  std::optional<std::int64_t> linkType;

  KVXSmartCmd() = default;
  // Every field but `cfm` and `linkType`, which stay absent.
  KVXSmartCmd(std::optional<std::vector<std::string>> extra,
              std::optional<std::map<std::string, KVXSmartCmdValue>> cmds, std::optional<std::int64_t> filter,
              std::optional<std::string> smartID, std::optional<std::int64_t> target,
              std::optional<std::string> targetID, std::optional<std::int64_t> type, std::optional<std::string> userID,
              std::optional<std::string> createdAt, std::optional<std::string> updatedAt,
              std::optional<std::string> uuid);

  // A command for the cached device `deviceId`: `cmdValue` for each element
  // (an absent value gives an empty map), `filter` the category of the
  // device's product (0 when the device or its product is unknown), target 1.
  KVXSmartCmd(const std::string& deviceId, const std::vector<std::string>& elementIds,
              const std::optional<KVXSmartCmdValue>& cmdValue);
  // The same with the device's record given (none when the cache does not
  // hold it); the initialiser above finds it in the data cache.
  KVXSmartCmd(const std::string& deviceId, const std::vector<std::string>& elementIds,
              const std::optional<KVXSmartCmdValue>& cmdValue, const std::optional<KVXDevice>& device);

  static KVXSmartCmd fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;

  friend bool operator==(const KVXSmartCmd& a, const KVXSmartCmd& b) { return a.uuid == b.uuid; }
};

template <>
struct std::hash<KVXSmartCmd> {
  std::size_t operator()(const KVXSmartCmd& c) const noexcept;
};
