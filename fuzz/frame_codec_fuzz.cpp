// Fuzz target for the hub frame codec: every received byte is untrusted, so the
// frame reader, the block reader, the element-state builder, every value
// parser and the log-entry decoder must take any input without reading outside
// it. Also checks that blocks and headers the writer makes read back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include <date/tz.h>

#include "dizodi/core/clock.h"
#include "dizodi/frames/command_values.h"
#include "dizodi/frames/device_element_state.h"
#include "dizodi/frames/iot_message.h"
#include "dizodi/frames/msg_bytes.h"
#include "dizodi/frames/state_values.h"
#include "dizodi/model/device_log.h"

namespace {

using Bytes = std::span<const std::uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

// Walks the blocks as a state report does: each element block with the value
// blocks that follow it.
void readElementStates(const std::vector<KVXBlockData>& blocks) {
  const std::span<const KVXBlockData> all(blocks);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].type != KVXBlockDataType::BLOCK_EID_ELM) continue;
    std::size_t end = i + 1;
    while (end < all.size() && all[end].type != KVXBlockDataType::BLOCK_EID_ELM) ++end;
    const KVXDeviceElementState state(all[i], all.subspan(i + 1, end - i - 1));
    for (const auto& v : state.commandValues) check(v != nullptr);
  }
}

void readValues(Bytes data) {
  (void)KVXValueOnOff::fromValueBytes(data);
  (void)KVXValueOpenClose::fromValueBytes(data);
  (void)KVXValueLockUnlock::fromValueBytes(data);
  (void)KVXAcModeSet::fromValueBytes(data);
  (void)KVXAcFanSet::fromValueBytes(data);
  (void)KVXAcTempSet::fromValueBytes(data);
  (void)KVXValueBrightnessKelvin::fromBrightnessKelvinBytes(data);
  (void)KVXValueBrightnessKelvin::fromBrightnessBytes(data);
  (void)KVXValueBrightnessKelvin::fromKelvinBytes(data);
  (void)KVXValueBrightness::fromValueBytes(data);
  (void)KVXValueKelvin::fromValueBytes(data);
  (void)KVXValueEventLux::fromValueBytes(data);
  (void)KVXStateSmokeEvent::fromValueBytes(data);
  (void)KVXValueBattery::fromValueBytes(data);
  (void)KVXValueTempHum::fromTempAndHumBytes(data);
  (void)KVXValueTempHum::fromTemperatureBytes(data);
  (void)KVXValueTempHum::fromHumidityBytes(data);
  (void)KVXValueEventMotion::fromValueBytes(data);
  (void)KVXStatePresenceSingleZone::fromValueBytes(data);
  (void)KVXStatePresenceMultilZone::fromValueBytes(data);
  (void)KVXSettingPresenceZoneSensitive::fromValueBytes(data);
  (void)KVXDeviceTouchSetting::fromValueBytes(data);
  (void)KVXDeviceSettingLockButton::fromValueBytes(data);
  if (data.size() >= 2) {
    const auto type = dizodi::detail::commandTypeOfCode(static_cast<std::uint16_t>(data[0] << 8 | data[1]));
    check(KVXDeviceElementState::makeValue(type.value_or(KVXCommandType::NONE), data.subspan(2)) != nullptr);
  }
}

void readLogEntry(Bytes data) {
  if (data.size() < 6) return;
  const std::int64_t year = static_cast<std::int16_t>(data[0] << 8 | data[1]);
  const std::int64_t day = static_cast<std::int16_t>(data[2] << 8 | data[3]);
  const auto type = dizodi::detail::commandTypeOfCode(static_cast<std::uint16_t>(data[4] << 8 | data[5]));
  const KVXLog log = KVXLog::fromLogBytes(data.subspan(6, std::min<std::size_t>(6, data.size() - 6)), year, day, type);
  check(data.size() < 8 || log.logDateTime.has_value());
}

// A block the writer makes reads back as the same type and data, for every
// type whose length field is as wide on reading as on writing.
void blockRoundTrip(Bytes data) {
  if (data.empty()) return;
  const auto& cases = dizodi::allCases<KVXBlockDataType>();
  const auto type = cases[data[0] % cases.size()].value;
  const Bytes payload = data.subspan(1);
  const auto block = KVXMsgBytes::makeBlock(type, payload);
  check(block.has_value() == (payload.size() <= dizodi::detail::maxWrittenBlockData(type)));
  if (!block || dizodi::detail::writesTwoByteLength(type) != dizodi::detail::readsTwoByteLength(dizodi::rawValue(type))) {
    return;
  }
  const auto [read, rest] = KVXIotMessage::parseBlock(*block);
  check(read && read->type == type && read->dataBytes && rest.empty());
  check(std::equal(read->dataBytes->begin(), read->dataBytes->end(), payload.begin(), payload.end()));
}

void headerRoundTrip(Bytes data) {
  if (data.size() < 8) return;
  const auto& types = dizodi::allCases<KVXIotMessageCmdType>();
  const auto& sections = dizodi::allCases<KVXIotMessageSectionCmd>();
  const auto cmdType = types[data[0] % types.size()].value;
  const auto section = sections[data[1] % sections.size()].value;
  const auto header = KVXMsgBytes::buildHeader(cmdType, section, data[2], {data[3], data[4]}, {data[5], data[6]},
                                               KVXIotMessageSenderFrom::IOS);
  check(header.has_value());
  const KVXIotMessage m(*header);
  check(m.cmdType == cmdType && m.cmdSection == section);
  if (m.cmdSectionExtra) {
    check(m.senderId && m.senderId->size() == 4 && m.blockDatas && m.blockDatas->empty());
    check(m.tId == KVXTransactionId{data[5], data[6]});
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dizodi::setSenderIdSource([] { return std::optional<std::string>("6553f100"); });
  dizodi::setUserTimeZone(date::locate_zone("America/New_York"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);

  const KVXIotMessage message(input);
  if (message.blockDatas) readElementStates(*message.blockDatas);
  readElementStates(KVXIotMessage::parseBlockDatas(input));
  readValues(input);
  readLogEntry(input);
  blockRoundTrip(input);
  headerRoundTrip(input);
  return 0;
}
