/*
 * Converts attribute bytes into typed sensor and setting values, and settings back into blocks to
 * send. Each from-bytes factory starts from an object made by receivedValue, and its length tests
 * decide which fields are overwritten; the rest keep their defaults. The make factories turn their
 * arguments into 16-bit words, and those that take numbers from the caller return null when one
 * does not fit.
 */
#include "dizodi/frames/state_values.h"

#include <algorithm>

using dizodi::detail::attrValueBlock;
using dizodi::detail::ByteSpan;
using dizodi::detail::fitsU16;
using dizodi::detail::readU16At;
using dizodi::detail::receivedValue;
using dizodi::detail::sendingValue;

namespace {

// A temperature in tenths of a degree: two bytes are a two's-complement 16-bit
// number (0xFF38 is -20.0 degrees); a single byte counts as the low byte after
// a zero high byte; no bytes give 0.
double tenthsOfDegree(ByteSpan bytes) {
  // The cast has to come before the division: 0xFFF6 is -1.0 degrees, but would read as 6552.6
  // without it.
  if (bytes.size() >= 2) return static_cast<std::int16_t>(readU16At(bytes, 0)) / 10.0;
  // A lone byte cannot be negative: FF gives 25.5.
  return bytesToUInt16(bytes) / 10.0;
}

// The most zones one "every zone" entry expands to. A report names its zone
// count in 16 bits; expanding 65535 zones from a 12-byte attribute would let a
// frame of small attributes demand gigabytes. Real sensors have a few zones.
constexpr std::int64_t kMaxExpandedZones = 256;

KVXZonePresenceStatus zoneStatusOf(std::uint16_t word) {
  if (word == 0) return KVXZonePresenceStatus::nonPresence();
  // 0xFFFC has to be caught before the general case, or it would be reported as a presence number
  // of 65532. A word such as 3 is kept as presence(3).
  if (word == 0xFFFC) return KVXZonePresenceStatus::notUpdate();
  return KVXZonePresenceStatus::presence(word);
}

}  // namespace

// ---- reported values ----

std::shared_ptr<KVXValueEventLux> KVXValueEventLux::fromValueBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXValueEventLux>(bytes);
  // One byte counts as the low byte; three or more leave luxValue at 0.
  if (bytes.size() <= 2) v->luxValue = bytesToUInt16(bytes);
  return v;
}

std::shared_ptr<KVXStateSmokeEvent> KVXStateSmokeEvent::make(bool isSmoke) {
  return sendingValue<KVXStateSmokeEvent>([&](auto& v) { v.isSmoke = isSmoke; },
                                          {static_cast<std::uint16_t>(isSmoke ? 1 : 0)});
}

std::shared_ptr<KVXStateSmokeEvent> KVXStateSmokeEvent::fromValueBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXStateSmokeEvent>(bytes);
  // Only the number 1 means smoke; 2, for example, reads as no smoke.
  if (bytes.size() <= 2) v->isSmoke = bytesToUInt16(bytes) == 1;
  return v;
}

std::shared_ptr<KVXValueBattery> KVXValueBattery::fromValueBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXValueBattery>(bytes);
  if (bytes.size() < 3) v->batteryValue = bytesToUInt16(bytes);
  return v;
}

std::shared_ptr<KVXValueTempHum> KVXValueTempHum::fromTempAndHumBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXValueTempHum>(bytes);
  v->type = KVXCommandType::EVENT_TEMP_HUMID;
  // first(2) keeps the humidity bytes out of the temperature. For example, 00 EB 00 37 gives 23.5
  // degrees and a humidity of 55.
  if (bytes.size() >= 2) v->temperatureValue = tenthsOfDegree(bytes.first(2));
  if (bytes.size() >= 4) v->humidityValue = readU16At(bytes, 2);
  return v;
}

std::shared_ptr<KVXValueTempHum> KVXValueTempHum::fromTemperatureBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXValueTempHum>(bytes);
  // The type tells which readings the bytes carried. In a temperature-only value the humidity of 0
  // is just the default, not a measurement.
  v->type = KVXCommandType::EVENT_TEMP;
  if (bytes.size() < 3) v->temperatureValue = tenthsOfDegree(bytes);
  return v;
}

std::shared_ptr<KVXValueTempHum> KVXValueTempHum::fromHumidityBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXValueTempHum>(bytes);
  v->type = KVXCommandType::EVENT_HUMID;
  if (bytes.size() < 3) v->humidityValue = bytesToUInt16(bytes);
  return v;
}

std::shared_ptr<KVXValueEventMotion> KVXValueEventMotion::fromValueBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXValueEventMotion>(bytes);
  // Empty input reads as 0 and gives NoMotion, whereas three or more bytes skip this step and
  // leave the default, Motion.
  if (bytes.size() < 3) {
    v->motionEventValue =
        bytesToUInt16(bytes) != 0 ? KVXEventMotionValueType::Motion : KVXEventMotionValueType::NoMotion;
  }
  return v;
}

std::shared_ptr<KVXStatePresenceSingleZone> KVXStatePresenceSingleZone::fromValueBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXStatePresenceSingleZone>(bytes);
  if (bytes.size() >= 2) {
    // Only 1 means presence here; any other word, 0xFFFC included, reads as not present. Input
    // under two bytes leaves the status absent.
    v->presenceStatus =
        readU16At(bytes, 0) == 1 ? KVXZonePresenceStatus::presence(1) : KVXZonePresenceStatus::nonPresence();
  }
  return v;
}

std::shared_ptr<KVXStatePresenceMultilZone> KVXStatePresenceMultilZone::fromValueBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXStatePresenceMultilZone>(bytes);
  const std::size_t n = bytes.size();
  // Four words come first, three matrix sizes and the zone count, and then 4-byte zone entries
  // from byte 8 on. Each word is tested separately, so a cut payload still yields the words that
  // arrived whole.
  if (n >= 2) v->numberZoneMatrixX = readU16At(bytes, 0);
  if (n >= 4) v->numberZoneMatrixY = readU16At(bytes, 2);
  if (n >= 6) v->numberZoneMatrixZ = readU16At(bytes, 4);
  if (n >= 8) v->numberZoneMatrixIndex = readU16At(bytes, 6);
  // Without a positive zone count, or without a byte beyond the first eight, there are no entries
  // to read.
  if (v->numberZoneMatrixIndex < 1 || n < 9) return v;

  ByteSpan rest = bytes.subspan(8);
  // An entry 00 02 00 03 is zone 2 with presence number 3. A tail shorter than four bytes is
  // ignored.
  while (rest.size() >= 4) {
    const std::uint16_t zone = readU16At(rest, 0);
    const KVXZonePresenceStatus status = zoneStatusOf(readU16At(rest, 2));
    if (zone == 0) {
      // One entry for every zone (at most kMaxExpandedZones): it replaces what
      // was read before.
      const std::int64_t zones = std::min(v->numberZoneMatrixIndex, kMaxExpandedZones);
      v->zoneStatus.clear();
      v->zoneStatus.reserve(static_cast<std::size_t>(zones));
      // Zones are numbered from 1: a count of 3 with status word 0 gives zones 1, 2 and 3, each
      // not present.
      for (std::int64_t z = 1; z <= zones; ++z) v->zoneStatus.push_back({z, status});
      // Entries behind a zone 0 entry are not read.
      break;
    }
    // Zones are kept as reported, repeats and numbers above the zone count included; the length of
    // the input bounds how many there can be.
    v->zoneStatus.push_back({zone, status});
    rest = rest.subspan(4);
  }
  return v;
}

// ---- settings ----

std::shared_ptr<KVXSettingPresenceZoneSensitive> KVXSettingPresenceZoneSensitive::make(
    std::vector<KVXSettingZoneSensitiveValue> zoneSensitiveValues) {
  // The block is a count followed by pairs. Zone 1 at high and zone 2 without a sensitivity become
  // the words 2, 1, 3, 2, 2.
  std::vector<std::uint16_t> words;
  words.reserve(1 + 2 * zoneSensitiveValues.size());
  words.push_back(0);  // count, set below
  for (const auto& entry : zoneSensitiveValues) {
    if (!entry.zoneIndex) continue;  // nothing to address: left out and not counted
    // One index outside 16 bits refuses the whole setting instead of silently dropping that zone.
    if (!fitsU16(*entry.zoneIndex)) return nullptr;
    words.push_back(static_cast<std::uint16_t>(*entry.zoneIndex));
    words.push_back(static_cast<std::uint16_t>(dizodi::rawValue(entry.sensitive.value_or(KVXSensitiveValue::medium))));
  }
  // Taking off the count word leaves two words per entry, so five words mean two entries.
  const std::size_t written = (words.size() - 1) / 2;
  // The cap only keeps the cast from wrapping; a list that long does not fit the block and is
  // refused below.
  words[0] = static_cast<std::uint16_t>(std::min<std::size_t>(written, 0xFFFF));
  auto v = std::make_shared<KVXSettingPresenceZoneSensitive>();
  v->blockData = attrValueBlock(v->type, std::span<const std::uint16_t>(words));
  if (v->blockData.empty()) return nullptr;  // more entries than the block holds
  // The list is kept as given, entries without an index included, so it can be longer than the
  // count in the block. numberZone stays absent on a value made here.
  v->zoneSensitiveValues = std::move(zoneSensitiveValues);
  return v;
}

std::shared_ptr<KVXSettingPresenceZoneSensitive> KVXSettingPresenceZoneSensitive::fromValueBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXSettingPresenceZoneSensitive>(bytes);
  if (bytes.size() < 2) return v;
  // Stored as reported and not compared with the entries; the bytes left, not this count, drive
  // the loop.
  v->numberZone = readU16At(bytes, 0);
  ByteSpan rest = bytes.subspan(2);
  while (rest.size() >= 2) {
    KVXSettingZoneSensitiveValue entry;
    entry.zoneIndex = readU16At(rest, 0);
    // A last entry cut off after its zone index is kept without a sensitivity.
    if (rest.size() >= 4) entry.sensitive = dizodi::fromRawValue<KVXSensitiveValue>(readU16At(rest, 2));
    v->zoneSensitiveValues.push_back(entry);
    // With two or three bytes left, a step of four would run past the span; the smaller step
    // empties it and ends the loop.
    rest = rest.subspan(std::min<std::size_t>(4, rest.size()));
  }
  return v;
}

std::shared_ptr<KVXDeviceTouchSetting> KVXDeviceTouchSetting::make(bool isEnableTouch, std::int64_t autoLockAfterTime) {
  if (!fitsU16(autoLockAfterTime)) return nullptr;
  // Enabled is 0xFFFF whatever the time. Disabled is 0x0000 with no lock time and 0x0001 with one,
  // so make(false, 30) sends state 0x0001 and time 0x001E after the attribute code.
  const std::uint16_t state = isEnableTouch ? 0xFFFF : (autoLockAfterTime < 1 ? 0x0000 : 0x0001);
  return sendingValue<KVXDeviceTouchSetting>(
      [&](auto& v) {
        v.isEnableTouch = isEnableTouch;
        v.lockTouchTime = autoLockAfterTime;
      },
      {dizodi::detail::codeOf(KVXCommandType::ENABLE_DISABLE_ATTR), state,
       static_cast<std::uint16_t>(autoLockAfterTime)});
}

std::shared_ptr<KVXDeviceTouchSetting> KVXDeviceTouchSetting::fromValueBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXDeviceTouchSetting>(bytes);
  // The state starts at byte 2 because make puts an attribute code in bytes 0 and 1. Both disabled
  // states, 0x0000 and 0x0001, read back as false.
  if (bytes.size() >= 4) v->isEnableTouch = readU16At(bytes, 2) == 0xFFFF;
  if (bytes.size() >= 6) v->lockTouchTime = readU16At(bytes, 4);
  return v;
}

std::shared_ptr<KVXDeviceSettingLockButton> KVXDeviceSettingLockButton::make(bool isEnableTouch,
                                                                             std::int64_t autoLockAfterTime) {
  if (!fitsU16(autoLockAfterTime)) return nullptr;
  // The codes differ from those of KVXDeviceTouchSetting and must not be shared with it: 0x0000 is
  // enabled here, 0x0001 is disabled with no lock time and 0xFFFC is disabled with one.
  // make(false, 30) sends 0xFFFC and 0x001E.
  const std::uint16_t state = isEnableTouch ? 0x0000 : (autoLockAfterTime < 1 ? 0x0001 : 0xFFFC);
  return sendingValue<KVXDeviceSettingLockButton>(
      [&](auto& v) {
        v.isEnableTouch = isEnableTouch;
        v.lockTouchTime = autoLockAfterTime;
      },
      {state, static_cast<std::uint16_t>(autoLockAfterTime)});
}

std::shared_ptr<KVXDeviceSettingLockButton> KVXDeviceSettingLockButton::fromValueBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXDeviceSettingLockButton>(bytes);
  // No attribute code comes first in this layout, so the state is at byte 0 and the time at byte
  // 2. Both 0x0001 and 0xFFFC read back as false.
  if (bytes.size() >= 2) v->isEnableTouch = readU16At(bytes, 0) == 0;
  if (bytes.size() >= 4) v->lockTouchTime = readU16At(bytes, 2);
  return v;
}
