/*
 * Turns the events a trigger waits for into a compact number list and back. The long constructor
 * picks a command head from the device's product category, appends one number per event and
 * chooses the matching `condition`; `triggerCmdValues` reads the same two fields to rebuild the
 * events. Both directions rest on one layout: entry 0 of `value` is the command type and the rest
 * are event numbers, which mean something only under that command. `cmdValue` and
 * `getTriggerValueTypeWith` hold the two halves of that mapping, so a change to one needs the same
 * change in the other. The JSON functions carry the raw numbers unchanged, and the `mix` helpers
 * pack a device number and a counter into one integer.
 */
#include "dizodi/records/smart/smart_trigger.h"

#include <algorithm>
#include <utility>

#include "dizodi/core/json.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/records/smart/smart.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;
using Ev = KVXSmartTriggerEventType;
using EvCase = KVXSmartTriggerEventType::Case;

namespace {

using Key = KVXSmartTrigger::CodingKeys;

// Gives the JSON spelling from the CodingKeys table, which can differ from the field name:
// `conditionEXT` is stored as "conditionExt".
std::string_view key(Key k) { return dizodi::rawValue(k); }

// The command a trigger on a device of this category watches.
KVXCommandType commandHeadOf(std::optional<KVXProductCategoryType> category) {
  using Cat = KVXProductCategoryType;
  // Without a category the head is NONE, which the constructor still writes as entry 0 of `value`.
  if (!category) return KVXCommandType::NONE;
  switch (*category) {
    case Cat::SWITCH:
    case Cat::PLUG:
      return KVXCommandType::ONOFF;
    case Cat::CURTAINS:
    case Cat::GATE:
      return KVXCommandType::OPEN_CLOSE;
    case Cat::DOORLOCK:
      return KVXCommandType::LOCK_UNLOCK;
    case Cat::FIRE_ALARM:
      return KVXCommandType::FIRE_ALARM;
    case Cat::DOOR_SENSOR:
      return KVXCommandType::EVENT_DOOR;
    case Cat::MOTION_LUX_SENSOR:
    case Cat::MOTION_SENSOR:
      return KVXCommandType::EVENT_MOTION;
    case Cat::SMOKE_SENSOR:
      return KVXCommandType::EVENT_SMOKE;
    case Cat::SWITCH_SCENE:
      return KVXCommandType::EVENT_BUTTON_PRESS;
    case Cat::PRESENSCE_SENSOR:
      return KVXCommandType::EVT_PRESENCE_SINGLE_ZONE;
    // Categories not listed have no watched command and share the NONE head with an unknown
    // device.
    default:
      return KVXCommandType::NONE;
  }
}

}  // namespace

// ---- events ----

std::optional<Ev> Ev::fromEventState(KVXEventStateType eventState) {
  // The mapping cannot be reversed: NoMotion and NoMotionFromMotion both end as NO_MOTION.
  switch (eventState) {
    case KVXEventStateType::OnOff:
      return Ev(EvCase::ON_OFF);
    case KVXEventStateType::On:
      return Ev(EvCase::ON);
    case KVXEventStateType::Off:
      return Ev(EvCase::OFF);
    case KVXEventStateType::DoorOpenClose:
      return Ev(EvCase::OPEN_CLOSE);
    case KVXEventStateType::DoorOpen:
      return Ev(EvCase::OPENCLOSE_MODE_OPEN);
    case KVXEventStateType::DoorClose:
      return Ev(EvCase::OPENCLOSE_MODE_CLOSE);
    case KVXEventStateType::SinglePress:
      return Ev(EvCase::BTN_PRESS_SINGLE);
    case KVXEventStateType::DoublePress:
      return Ev(EvCase::BTN_PRESS_DOUBLE);
    case KVXEventStateType::LongPress:
      return Ev(EvCase::BTN_PRESS_LONG);
    case KVXEventStateType::FireAlarm:
      return Ev(EvCase::FIRE_ALARM);
    case KVXEventStateType::Motion:
      return Ev(EvCase::MOTION);
    case KVXEventStateType::NoMotion:
    case KVXEventStateType::NoMotionFromMotion:
      return Ev(EvCase::NO_MOTION);
    case KVXEventStateType::SmokeEvent:
      return Ev(EvCase::SMOKE_EVENT);
    default:
      return std::nullopt;
  }
}

// The command type has to be known first because the numbers overlap: 2 is OPENCLOSE_MODE_STOP
// under OPEN_CLOSE but BTN_PRESS_LONG under EVENT_BUTTON_PRESS. Under ANY most commands ignore
// `cmdValue` and give their any-change event.
std::optional<Ev> Ev::getTriggerValueTypeWith(KVXCommandType cmdTriggerType, KVXSmartTriggerCondition condition,
                                              std::int64_t cmdValue) {
  const bool any = condition == KVXSmartTriggerCondition::ANY;
  // Picks the event of a value number from a short table; nothing for others.
  auto pick = [cmdValue](std::initializer_list<std::pair<std::int64_t, EvCase>> table) -> std::optional<Ev> {
    for (const auto& [v, c] : table) {
      if (v == cmdValue) return Ev(c);
    }
    return std::nullopt;
  };
  switch (cmdTriggerType) {
    case KVXCommandType::ONOFF:
      if (any) return Ev(EvCase::ON_OFF);
      // Every number but 0 counts as ON, unlike the table lookups below, where an unlisted number
      // gives no event.
      return Ev(cmdValue == 0 ? EvCase::OFF : EvCase::ON);
    case KVXCommandType::OPEN_CLOSE:
      if (any) return Ev(EvCase::OPEN_CLOSE);
      return pick({{0, EvCase::OPENCLOSE_MODE_CLOSE},
                   {1, EvCase::OPENCLOSE_MODE_OPEN},
                   {2, EvCase::OPENCLOSE_MODE_STOP},
                   {3, EvCase::OPENCLOSE_MODE_MOVING}});
    case KVXCommandType::LOCK_UNLOCK:
      if (any) return Ev(EvCase::LOCK_UNLOCK);
      return pick({{0, EvCase::DOOR_LOCKED}, {1, EvCase::DOOR_UNLOCKED}});
    case KVXCommandType::EVENT_DOOR:
      if (any) return Ev(EvCase::OPEN_CLOSE);
      return pick({{0, EvCase::OPENCLOSE_MODE_CLOSE}, {1, EvCase::OPENCLOSE_MODE_OPEN}});
    case KVXCommandType::EVENT_MOTION:
      // ANY is not looked at here, so the number alone decides. `triggerCmdValues` answers ANY
      // with MOTION_STATE_CHANGE before it would get this far.
      return pick({{1, EvCase::MOTION}, {0, EvCase::NO_MOTION}});
    case KVXCommandType::EVENT_SMOKE:
      // Neither the number nor the condition matters: a stored 0 gives SMOKE_EVENT just as 1 does.
      return Ev(EvCase::SMOKE_EVENT);
    case KVXCommandType::EVENT_BUTTON_PRESS:
      if (any) return Ev(EvCase::BTN_PRESS);
      return pick({{0, EvCase::BTN_PRESS_SINGLE}, {1, EvCase::BTN_PRESS_DOUBLE}, {2, EvCase::BTN_PRESS_LONG}});
    case KVXCommandType::EVT_PRESENCE_SINGLE_ZONE:
      if (any) return Ev(EvCase::PRESENCE_CHANGE);
      // The number becomes the payload, so the result equals `PRESENCE(1)` and not a PRESENCE with
      // payload 0; equality compares the payload too.
      if (cmdValue == 1) return Ev::PRESENCE(1);
      if (cmdValue == 0) return Ev(EvCase::NON_PRESENCE);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The inverse of `getTriggerValueTypeWith` for specific events. Numbers repeat across commands, so
// a result is only usable next to its command head. Some any-change events return 2, but the
// constructor never stores it, since it skips the numbers once an any-change event is in the list.
std::optional<std::int64_t> Ev::cmdValue() const {
  switch (case_) {
    case EvCase::OPEN_CLOSE:
      return 2;
    case EvCase::OPENCLOSE_MODE_CLOSE:
      return 0;
    case EvCase::OPENCLOSE_MODE_OPEN:
      return 1;
    case EvCase::OPENCLOSE_MODE_STOP:
      return 2;
    case EvCase::OPENCLOSE_MODE_MOVING:
      return 3;
    case EvCase::BTN_PRESS:
      return 2;
    case EvCase::BTN_PRESS_SINGLE:
      return 0;
    case EvCase::BTN_PRESS_DOUBLE:
      return 1;
    case EvCase::BTN_PRESS_LONG:
      return 2;
    case EvCase::LOCK_UNLOCK:
      return 2;
    case EvCase::DOOR_LOCKED:
      return 0;
    case EvCase::DOOR_UNLOCKED:
      return 1;
    case EvCase::MOTION:
      return 1;
    case EvCase::NO_MOTION:
      return 0;
    case EvCase::MOTION_STATE_CHANGE:
      return std::nullopt;
    case EvCase::ON_OFF:
      return 2;
    case EvCase::ON:
      return 1;
    case EvCase::OFF:
      return 0;
    case EvCase::FIRE_ALARM:
      return 1;
    case EvCase::SMOKE_EVENT:
      return 1;
    case EvCase::LUX:
      // The payload is itself the number: LUX(300) writes 300.
      return payload_;
    case EvCase::PRESENCE:
      return payload_;
    case EvCase::NON_PRESENCE:
      return 0;
    case EvCase::PRESENCE_CHANGE:
      return std::nullopt;
  }
  return std::nullopt;
}

// Decides in the constructor whether event numbers are written at all, so an event added here
// loses its number in `value`.
bool Ev::isAnyChange() const noexcept {
  switch (case_) {
    case EvCase::OPEN_CLOSE:
    case EvCase::BTN_PRESS:
    case EvCase::LOCK_UNLOCK:
    case EvCase::MOTION_STATE_CHANGE:
    case EvCase::ON_OFF:
    case EvCase::PRESENCE_CHANGE:
      return true;
    default:
      return false;
  }
}

// ---- the record ----

KVXSmartTrigger::KVXSmartTrigger(std::optional<std::string> uuid, KVXAutomationEventType automationEventType,
                                 const std::vector<KVXSmartTriggerEventType>& triggerCmdValues,
                                 std::int64_t triggerElementId, std::optional<KVXCommandType> extTriggerCmdType,
                                 const std::optional<std::vector<KVXEventStateType>>& extTriggerCmdValues,
                                 std::optional<std::int64_t> extTriggerElementId, std::string deviceId,
                                 std::string locationId, std::string smartId,
                                 std::optional<std::vector<std::int64_t>> timeJob,
                                 std::optional<std::int64_t> timeConfig, KVXSmartTriggerType triggerType,
                                 const std::optional<KVXDevice>& device, std::optional<std::string> signedInUserId) {
  using AE = KVXAutomationEventType;
  // Stays absent when there is no device or its product has no known type; the head then falls
  // back to NONE, except for a stair switch.
  std::optional<KVXProductCategoryType> category;
  if (device) {
    if (auto productType = getProductTypeBy(device->productID.value_or(""))) {
      category = productCategoryType(*productType);
    }
  }

  // One any-change event makes the whole trigger any-change: {ON_OFF, ON} stores the head alone,
  // and the number of ON is dropped.
  const bool anyChange =
      std::any_of(triggerCmdValues.begin(), triggerCmdValues.end(), [](const Ev& e) { return e.isAnyChange(); });
  // A stair switch watches ONOFF whatever the category of its device.
  const KVXCommandType head = automationEventType == AE::StairSwitch ? KVXCommandType::ONOFF : commandHeadOf(category);
  // The head goes in first because readers take entry 0 as the command. A curtain waiting for
  // OPENCLOSE_MODE_OPEN and OPENCLOSE_MODE_STOP gets [OPEN_CLOSE, 1, 2], in the order of the
  // events.
  std::vector<std::int64_t> numbers{dizodi::rawValue(head)};
  if (!anyChange) {
    for (const auto& e : triggerCmdValues) {
      if (auto n = e.cmdValue()) numbers.push_back(*n);
    }
  }
  // Taken before the move below, after which the size of `numbers` can no longer be relied on.
  // More than one entry means at least one event number follows the head.
  const bool valueTaken = numbers.size() > 1;
  value = std::move(numbers);

  const auto any = dizodi::rawValue(KVXSmartTriggerCondition::ANY);
  const auto equal = dizodi::rawValue(KVXSmartTriggerCondition::EQUAL);
  // A stair switch is ANY even when numbers were stored, so they are not read back. The other two
  // branches differ only for an empty event list: a notification then gets ANY, other kinds get
  // EQUAL with a bare head.
  if (automationEventType == AE::StairSwitch) {
    condition = any;
  } else if (automationEventType == AE::Notification) {
    condition = valueTaken ? equal : any;
  } else {
    condition = anyChange ? any : equal;
  }

  // Set to 0 whether or not a second condition is given; only `valueEXT` depends on
  // `extTriggerCmdType`.
  conditionEXT = 0;
  if (extTriggerCmdType) {
    std::vector<std::int64_t> ext{dizodi::rawValue(*extTriggerCmdType)};
    if (extTriggerCmdValues) {
      // These are KVXEventStateType raw values, not the event numbers used in `value`, so
      // `getTriggerValueTypeWith` does not apply to them.
      for (auto state : *extTriggerCmdValues) ext.push_back(dizodi::rawValue(state));
    }
    valueEXT = std::move(ext);
  }
  elmEXT = extTriggerElementId;
  // `this->` is needed because the parameter has the same name and would otherwise be assigned to
  // itself; the same goes for `uuid` below.
  this->timeJob = std::move(timeJob);

  // A missing, zero or negative time leaves `timeCFG` absent.
  if (timeConfig && *timeConfig >= 1) {
    // REVERSE_TIME is the fallback, and the automation kind is tested before the events. The
    // NO_MOTION test compares the whole list, so NO_MOTION beside another event keeps
    // REVERSE_TIME. A notification with time 30 stores [1, 30]; a motion automation waiting for
    // NO_MOTION alone with time 60 stores [3, 60].
    KVXSmartTimeCfgType kind = KVXSmartTimeCfgType::REVERSE_TIME;
    if (automationEventType == AE::SelfReverse) {
      kind = KVXSmartTimeCfgType::WAITING_TIME;
    } else if (automationEventType == AE::Notification) {
      kind = KVXSmartTimeCfgType::MIN_TIME;
    } else if (triggerCmdValues == std::vector<Ev>{Ev(EvCase::NO_MOTION)}) {
      kind = KVXSmartTimeCfgType::WAITING_TIME;
    }
    timeCFG = std::vector<std::int64_t>{dizodi::rawValue(kind), *timeConfig};
  }

  userID = std::move(signedInUserId);
  // `mix` stays absent without an `eid`, and also when `initialRevision` rejects it as wider than
  // 16 bits.
  if (device && device->eid) mix = initialRevision(*device->eid);
  cfm = 1;
  devID = std::move(deviceId);
  elm = triggerElementId;
  locID = std::move(locationId);
  smartID = std::move(smartId);
  type = dizodi::rawValue(triggerType);
  this->uuid = std::move(uuid);
}

std::vector<Ev> KVXSmartTrigger::triggerCmdValues(const std::vector<KVXSmart>& smartList) const {
  auto commandType = triggerCmdType();
  if (!commandType) return {};
  // ANY is settled first, from the command alone, so stored numbers and the kind of the smart play
  // no part. An absent `condition` does not match and goes on to the number decoding.
  if (condition == dizodi::rawValue(KVXSmartTriggerCondition::ANY)) {
    switch (*commandType) {
      case KVXCommandType::ONOFF:
        return {EvCase::ON_OFF};
      case KVXCommandType::OPEN_CLOSE:
        return {EvCase::OPEN_CLOSE};
      case KVXCommandType::LOCK_UNLOCK:
        return {EvCase::LOCK_UNLOCK};
      case KVXCommandType::EVENT_DOOR:
        return {EvCase::OPEN_CLOSE};
      case KVXCommandType::EVENT_MOTION:
        return {EvCase::MOTION_STATE_CHANGE};
      case KVXCommandType::EVENT_BUTTON_PRESS:
        return {EvCase::BTN_PRESS};
      case KVXCommandType::EVT_PRESENCE_SINGLE_ZONE:
        return {EvCase::PRESENCE_CHANGE};
      default:
        return {};
    }
  }
  // A smart missing from the list is no error: the stored numbers are then decoded as usual.
  auto smart =
      std::find_if(smartList.begin(), smartList.end(), [this](const KVXSmart& s) { return s.uuid == smartID; });
  if (smart != smartList.end()) {
    const KVXSmartSubType simulated =
        KVXSmartSubType::automation{KVXSmartAutomationType::TYPE_NOMOTION_DETECTED_SIMULATE};
    // The kind of the smart overrides the stored numbers: even [EVENT_MOTION, 1], which would
    // decode to MOTION, gives NO_MOTION.
    if (smart->smartSubType() == simulated) return {EvCase::NO_MOTION};
  }
  // An absent or unknown condition number counts as EQUAL. That loses nothing, because the decoder
  // only tells ANY apart and ANY has already returned above.
  const auto conditionCase = (condition ? dizodi::fromRawValue<KVXSmartTriggerCondition>(*condition) : std::nullopt)
                                 .value_or(KVXSmartTriggerCondition::EQUAL);
  std::vector<Ev> events;
  // Starts at 1 to skip the command head; `value` is present and not empty here because
  // `triggerCmdType` found a command in it. Numbers without an event are dropped, so [OPEN_CLOSE,
  // 1, 7] gives only OPENCLOSE_MODE_OPEN.
  for (std::size_t i = 1; i < value->size(); ++i) {
    if (auto e = Ev::getTriggerValueTypeWith(*commandType, conditionCase, (*value)[i])) events.push_back(*e);
  }
  return events;
}

// Numbers are kept as read, without a check against the enum tables. An unknown `type` or
// `condition` therefore survives a round trip through `toJson` and only shows as nothing in the
// typed getters.
KVXSmartTrigger KVXSmartTrigger::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  using List = std::vector<std::int64_t>;
  KVXSmartTrigger t;
  t.value = readIfPresent<List>(j, key(Key::value));
  t.conditionEXT = readIfPresent<std::int64_t>(j, key(Key::conditionEXT));
  t.valueEXT = readIfPresent<List>(j, key(Key::valueEXT));
  t.elmEXT = readIfPresent<std::int64_t>(j, key(Key::elmEXT));
  t.timeJob = readIfPresent<List>(j, key(Key::timeJob));
  t.timeCFG = readIfPresent<List>(j, key(Key::timeCFG));
  t.userID = readIfPresent<std::string>(j, key(Key::userID));
  t.mix = readIfPresent<std::int64_t>(j, key(Key::mix));
  t.cfm = readIfPresent<std::int64_t>(j, key(Key::cfm));
  t.condition = readIfPresent<std::int64_t>(j, key(Key::condition));
  t.devID = readIfPresent<std::string>(j, key(Key::devID));
  t.elm = readIfPresent<std::int64_t>(j, key(Key::elm));
  t.locID = readIfPresent<std::string>(j, key(Key::locID));
  t.smartID = readIfPresent<std::string>(j, key(Key::smartID));
  t.type = readIfPresent<std::int64_t>(j, key(Key::type));
  t.createdAt = readIfPresent<std::string>(j, key(Key::createdAt));
  t.updatedAt = readIfPresent<std::string>(j, key(Key::updatedAt));
  t.uuid = readIfPresent<std::string>(j, key(Key::uuid));
  return t;
}

// The writes follow the order of the fields and of CodingKeys; a new field needs a line here, one
// in `fromJson` and an entry in the key table.
OrderedJson KVXSmartTrigger::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, key(Key::value), value);
  writeIfPresent(o, key(Key::conditionEXT), conditionEXT);
  writeIfPresent(o, key(Key::valueEXT), valueEXT);
  writeIfPresent(o, key(Key::elmEXT), elmEXT);
  writeIfPresent(o, key(Key::timeJob), timeJob);
  writeIfPresent(o, key(Key::timeCFG), timeCFG);
  writeIfPresent(o, key(Key::userID), userID);
  writeIfPresent(o, key(Key::mix), mix);
  writeIfPresent(o, key(Key::cfm), cfm);
  writeIfPresent(o, key(Key::condition), condition);
  writeIfPresent(o, key(Key::devID), devID);
  writeIfPresent(o, key(Key::elm), elm);
  writeIfPresent(o, key(Key::locID), locID);
  writeIfPresent(o, key(Key::smartID), smartID);
  writeIfPresent(o, key(Key::type), type);
  writeIfPresent(o, key(Key::createdAt), createdAt);
  writeIfPresent(o, key(Key::updatedAt), updatedAt);
  writeIfPresent(o, key(Key::uuid), uuid);
  return o;
}

// Nothing for an absent `type` and also for a number outside the table, such as 2.
std::optional<KVXSmartTriggerType> KVXSmartTrigger::triggerType() const {
  return type ? dizodi::fromRawValue<KVXSmartTriggerType>(*type) : std::nullopt;
}

// Unlike `triggerCmdValues`, this does not fall back to EQUAL: an absent or unknown number gives
// nothing.
std::optional<KVXSmartTriggerCondition> KVXSmartTrigger::triggerConditionType() const {
  return condition ? dizodi::fromRawValue<KVXSmartTriggerCondition>(*condition) : std::nullopt;
}

// Guards every read of entry 0: an absent or empty `value` gives nothing, and `triggerCmdValues`
// then returns an empty list.
std::optional<KVXCommandType> KVXSmartTrigger::triggerCmdType() const {
  if (!value || value->empty()) return std::nullopt;
  return dizodi::fromRawValue<KVXCommandType>(value->front());
}

// For example 0x00050001 becomes 0x00050002, still under device number 5.
std::optional<std::int64_t> KVXSmartTrigger::increaseRevision(std::int64_t revision) {
  if (revision < 0 || revision > 0xFFFFFFFF) return std::nullopt;
  const std::int64_t counter = revision & 0xFFFF;
  // A full counter is refused because adding 1 would carry into the high half: 0x0005FFFF would
  // turn into 0x00060000, a key of device number 6.
  if (counter >= 0xFFFF) return std::nullopt;
  return (revision & 0xFFFF0000) | (counter + 1);
}

// `eid` 5 gives 0x00050001, or 327681. The shift is done in 64 bits, so the largest `eid`, 0xFFFF,
// gives the positive 0xFFFF0001, which `increaseRevision` accepts. An `eid` of 0 is allowed and
// gives 1.
std::optional<std::int64_t> KVXSmartTrigger::initialRevision(std::int64_t eid) {
  if (eid < 0 || eid > 0xFFFF) return std::nullopt;
  return (eid << 16) | 1;
}
