/*
 * Turns a settings reply into typed settings. The base constructor splits the bytes into blocks,
 * and one pass over them takes the address fields from the element block and appends one setting
 * for each attribute block with data.
 */
#include "dizodi/messages/device_setting_response.h"

#include "dizodi/frames/internal/block_reading.h"
#include "dizodi/frames/record_lookup.h"
#include "dizodi/frames/state_values.h"

using dizodi::frames::u16At;

namespace {
constexpr std::int64_t kNoMotionSettingCode = 0x0059;
}  // namespace

KVXDeviceSetting KVXDeviceSettingResponse::settingOf(std::span<const std::uint8_t> data) {
  KVXDeviceSetting setting;
  const auto code = u16At(data, 0);
  if (!code) return setting;
  if (*code == dizodi::rawValue(KVXCommandType::TOUCH_SETTING)) {
    setting.settingType = KVXDeviceSettingType::TouchAllow;
    // The code was read, so at least two bytes exist and this offset is valid; with exactly two
    // the value bytes are empty.
    setting.settingValue = KVXDeviceTouchSetting::fromValueBytes(data.subspan(2));
  } else if (*code == kNoMotionSettingCode) {
    setting.settingType = KVXDeviceSettingType::SettingNoMotion;
  } else {
    setting.settingType = KVXDeviceSettingType::Unknow;
  }
  return setting;
}

KVXDeviceSettingResponse::KVXDeviceSettingResponse(std::span<const std::uint8_t> bytes,
                                                   const dizodi::detail::RecordLookup* lookup)
    : KVXIotMessage(bytes) {
  if (!blockDatas) return;
  for (const KVXBlockData& block : *blockDatas) {
    if (!block.dataBytes) continue;
    const std::span<const std::uint8_t> data(*block.dataBytes);
    if (block.type == KVXBlockDataType::BLOCK_EID_ELM_SIZE_SETTING) {
      // The data of a block that has it is exactly its declared length long.
      const auto eid = u16At(data, 0);
      if (!eid) continue;
      deviceEID = eid;
      const dizodi::detail::LookupRef devices(lookup);
      auto device = devices ? devices->deviceIdsWithEidInSelectedLocation(*eid) : std::nullopt;
      // A failed look-up clears the uuid, so one from an earlier block cannot stay beside a newer
      // eid.
      deviceUUID = device ? std::move(device->uuid) : std::nullopt;
      // Short data keeps earlier values: four bytes set eid and element but leave settingCount
      // alone.
      if (auto e = u16At(data, 2)) element = e;
      if (auto n = u16At(data, 4)) settingCount = n;
    } else if (block.type == KVXBlockDataType::BLOCK_ATTR_VALUE) {
      settings.push_back(settingOf(data));
    }
  }
}
