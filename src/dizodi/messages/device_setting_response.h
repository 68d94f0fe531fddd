#pragma once
// A device's settings reply: the settings of one element of a device.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dizodi/frames/iot_message.h"
#include "dizodi/records/device/device_setting.h"

namespace dizodi::detail {
class RecordLookup;
}  // namespace dizodi::detail

class KVXDeviceSettingResponse : public KVXIotMessage {
 public:
  KVXDeviceSettingResponse() = default;
  // Never fails. The device's uuid is looked up among the selected location's
  // devices in `lookup` (the process's look-up when null).
  explicit KVXDeviceSettingResponse(std::span<const std::uint8_t> bytes,
                                    const dizodi::detail::RecordLookup* lookup = nullptr);

  std::optional<std::string> deviceUUID;
  std::optional<std::int64_t> deviceEID;
  std::optional<std::int64_t> element;
  std::optional<std::int64_t> settingCount;  // as announced; not compared with `settings`
  std::vector<KVXDeviceSetting> settings;    // in frame order

  // One setting from the data of a BLOCK_ATTR_VALUE block: the 16-bit code
  // 0x1001 is the touch setting (its value read from the bytes after the
  // code), 0x0059 the no-motion setting (no value), any other code Unknow;
  // data under two bytes gives neither type nor value.
  static KVXDeviceSetting settingOf(std::span<const std::uint8_t> data);
};
