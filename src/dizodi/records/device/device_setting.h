#pragma once
// One configurable behaviour of a device with its current value, as a device's
// settings reply reports it.
#include <memory>
#include <optional>

#include "dizodi/frames/cmd_value.h"

enum class KVXDeviceSettingType {
  TouchAllow,       // touch control lock; its value is a KVXDeviceTouchSetting
  SettingNoMotion,  // no-motion setting of a motion sensor; reported without a value
  Unknow,           // any other setting
};

struct KVXDeviceSetting {
  // Absent when the reply's setting block was too short to name a type.
  std::optional<KVXDeviceSettingType> settingType;
  std::shared_ptr<KVXCmdValue> settingValue;  // null when there is none
};
