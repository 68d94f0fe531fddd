#pragma once
// A sensor's log reply: which device and attribute, the day, and pages of
// logged readings.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dizodi/frames/command_type.h"
#include "dizodi/frames/iot_message.h"
#include "dizodi/records/device/device_log.h"

// One page of a device log.
struct KVXLogPart {
  std::optional<std::int64_t> currentPart;
  std::optional<std::int64_t> previousPart;
  std::vector<KVXLog> logs;  // in frame order
  std::optional<std::int64_t> dayInYear;
  std::optional<std::int64_t> year;

  KVXLogPart() = default;
  // A page from its page-number block (BLOCK_STATE_SENSOR_LOG_SORTID: bytes
  // 4-5 the page, 6-7 the previous page, read when there are at least 8) and
  // its data block (BLOCK_STATE_SENSOR_LOG_DATA: a 16-bit header length H in
  // 2-byte words, then entries from byte 2H on, each 6 bytes for
  // EVENT_TEMP_HUMID and 4 for any other type; a shorter rest is dropped).
  // Blocks of other types, or without data, give a page without numbers or
  // entries. Never fails.
  KVXLogPart(std::optional<std::int64_t> dayInYear, std::optional<std::int64_t> year, const KVXBlockData& sortIdBlock,
             const KVXBlockData& dataBlock, std::optional<KVXCommandType> logType);
};

class KVXDeviceLogResponse : public KVXIotMessage {
 public:
  KVXDeviceLogResponse() = default;
  // Never fails. Reads the sensor-information blocks and one page for each
  // page-number block directly followed by a data block; the pages are sorted
  // by page number, highest first (an absent number counts as 0; equal numbers
  // keep their frame order).
  explicit KVXDeviceLogResponse(std::span<const std::uint8_t> bytes);

  std::optional<std::string> deviceUUID;  // not filled by the parser
  std::optional<std::int64_t> deviceEID;
  std::optional<std::int64_t> element;
  std::optional<std::int64_t> attr;  // a KVXCommandType code
  std::optional<std::int64_t> year;
  std::optional<std::int64_t> dayOfYear;
  std::optional<std::int64_t> currentPart;
  std::optional<std::int64_t> previousPart;
  std::vector<KVXLogPart> deviceLogParts;

  // The sensor-information step: a complete BLOCK_STATE_SENSOR_INFO block of
  // at least 2 bytes sets, from consecutive 16-bit words, deviceEID, element,
  // attr, year, dayOfYear, currentPart and previousPart, each while the data
  // reaches it; fields beyond keep their value. Any other block sets nothing.
  void readSensorInfo(const KVXBlockData& block);
};
