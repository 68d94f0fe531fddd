#pragma once
// The smart-trigger record and the kinds that describe a trigger.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dizodi/core/enum_table.h"
#include "dizodi/core/json_fwd.h"
#include "dizodi/frames/command_type.h"
#include "dizodi/records/automation/automation_kinds.h"

struct KVXDevice;
struct KVXSmart;

enum class KVXSmartTriggerType : std::int64_t { OWNER = 0, EXT = 1 };

template <>
struct dizodi::EnumTraits<KVXSmartTriggerType> {
  using Raw = std::int64_t;
  using C = EnumCase<KVXSmartTriggerType, Raw>;
  static constexpr std::array cases{
      C{KVXSmartTriggerType::OWNER, 0, "OWNER"},
      C{KVXSmartTriggerType::EXT, 1, "EXT"},
  };
};

// How a trigger compares; the library only tells ANY (any change) apart.
enum class KVXSmartTriggerCondition : std::int64_t {
  ANY = 1,
  EQUAL = 2,
  IN = 3,
  BETWEEN = 4,
  LESS_THAN = 5,
  LESS_EQUAL = 6,
  GREATER_THAN = 7,
  GREATER_EQUAL = 8,
  RULE_TO_VALUE = 9,
};

template <>
struct dizodi::EnumTraits<KVXSmartTriggerCondition> {
  using Raw = std::int64_t;
  using C = EnumCase<KVXSmartTriggerCondition, Raw>;
  using E = KVXSmartTriggerCondition;
  static constexpr std::array cases{
      C{E::ANY, 1, "ANY"},
      C{E::EQUAL, 2, "EQUAL"},
      C{E::IN, 3, "IN"},
      C{E::BETWEEN, 4, "BETWEEN"},
      C{E::LESS_THAN, 5, "LESS_THAN"},
      C{E::LESS_EQUAL, 6, "LESS_EQUAL"},
      C{E::GREATER_THAN, 7, "GREATER_THAN"},
      C{E::GREATER_EQUAL, 8, "GREATER_EQUAL"},
      C{E::RULE_TO_VALUE, 9, "RULE_TO_VALUE"},
  };
};

enum class KVXSmartTimeCfgType : std::int64_t {
  GENERIC_TIME = 0,
  MIN_TIME = 1,
  REVERSE_TIME = 2,
  WAITING_TIME = 3,
  OVERRIDE_TIME = 4,
};

template <>
struct dizodi::EnumTraits<KVXSmartTimeCfgType> {
  using Raw = std::int64_t;
  using C = EnumCase<KVXSmartTimeCfgType, Raw>;
  using E = KVXSmartTimeCfgType;
  static constexpr std::array cases{
      C{E::GENERIC_TIME, 0, "GENERIC_TIME"},   C{E::MIN_TIME, 1, "MIN_TIME"},
      C{E::REVERSE_TIME, 2, "REVERSE_TIME"},   C{E::WAITING_TIME, 3, "WAITING_TIME"},
      C{E::OVERRIDE_TIME, 4, "OVERRIDE_TIME"},
  };
};

// The kind of automation a trigger belongs to; in JSON its bare number.
enum class KVXAutomationEventType : std::int64_t {
  StateChange = 1,
  StairSwitch = 2,
  SwitchScene = 3,
  DoorState = 4,
  MotionEvent = 5,
  LuxEvent = 6,
  TempEvent = 7,
  HumidEvent = 8,
  SmokeEvent = 9,
  Notification = 100,
  SelfReverse = 101,
  DoorLock = 102,
};

template <>
struct dizodi::EnumTraits<KVXAutomationEventType> {
  using Raw = std::int64_t;
  using C = EnumCase<KVXAutomationEventType, Raw>;
  using E = KVXAutomationEventType;
  static constexpr std::array cases{
      C{E::StateChange, 1, "StateChange"},   C{E::StairSwitch, 2, "StairSwitch"},
      C{E::SwitchScene, 3, "SwitchScene"},   C{E::DoorState, 4, "DoorState"},
      C{E::MotionEvent, 5, "MotionEvent"},   C{E::LuxEvent, 6, "LuxEvent"},
      C{E::TempEvent, 7, "TempEvent"},       C{E::HumidEvent, 8, "HumidEvent"},
      C{E::SmokeEvent, 9, "SmokeEvent"},     C{E::Notification, 100, "Notification"},
      C{E::SelfReverse, 101, "SelfReverse"}, C{E::DoorLock, 102, "DoorLock"},
  };
};

// One event a trigger waits for. Two cases carry a number (LUX, PRESENCE);
// events are equal when case and number are.
class KVXSmartTriggerEventType {
 public:
  enum class Case {
    OPEN_CLOSE,
    OPENCLOSE_MODE_CLOSE,
    OPENCLOSE_MODE_OPEN,
    OPENCLOSE_MODE_STOP,
    OPENCLOSE_MODE_MOVING,
    BTN_PRESS,
    BTN_PRESS_SINGLE,
    BTN_PRESS_DOUBLE,
    BTN_PRESS_LONG,
    LOCK_UNLOCK,
    DOOR_LOCKED,
    DOOR_UNLOCKED,
    MOTION,
    NO_MOTION,
    MOTION_STATE_CHANGE,
    ON_OFF,
    ON,
    OFF,
    FIRE_ALARM,
    SMOKE_EVENT,
    LUX,
    PRESENCE,
    NON_PRESENCE,
    PRESENCE_CHANGE,
  };

  // A case without a number (LUX and PRESENCE take their number from the
  // factories below).
  constexpr KVXSmartTriggerEventType(Case c) : case_(c) {}
  static constexpr KVXSmartTriggerEventType LUX(std::int64_t luxValue) { return {Case::LUX, luxValue}; }
  static constexpr KVXSmartTriggerEventType PRESENCE(std::int64_t numberPresenceObject) {
    return {Case::PRESENCE, numberPresenceObject};
  }

  // The event of an automation event state; nothing for the comparisons and
  // the air-conditioner, start/stop and generic-number states.
  static std::optional<KVXSmartTriggerEventType> fromEventState(KVXEventStateType eventState);

  // The event a stored value number stands for. Only ANY versus any other
  // condition matters.
  static std::optional<KVXSmartTriggerEventType> getTriggerValueTypeWith(KVXCommandType cmdTriggerType,
                                                                         KVXSmartTriggerCondition condition,
                                                                         std::int64_t cmdValue);

  Case kind() const noexcept { return case_; }
  // The number of LUX (luxValue) and PRESENCE (numberPresenceObject); 0 otherwise.
  std::int64_t payload() const noexcept { return payload_; }
  // The value number written into a trigger's `value`; nothing for the
  // any-change events that carry none.
  std::optional<std::int64_t> cmdValue() const;
  // OPEN_CLOSE, BTN_PRESS, LOCK_UNLOCK, MOTION_STATE_CHANGE, ON_OFF, PRESENCE_CHANGE.
  bool isAnyChange() const noexcept;

  friend bool operator==(const KVXSmartTriggerEventType&, const KVXSmartTriggerEventType&) = default;

 private:
  constexpr KVXSmartTriggerEventType(Case c, std::int64_t payload) : case_(c), payload_(payload) {}
  Case case_;
  std::int64_t payload_ = 0;
};

template <>
struct std::hash<KVXSmartTriggerEventType> {
  std::size_t operator()(const KVXSmartTriggerEventType& e) const noexcept {
    return std::hash<std::int64_t>{}(e.payload()) * 31 + static_cast<std::size_t>(e.kind());
  }
};

// One trigger of a smart. `mix` is the trigger's key on the hub: high 16 bits
// the `eid` of its device, low 16 bits a revision counter starting at 1.
struct KVXSmartTrigger {
  std::optional<std::vector<std::int64_t>> value;  // [command type, event value numbers...]
  std::optional<std::int64_t> conditionEXT;
  std::optional<std::vector<std::int64_t>> valueEXT;  // [command type, event states...]
  std::optional<std::int64_t> elmEXT;
  std::optional<std::vector<std::int64_t>> timeJob;
  std::optional<std::vector<std::int64_t>> timeCFG;  // [KVXSmartTimeCfgType, time]
  std::optional<std::string> userID;
  std::optional<std::int64_t> mix;
  std::optional<std::int64_t> cfm;
  std::optional<std::int64_t> condition;  // a KVXSmartTriggerCondition raw value
  std::optional<std::string> devID;
  std::optional<std::int64_t> elm;
  std::optional<std::string> locID;
  std::optional<std::string> smartID;
  std::optional<std::int64_t> type;  // a KVXSmartTriggerType raw value
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;
  std::optional<std::string> uuid;

  // The JSON keys, one per field in field order.
  enum class CodingKeys {
    value,
    conditionEXT,
    valueEXT,
    elmEXT,
    timeJob,
    timeCFG,
    userID,
    mix,
    cfm,
    condition,
    devID,
    elm,
    locID,
    smartID,
    type,
    createdAt,
    updatedAt,
    uuid,
  };

  // Every field absent.
  KVXSmartTrigger() = default;

  // A trigger on element `triggerElementId` of the cached device `deviceId`
  // for an automation of kind `automationEventType` waiting for
  // `triggerCmdValues`, with an optional second condition (the EXT fields) and
  // time settings. The command head comes from the device's product category
  // (ONOFF for a stair switch), `mix` from the device's `eid` (absent when the
  // device is unknown or its `eid` has no 16-bit form), `userID` from the
  // signed-in user.
  KVXSmartTrigger(std::optional<std::string> uuid, KVXAutomationEventType automationEventType,
                  const std::vector<KVXSmartTriggerEventType>& triggerCmdValues, std::int64_t triggerElementId,
                  std::optional<KVXCommandType> extTriggerCmdType,
                  const std::optional<std::vector<KVXEventStateType>>& extTriggerCmdValues,
                  std::optional<std::int64_t> extTriggerElementId, std::string deviceId, std::string locationId,
                  std::string smartId, std::optional<std::vector<std::int64_t>> timeJob,
                  std::optional<std::int64_t> timeConfig, KVXSmartTriggerType triggerType);
  // The same with what the initialiser above reads from the data cache given:
  // the device's record (none when the cache does not hold it) and the
  // signed-in user's id.
  KVXSmartTrigger(std::optional<std::string> uuid, KVXAutomationEventType automationEventType,
                  const std::vector<KVXSmartTriggerEventType>& triggerCmdValues, std::int64_t triggerElementId,
                  std::optional<KVXCommandType> extTriggerCmdType,
                  const std::optional<std::vector<KVXEventStateType>>& extTriggerCmdValues,
                  std::optional<std::int64_t> extTriggerElementId, std::string deviceId, std::string locationId,
                  std::string smartId, std::optional<std::vector<std::int64_t>> timeJob,
                  std::optional<std::int64_t> timeConfig, KVXSmartTriggerType triggerType,
                  const std::optional<KVXDevice>& device, std::optional<std::string> signedInUserId);

  static KVXSmartTrigger fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;

  std::optional<KVXSmartTriggerType> triggerType() const;
  std::optional<KVXSmartTriggerCondition> triggerConditionType() const;
  std::optional<KVXCommandType> triggerCmdType() const;
  // The events the trigger waits for, read back from `value` and `condition`.
  // `smartList` is the cached smarts: a trigger of a smart whose kind is the
  // simulated no-motion automation waits for NO_MOTION.
  std::vector<KVXSmartTriggerEventType> triggerCmdValues(const std::vector<KVXSmart>& smartList) const;

  // The next revision of `mix`: the low 16-bit counter plus one, the high half
  // unchanged. Nothing when the revision is outside the 32-bit unsigned range
  // or its counter is already 0xFFFF.
  static std::optional<std::int64_t> increaseRevision(std::int64_t revision);
  // The first revision of a trigger on the device with hub number `eid`:
  // eid << 16 | 1. Nothing when `eid` is not a 16-bit value.
  static std::optional<std::int64_t> initialRevision(std::int64_t eid);
};

template <>
struct dizodi::EnumTraits<KVXSmartTrigger::CodingKeys> {
  using Raw = std::string_view;
  using C = EnumCase<KVXSmartTrigger::CodingKeys, Raw>;
  using E = KVXSmartTrigger::CodingKeys;
  static constexpr std::array cases{
      C{E::value, "value", "value"},
      C{E::conditionEXT, "conditionExt", "conditionEXT"},
      C{E::valueEXT, "valueExt", "valueEXT"},
      C{E::elmEXT, "elmExt", "elmEXT"},
      C{E::timeJob, "timeJob", "timeJob"},
      C{E::timeCFG, "timeCfg", "timeCFG"},
      C{E::userID, "userId", "userID"},
      C{E::mix, "mix", "mix"},
      C{E::cfm, "cfm", "cfm"},
      C{E::condition, "condition", "condition"},
      C{E::devID, "devId", "devID"},
      C{E::elm, "elm", "elm"},
      C{E::locID, "locId", "locID"},
      C{E::smartID, "smartId", "smartID"},
      C{E::type, "type", "type"},
      C{E::createdAt, "createdAt", "createdAt"},
      C{E::updatedAt, "updatedAt", "updatedAt"},
      C{E::uuid, "uuid", "uuid"},
  };
};
