/*
 * Turns the blocks of a device log message into log parts with their entries. The constructor
 * walks the blocks in order: an info block fills the message's fields, and each sort ID block
 * directly followed by a data block becomes a part that takes the day, year and log type known at
 * that point. Info that comes after a pair therefore does not reach it.
 */
#include "dizodi/messages/device_log_response.h"

#include <algorithm>

#include "dizodi/frames/internal/block_reading.h"

using dizodi::frames::u16At;

KVXLogPart::KVXLogPart(std::optional<std::int64_t> day, std::optional<std::int64_t> yearOfLogs,
                       const KVXBlockData& sortIdBlock, const KVXBlockData& dataBlock,
                       std::optional<KVXCommandType> logType)
    : dayInYear(day), year(yearOfLogs) {
  if (sortIdBlock.type != KVXBlockDataType::BLOCK_STATE_SENSOR_LOG_SORTID ||
      dataBlock.type != KVXBlockDataType::BLOCK_STATE_SENSOR_LOG_DATA || !sortIdBlock.dataBytes ||
      !dataBlock.dataBytes) {
    return;
  }
  const std::span<const std::uint8_t> sortId(*sortIdBlock.dataBytes);
  if (sortId.size() >= 8) {
    currentPart = u16At(sortId, 4);
    previousPart = u16At(sortId, 6);
  }

  const std::span<const std::uint8_t> data(*dataBlock.dataBytes);
  const auto headerWords = u16At(data, 0);
  // The header length counts 16-bit words: 5 puts the first entry at byte 10. Returning here still
  // leaves the part numbers set, just without logs.
  if (!headerWords || *headerWords == 0) return;
  const auto start = static_cast<std::size_t>(*headerWords) * 2;
  if (start >= data.size()) return;
  const std::size_t entrySize = logType == KVXCommandType::EVENT_TEMP_HUMID ? 6 : 4;
  logs.reserve((data.size() - start) / entrySize);
  // With 20 bytes after the header, 4-byte entries give 5 logs and 6-byte entries give 3, the last
  // 2 bytes being ignored. The subtraction cannot wrap, as the position never passes the size.
  for (std::size_t at = start; data.size() - at >= entrySize; at += entrySize) {
    logs.push_back(KVXLog::fromLogBytes(data.subspan(at, entrySize), year, dayInYear, logType));
  }
}

void KVXDeviceLogResponse::readSensorInfo(const KVXBlockData& block) {
  if (!block.isComplete(KVXBlockDataType::BLOCK_STATE_SENSOR_INFO) || block.dataBytes->size() < 2) return;
  const std::span<const std::uint8_t> data(*block.dataBytes);
  std::optional<std::int64_t>* const fields[] = {&deviceEID, &element,     &attr,        &year,
                                                 &dayOfYear, &currentPart, &previousPart};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    const auto word = u16At(data, 2 * i);
    // A short block fills the leading fields only: 10 bytes set deviceEID to dayOfYear, and both
    // part numbers keep their values.
    if (!word) break;
    *fields[i] = word;
  }
}

KVXDeviceLogResponse::KVXDeviceLogResponse(std::span<const std::uint8_t> bytes) : KVXIotMessage(bytes) {
  if (!blockDatas) return;
  const auto& blocks = *blockDatas;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const KVXBlockData& block = blocks[i];
    if (block.type == KVXBlockDataType::BLOCK_STATE_SENSOR_INFO) {
      readSensorInfo(block);
    } else if (block.type == KVXBlockDataType::BLOCK_STATE_SENSOR_LOG_SORTID && i + 1 < blocks.size() &&
               blocks[i + 1].type == KVXBlockDataType::BLOCK_STATE_SENSOR_LOG_DATA) {
      // The log type as known when the pair is met (the code for 0 without attr).
      const auto code = attr.value_or(0);
      const auto logType = dizodi::detail::commandTypeOfCode(static_cast<std::uint16_t>(code));
      deviceLogParts.emplace_back(dayOfYear, year, block, blocks[i + 1], logType);
    }
  }
  // Highest part number first, a missing one counting as 0: 1, 3, none becomes 3, 1, none. Equal
  // numbers stay in message order.
  std::stable_sort(deviceLogParts.begin(), deviceLogParts.end(), [](const KVXLogPart& a, const KVXLogPart& b) {
    return a.currentPart.value_or(0) > b.currentPart.value_or(0);
  });
}
