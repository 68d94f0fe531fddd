/*
 * Decodes infrared replies in layers: the base constructor reads protocol and brand, then a
 * derived constructor adds its own fields from the same blockDatas. A missing block leaves its
 * fields at their defaults.
 */
#include "dizodi/messages/ir_remote_messages.h"

#include "dizodi/core/bytes.h"
#include "dizodi/frames/internal/block_reading.h"

using dizodi::frames::dataOf;
using dizodi::frames::firstBlock;
using dizodi::frames::u16At;

KVXIrRemoteMessage::KVXIrRemoteMessage(std::span<const std::uint8_t> bytes) : KVXIotMessage(bytes) {
  if (cmdData) {
    const std::uint16_t raw = bytesToUInt16(*cmdData);
    // The number is kept beside the enum, since different numbers without a case all become OTHER.
    rawProtocolValue = raw;
    irProtocol = dizodi::fromRawValue<KVXIrProtocolType>(raw).value_or(KVXIrProtocolType::OTHER);
  }
  if (const auto* data = dataOf(firstBlock(blockDatas, KVXBlockDataType::BLOCK_PROTOCOL_INFO));
      data && data->size() >= 10) {
    manufacturer = dizodi::fromRawValue<KVXManufacturer>(*u16At(*data, 8));
  }
}

KVXIrProtocolDetectedInfoMessage::KVXIrProtocolDetectedInfoMessage(std::span<const std::uint8_t> bytes)
    : KVXIrRemoteMessage(bytes) {
  const auto* data = dataOf(firstBlock(blockDatas, KVXBlockDataType::BLOCK_ATTRS));
  if (!data) return;
  // With 5 bytes it reads at 0 and 2 and stops at 4, so u16At never reaches past the end. Codes
  // keep their order and repeats.
  for (std::size_t at = 0; at + 2 <= data->size(); at += 2) {
    if (auto type = dizodi::detail::commandTypeOfCode(static_cast<std::uint16_t>(*u16At(*data, at)))) {
      features.push_back(*type);
    }
  }
}

KVXIrFanRemoteInfoMessage::KVXIrFanRemoteInfoMessage(std::span<const std::uint8_t> bytes) : KVXIrRemoteMessage(bytes) {
  if (!blockDatas) return;
  for (const KVXBlockData& block : *blockDatas) {
    if (block.type != KVXBlockDataType::BLOCK_DATA_IR_RAW && block.type != KVXBlockDataType::BLOCK_LARGE_DATA_RAW) {
      continue;
    }
    if (block.dataBytes && !block.dataBytes->empty()) {
      irCmdBytes = *block.dataBytes;
      irCmdHex = bytesToHexString(*block.dataBytes);
    }
    // Leaves after the first block of either type, even an empty one, so a later block is never
    // used in its place.
    return;
  }
}
