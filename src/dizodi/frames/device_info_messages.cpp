/*
 * Decodes three kinds of short reply by letting KVXIotMessage parse the frame and then picking
 * fields from its blocks, command data and sender id. Whatever the frame lacks stays absent.
 */
#include "dizodi/frames/device_info_messages.h"

#include "dizodi/core/bytes.h"
#include "dizodi/core/utf8.h"
#include "dizodi/frames/internal/block_reading.h"

using dizodi::frames::dataOf;
using dizodi::frames::firstBlock;
using dizodi::frames::u16At;

KVXOtaProgressInfoResponse::KVXOtaProgressInfoResponse(std::span<const std::uint8_t> bytes) : KVXIotMessage(bytes) {
  if (const auto* data = dataOf(firstBlock(blockDatas, KVXBlockDataType::BLOCK_DATA_SHORT))) {
    progress = dizodi::frames::leadingU16(*data);
  }
  if (cmdData) status = dizodi::fromRawValue<KVXOtaProgressStatusType>((*cmdData)[0]);
  // An empty sender id leaves deviceId absent instead of giving an empty string.
  if (senderId && !senderId->empty()) deviceId = bytesToHexString(*senderId);
}

KVXDeviceFirmwareVersionResponse::KVXDeviceFirmwareVersionResponse(std::span<const std::uint8_t> bytes)
    : KVXIotMessage(bytes) {
  if (!blockDatas) return;
  // There is no break, so a later version block replaces an earlier one, even when its text cannot
  // be decoded.
  for (const KVXBlockData& block : *blockDatas) {
    if (block.type == KVXBlockDataType::BLOCK_VERSION && block.dataBytes) {
      firmwareVersion = dizodi::detail::utf8Text(*block.dataBytes);
    }
  }
}

KVXSmartTriggerModeMessage::KVXSmartTriggerModeMessage(std::span<const std::uint8_t> bytes) : KVXIotMessage(bytes) {
  const auto* data = dataOf(firstBlock(blockDatas, KVXBlockDataType::BLOCK_SMID_EID_DISABLE_TRIGGER_CFM));
  if (!data) return;
  eid = u16At(*data, 0);
  // Stays absent when the word is missing, so a short block is not mistaken for enabled or
  // disabled.
  if (auto disabled = u16At(*data, 2)) isEnable = *disabled == 0;
  disableMinutes = u16At(*data, 4);
  cfm = u16At(*data, 6);
}
