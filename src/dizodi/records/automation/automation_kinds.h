#pragma once
// Code tables of the automation side: trigger event states, the automation
// kinds of a smart and the owner kinds of scenarios, schedules and command
// targets. Records carry these as plain integers; convert with
// dizodi::fromRawValue<E>(raw), which gives nothing for an unlisted number.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "dizodi/core/enum_table.h"
#include "dizodi/frames/command_type.h"
#include "dizodi/frames/command_values.h"
#include "dizodi/records/ir/ir_code_tables.h"

// The event states an automation can wait for on a device. In JSON a bare
// number; a number that names no case fails the decode.
enum class KVXEventStateType : std::int64_t {
  OnOff = 1,
  On = 2,
  Off = 3,
  DoorOpenClose = 5,
  DoorOpen = 6,
  DoorClose = 7,
  BatteryLE = 11,
  BatteryGE = 12,
  SinglePress = 13,
  DoublePress = 14,
  LongPress = 15,
  FireAlarm = 16,
  Motion = 17,
  NoMotion = 18,
  LightCondLE = 19,
  LightCondGE = 20,
  TempIN = 21,
  TempLE = 22,
  TempGE = 23,
  HumidIN = 25,
  HumidLE = 26,
  HumidGE = 27,
  NoMotionFromMotion = 30,
  SmokeEvent = 55,
  AcControl = 257,
  StartStop = 258,
  Start = 259,
  Stop = 260,
  ActGenericNumber = 261,
};

template <>
struct dizodi::EnumTraits<KVXEventStateType> {
  using Raw = std::int64_t;
  using C = EnumCase<KVXEventStateType, Raw>;
  using E = KVXEventStateType;
  static constexpr std::array cases{
      C{E::OnOff, 1, "OnOff"},
      C{E::On, 2, "On"},
      C{E::Off, 3, "Off"},
      C{E::DoorOpenClose, 5, "DoorOpenClose"},
      C{E::DoorOpen, 6, "DoorOpen"},
      C{E::DoorClose, 7, "DoorClose"},
      C{E::BatteryLE, 11, "BatteryLE"},
      C{E::BatteryGE, 12, "BatteryGE"},
      C{E::SinglePress, 13, "SinglePress"},
      C{E::DoublePress, 14, "DoublePress"},
      C{E::LongPress, 15, "LongPress"},
      C{E::FireAlarm, 16, "FireAlarm"},
      C{E::Motion, 17, "Motion"},
      C{E::NoMotion, 18, "NoMotion"},
      C{E::LightCondLE, 19, "LightCondLE"},
      C{E::LightCondGE, 20, "LightCondGE"},
      C{E::TempIN, 21, "TempIN"},
      C{E::TempLE, 22, "TempLE"},
      C{E::TempGE, 23, "TempGE"},
      C{E::HumidIN, 25, "HumidIN"},
      C{E::HumidLE, 26, "HumidLE"},
      C{E::HumidGE, 27, "HumidGE"},
      C{E::NoMotionFromMotion, 30, "NoMotionFromMotion"},
      C{E::SmokeEvent, 55, "SmokeEvent"},
      C{E::AcControl, 257, "AcControl"},
      C{E::StartStop, 258, "StartStop"},
      C{E::Start, 259, "Start"},
      C{E::Stop, 260, "Stop"},
      C{E::ActGenericNumber, 261, "ActGenericNumber"},
  };
};

// The automation kind of a smart whose kind is automation (its sub-type).
enum class KVXSmartAutomationType : std::int64_t {
  TYPE_MIX_OR = 0,
  TYPE_MIX_AND = 1,
  TYPE_STAIR_SWITCH = 64,
  TYPE_NOTIFICATION = 65,
  TYPE_MOTION_DETECTED = 66,
  TYPE_NOMOTION_DETECTED_SIMULATE = 67,
  TYPE_NOMOTION_DETECTED = 68,
  TYPE_DOOR_SENSOR_DETECTED = 69,
  TYPE_SELF_REVERSE = 70,
  TYPE_SMART_AC = 128,
};

template <>
struct dizodi::EnumTraits<KVXSmartAutomationType> {
  using Raw = std::int64_t;
  using C = EnumCase<KVXSmartAutomationType, Raw>;
  using E = KVXSmartAutomationType;
  static constexpr std::array cases{
      C{E::TYPE_MIX_OR, 0, "TYPE_MIX_OR"},
      C{E::TYPE_MIX_AND, 1, "TYPE_MIX_AND"},
      C{E::TYPE_STAIR_SWITCH, 64, "TYPE_STAIR_SWITCH"},
      C{E::TYPE_NOTIFICATION, 65, "TYPE_NOTIFICATION"},
      C{E::TYPE_MOTION_DETECTED, 66, "TYPE_MOTION_DETECTED"},
      C{E::TYPE_NOMOTION_DETECTED_SIMULATE, 67, "TYPE_NOMOTION_DETECTED_SIMULATE"},
      C{E::TYPE_NOMOTION_DETECTED, 68, "TYPE_NOMOTION_DETECTED"},
      C{E::TYPE_DOOR_SENSOR_DETECTED, 69, "TYPE_DOOR_SENSOR_DETECTED"},
      C{E::TYPE_SELF_REVERSE, 70, "TYPE_SELF_REVERSE"},
      C{E::TYPE_SMART_AC, 128, "TYPE_SMART_AC"},
  };
};

// What owns a scenario or schedule, or what a command is aimed at. Records
// carry the raw integer (`ownerType`, `targetTo`).
enum class KVXOwnerType : std::int64_t {
  device = 1,
  group = 2,
  location = 3,
  scenario = 4,
  schedule = 5,
  automation = 6,
  smart = 11,
};

template <>
struct dizodi::EnumTraits<KVXOwnerType> {
  using Raw = std::int64_t;
  using C = EnumCase<KVXOwnerType, Raw>;
  using E = KVXOwnerType;
  static constexpr std::array cases{
      C{E::device, 1, "device"},     C{E::group, 2, "group"},       C{E::location, 3, "location"},
      C{E::scenario, 4, "scenario"}, C{E::schedule, 5, "schedule"}, C{E::automation, 6, "automation"},
      C{E::smart, 11, "smart"},
  };
};

// What one element of a smart command does, typed. Build it from one of the
// case structs (`KVXSmartCmdType t = KVXSmartCmdType::onOff{true};`) and read
// it back with `as<Case>()`. Equal when case and every payload value are.
class KVXSmartCmdType {
 public:
  struct openClose {
    KVXOpenCloseValue value = KVXOpenCloseValue::close;
    friend bool operator==(const openClose&, const openClose&) = default;
  };
  struct onOff {
    bool isOn = false;
    friend bool operator==(const onOff&, const onOff&) = default;
  };
  struct brightnessKelvin {
    std::optional<std::int64_t> b;  // brightness
    std::optional<std::int64_t> k;  // colour temperature
    friend bool operator==(const brightnessKelvin&, const brightnessKelvin&) = default;
  };
  struct color {
    std::optional<double> h;
    std::optional<double> s;
    std::optional<double> v;
    friend bool operator==(const color&, const color&) = default;
  };
  struct switchingOnOff {
    friend bool operator==(const switchingOnOff&, const switchingOnOff&) = default;
  };
  struct syncOnOffState {
    friend bool operator==(const syncOnOffState&, const syncOnOffState&) = default;
  };
  struct syncReverseOnOffState {
    friend bool operator==(const syncReverseOnOffState&, const syncReverseOnOffState&) = default;
  };
  struct changeBrightness {
    bool isIncrease = false;
    friend bool operator==(const changeBrightness&, const changeBrightness&) = default;
  };
  struct changeKelvin {
    bool isIncrease = false;
    friend bool operator==(const changeKelvin&, const changeKelvin&) = default;
  };
  struct controlAirConditioner {
    std::optional<bool> isOn;
    std::optional<KVXIrAcModeType> mode;
    std::optional<std::int64_t> temperature;
    std::optional<KVXIrAcFanType> fan;
    std::optional<KVXIrAcSwingType> swing;
    std::optional<std::int64_t> other;
    friend bool operator==(const controlAirConditioner&, const controlAirConditioner&) = default;
  };
  struct startStop {
    KVXStartStopValue value = KVXStartStopValue::stop;
    friend bool operator==(const startStop&, const startStop&) = default;
  };
  struct actWithGenericNumber {
    std::int64_t value = 0;
    friend bool operator==(const actWithGenericNumber&, const actWithGenericNumber&) = default;
  };

  // The cases in declaration order.
  using Value =
      std::variant<openClose, onOff, brightnessKelvin, color, switchingOnOff, syncOnOffState, syncReverseOnOffState,
                   changeBrightness, changeKelvin, controlAirConditioner, startStop, actWithGenericNumber>;

  template <class C>
  requires std::is_constructible_v<Value, C> KVXSmartCmdType(C c) : value_(std::move(c)) {}

  const Value& value() const noexcept { return value_; }
  template <class C>
  const C* as() const noexcept {
    return std::get_if<C>(&value_);
  }
  template <class C>
  bool is() const noexcept {
    return std::holds_alternative<C>(value_);
  }

  // The command kinds an automation event state can be paired with, each with
  // a default payload.
  static std::vector<KVXSmartCmdType> getListCmdTypesSupportFor(KVXEventStateType eventStateType);

  friend bool operator==(const KVXSmartCmdType&, const KVXSmartCmdType&) = default;

 private:
  Value value_;
};

template <>
struct std::hash<KVXSmartCmdType> {
  std::size_t operator()(const KVXSmartCmdType& t) const noexcept;
};

namespace dizodi::detail {
// The kinds without parameters or with a direction alone: switching, the two
// synchronisations and the brightness and colour-temperature steps.
std::optional<KVXSmartCmdType> stepOrSwitchKind(KVXCommandType type);
}  // namespace dizodi::detail
