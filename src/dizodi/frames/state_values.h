#pragma once
// State and setting values: what sensors and presence detectors report
// (lux, smoke, battery, temperature and humidity, motion, single- and
// multi-zone presence) and the device settings the app reads and writes
// (zone sensitivity, touch lock, button lock).
//
// The from-bytes factories never fail: bytes that are missing leave a field at
// its default. The sending factories return nullptr for a number that does not
// fit its 16-bit field or data over the block's 127 bytes.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dizodi/core/enum_table.h"
#include "dizodi/frames/cmd_value.h"

enum class KVXEventMotionValueType : std::int64_t { NoMotion = 0, Motion = 1 };

template <>
struct dizodi::EnumTraits<KVXEventMotionValueType> {
  using Raw = std::int64_t;
  using E = KVXEventMotionValueType;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{C{E::NoMotion, 0, "NoMotion"}, C{E::Motion, 1, "Motion"}};
};

enum class KVXSensitiveValue : std::int64_t { low = 1, medium = 2, high = 3, disable = 255 };

template <>
struct dizodi::EnumTraits<KVXSensitiveValue> {
  using Raw = std::int64_t;
  using E = KVXSensitiveValue;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{C{E::low, 1, "low"}, C{E::medium, 2, "medium"}, C{E::high, 3, "high"},
                                    C{E::disable, 255, "disable"}};
};

// Presence in one zone: present (with the number the device reports), not
// present, or not updated.
struct KVXZonePresenceStatus {
  enum class Kind { presence, nonPresence, notUpdate };

  Kind kind = Kind::nonPresence;
  std::int64_t numberPresence = 0;  // meaningful for `presence` only

  static KVXZonePresenceStatus presence(std::int64_t numberPresence) { return {Kind::presence, numberPresence}; }
  static KVXZonePresenceStatus nonPresence() { return {Kind::nonPresence, 0}; }
  static KVXZonePresenceStatus notUpdate() { return {Kind::notUpdate, 0}; }

  friend bool operator==(const KVXZonePresenceStatus& a, const KVXZonePresenceStatus& b) {
    return a.kind == b.kind && (a.kind != Kind::presence || a.numberPresence == b.numberPresence);
  }
};

struct KVXPresenceZoneStatusValue {
  std::optional<std::int64_t> zoneIndex;
  std::optional<KVXZonePresenceStatus> status;

  friend bool operator==(const KVXPresenceZoneStatusValue&, const KVXPresenceZoneStatusValue&) = default;
};

struct KVXSettingZoneSensitiveValue {
  std::optional<std::int64_t> zoneIndex;
  std::optional<KVXSensitiveValue> sensitive;

  friend bool operator==(const KVXSettingZoneSensitiveValue&, const KVXSettingZoneSensitiveValue&) = default;
};

// ---- reported values ----

class KVXValueEventLux : public KVXCmdValue {
 public:
  KVXValueEventLux() : KVXCmdValue(KVXCommandType::EVENT_LUX, {}) {}
  static std::shared_ptr<KVXValueEventLux> fromValueBytes(std::span<const std::uint8_t> bytes);

  std::int64_t luxValue = 0;
};

class KVXStateSmokeEvent : public KVXCmdValue {
 public:
  KVXStateSmokeEvent() : KVXCmdValue(KVXCommandType::EVENT_SMOKE, {}) {}
  static std::shared_ptr<KVXStateSmokeEvent> make(bool isSmoke);
  static std::shared_ptr<KVXStateSmokeEvent> fromValueBytes(std::span<const std::uint8_t> bytes);

  bool isSmoke = false;
};

class KVXValueBattery : public KVXCmdValue {
 public:
  KVXValueBattery() : KVXCmdValue(KVXCommandType::BATTERY, {}) {}
  static std::shared_ptr<KVXValueBattery> fromValueBytes(std::span<const std::uint8_t> bytes);

  std::int64_t batteryValue = 0;
};

// Temperature in degrees (tenths on the wire, two's complement, so readings
// below zero come out negative) and relative humidity (unscaled).
class KVXValueTempHum : public KVXCmdValue {
 public:
  KVXValueTempHum() : KVXCmdValue(KVXCommandType::EVENT_TEMP_HUMID, {}) {}
  // EVENT_TEMP_HUMID: temperature from bytes 0-1, humidity from bytes 2-3.
  static std::shared_ptr<KVXValueTempHum> fromTempAndHumBytes(std::span<const std::uint8_t> bytes);
  // EVENT_TEMP: temperature from at most two bytes.
  static std::shared_ptr<KVXValueTempHum> fromTemperatureBytes(std::span<const std::uint8_t> bytes);
  // EVENT_HUMID: humidity from at most two bytes.
  static std::shared_ptr<KVXValueTempHum> fromHumidityBytes(std::span<const std::uint8_t> bytes);

  double temperatureValue = 0;
  double humidityValue = 0;
};

class KVXValueEventMotion : public KVXCmdValue {
 public:
  KVXValueEventMotion() : KVXCmdValue(KVXCommandType::EVENT_MOTION, {}) {}
  static std::shared_ptr<KVXValueEventMotion> fromValueBytes(std::span<const std::uint8_t> bytes);

  KVXEventMotionValueType motionEventValue = KVXEventMotionValueType::Motion;
};

class KVXStatePresenceSingleZone : public KVXCmdValue {
 public:
  KVXStatePresenceSingleZone() : KVXCmdValue(KVXCommandType::EVT_PRESENCE_SINGLE_ZONE, {}) {}
  static std::shared_ptr<KVXStatePresenceSingleZone> fromValueBytes(std::span<const std::uint8_t> bytes);

  std::optional<KVXZonePresenceStatus> presenceStatus;
};

// Multi-zone presence: the zone matrix's sizes, the zone count and the status
// of each reported zone. A "zone 0" entry reports every zone at once and
// expands to zones 1 to the zone count (at most 256).
class KVXStatePresenceMultilZone : public KVXCmdValue {
 public:
  KVXStatePresenceMultilZone() : KVXCmdValue(KVXCommandType::EVT_PRESENCE_MUTIL_ZONE, {}) {}
  static std::shared_ptr<KVXStatePresenceMultilZone> fromValueBytes(std::span<const std::uint8_t> bytes);

  std::optional<std::int64_t> numberZoneMatrixX = 1;
  std::optional<std::int64_t> numberZoneMatrixY = 1;
  std::optional<std::int64_t> numberZoneMatrixZ = 0;
  std::int64_t numberZoneMatrixIndex = 0;  // the zone count
  std::vector<KVXPresenceZoneStatusValue> zoneStatus;
};

// ---- settings ----

class KVXSettingPresenceZoneSensitive : public KVXCmdValue {
 public:
  KVXSettingPresenceZoneSensitive() : KVXCmdValue(KVXCommandType::SETTING_PRESENCE_ZONE_SENSITVE, {}) {}
  // Writes the number of entries that carry a zone index, then each such entry
  // (zone index, sensitivity; medium when the entry has none). At most 30
  // entries fit the block.
  static std::shared_ptr<KVXSettingPresenceZoneSensitive> make(
      std::vector<KVXSettingZoneSensitiveValue> zoneSensitiveValues);
  static std::shared_ptr<KVXSettingPresenceZoneSensitive> fromValueBytes(std::span<const std::uint8_t> bytes);

  std::optional<std::int64_t> numberZone;
  std::vector<KVXSettingZoneSensitiveValue> zoneSensitiveValues;
};

// Touch control setting: enabled is ff ff on the wire.
class KVXDeviceTouchSetting : public KVXCmdValue {
 public:
  KVXDeviceTouchSetting() : KVXCmdValue(KVXCommandType::TOUCH_SETTING, {}) {}
  static std::shared_ptr<KVXDeviceTouchSetting> make(bool isEnableTouch, std::int64_t autoLockAfterTime);
  static std::shared_ptr<KVXDeviceTouchSetting> fromValueBytes(std::span<const std::uint8_t> bytes);

  std::optional<bool> isEnableTouch;
  std::optional<std::int64_t> lockTouchTime;
};

// Button lock setting: enabled is 00 00 on the wire.
class KVXDeviceSettingLockButton : public KVXCmdValue {
 public:
  KVXDeviceSettingLockButton() : KVXCmdValue(KVXCommandType::SETTING_LOCK_BUTTON, {}) {}
  static std::shared_ptr<KVXDeviceSettingLockButton> make(bool isEnableTouch, std::int64_t autoLockAfterTime);
  static std::shared_ptr<KVXDeviceSettingLockButton> fromValueBytes(std::span<const std::uint8_t> bytes);

  std::optional<bool> isEnableTouch;
  std::optional<std::int64_t> lockTouchTime;
};
