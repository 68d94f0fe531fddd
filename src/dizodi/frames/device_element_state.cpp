/*
 * Turns one element block and the attribute blocks after it into ids and typed command values. The
 * constructor reads the ids first, then walks the value blocks in order, splitting each into a
 * 2-byte code and the bytes that follow, and hands both to makeValue, which picks the decoding
 * class. deviceUUID is separate from parsing: it uses the parsed eid to ask a record look-up for
 * the device when called.
 */
#include "dizodi/frames/device_element_state.h"

#include "dizodi/frames/command_values.h"
#include "dizodi/frames/record_lookup.h"
#include "dizodi/frames/state_values.h"

using dizodi::detail::readU16At;

KVXDeviceElementState::KVXDeviceElementState(const KVXBlockData& elementBlock,
                                             std::span<const KVXBlockData> valueBlocks) {
  if (elementBlock.type == KVXBlockDataType::BLOCK_EID_ELM && elementBlock.dataLength && elementBlock.dataBytes) {
    // The declared length decides which ids the block carries; the data must
    // hold them too.
    const std::span<const std::uint8_t> data(*elementBlock.dataBytes);
    // Both sizes are checked for each id, so a block that declares 2 bytes but holds 4 sets eid
    // and leaves element absent.
    const std::int64_t length = *elementBlock.dataLength;
    if (length >= 2 && data.size() >= 2) eid = readU16At(data, 0);
    if (length >= 4 && data.size() >= 4) element = readU16At(data, 2);
  }

  // An upper bound, since the loop may stop early.
  commandValues.reserve(valueBlocks.size());
  for (const KVXBlockData& block : valueBlocks) {
    // A break rather than a skip: with a bad second block of three, only the first value is kept.
    // A caller with mixed block types has to filter them beforehand. The isComplete test must stay
    // first because the size test dereferences dataBytes.
    if (!block.isComplete(KVXBlockDataType::BLOCK_ATTR_VALUE) || block.dataBytes->size() < 4) break;
    const std::span<const std::uint8_t> data(*block.dataBytes);
    // An unrecognised code becomes NONE and takes the default branch of makeValue, so the report
    // still gets an entry holding its bytes.
    const KVXCommandType type = dizodi::detail::commandTypeOfCode(readU16At(data, 0)).value_or(KVXCommandType::NONE);
    auto value = makeValue(type, data.subspan(2));
    // Several codes share a class, so the constructor's type can differ from the reported one: an
    // EVENT_DOOR value is a KVXValueOpenClose, which starts as OPEN_CLOSE. This keeps the reported
    // type.
    value->type = type;
    commandValues.push_back(std::move(value));
  }
}

std::optional<std::string> KVXDeviceElementState::deviceUUID(const dizodi::detail::RecordLookup* lookup) const {
  if (!eid) return std::nullopt;
  const dizodi::detail::LookupRef devices(lookup);
  if (!devices) return std::nullopt;
  auto device = devices->deviceIdsWithEid(*eid);
  return device ? std::move(device->uuid) : std::nullopt;
}

std::shared_ptr<KVXCmdValue> KVXDeviceElementState::makeValue(KVXCommandType type,
                                                              std::span<const std::uint8_t> valueBytes) {
  switch (type) {
    case KVXCommandType::ONOFF:
      return KVXValueOnOff::fromValueBytes(valueBytes);
    case KVXCommandType::OPEN_CLOSE:
    case KVXCommandType::EVENT_DOOR:
      return KVXValueOpenClose::fromValueBytes(valueBytes);
    case KVXCommandType::LOCK_UNLOCK:
      return KVXValueLockUnlock::fromValueBytes(valueBytes);
    case KVXCommandType::BATTERY:
      return KVXValueBattery::fromValueBytes(valueBytes);
    case KVXCommandType::MODE:
      return KVXAcModeSet::fromValueBytes(valueBytes);
    case KVXCommandType::FAN_SPEED:
      return KVXAcFanSet::fromValueBytes(valueBytes);
    case KVXCommandType::TEMP_SET:
      return KVXAcTempSet::fromValueBytes(valueBytes);
    case KVXCommandType::BRIGHTNESS:
      return KVXValueBrightnessKelvin::fromBrightnessBytes(valueBytes);
    case KVXCommandType::KELVIN:
      return KVXValueBrightnessKelvin::fromKelvinBytes(valueBytes);
    case KVXCommandType::BRIGHTNESS_KELVIN:
      return KVXValueBrightnessKelvin::fromBrightnessKelvinBytes(valueBytes);
    case KVXCommandType::EVENT_TEMP_HUMID:
      return KVXValueTempHum::fromTempAndHumBytes(valueBytes);
    case KVXCommandType::EVENT_MOTION:
      return KVXValueEventMotion::fromValueBytes(valueBytes);
    case KVXCommandType::EVENT_LUX:
      return KVXValueEventLux::fromValueBytes(valueBytes);
    case KVXCommandType::EVENT_SMOKE:
      return KVXStateSmokeEvent::fromValueBytes(valueBytes);
    case KVXCommandType::SETTING_LOCK_BUTTON:
      return KVXDeviceSettingLockButton::fromValueBytes(valueBytes);
    case KVXCommandType::EVT_PRESENCE_SINGLE_ZONE:
      return KVXStatePresenceSingleZone::fromValueBytes(valueBytes);
    case KVXCommandType::EVT_PRESENCE_MUTIL_ZONE:
      return KVXStatePresenceMultilZone::fromValueBytes(valueBytes);
    case KVXCommandType::SETTING_PRESENCE_ZONE_SENSITVE:
      return KVXSettingPresenceZoneSensitive::fromValueBytes(valueBytes);
    default: {
      // This branch sets the type itself, so direct callers of makeValue get it too.
      auto value = dizodi::detail::receivedValue<KVXCmdValue>(valueBytes);
      value->type = type;
      return value;
    }
  }
}
