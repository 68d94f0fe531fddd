#pragma once
// One entry of a sensor's history: when it happened and what was reported.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "dizodi/frames/cmd_value.h"
#include "dizodi/frames/command_type.h"

struct KVXLog {
  // For the app; the library never sets it.
  std::optional<std::int64_t> dateTimeSecondOfNextLog;
  std::optional<std::chrono::system_clock::time_point> logDateTime;
  std::shared_ptr<KVXCmdValue> logValue;  // null when there is none

  KVXLog() = default;
  KVXLog(std::optional<std::chrono::system_clock::time_point> dateTime, std::shared_ptr<KVXCmdValue> value)
      : logDateTime(dateTime), logValue(std::move(value)) {}

  // Decodes one raw entry of a log page: bytes 0-1 are the minute of the day
  // (big-endian), the rest the value bytes. The date is formed in the user's
  // time zone from the page's year (the current year when absent) and day of
  // year (1 for 1 January; 1 when absent). Never fails: an entry under 2 bytes
  // gives an empty log, a log type without a value class gives no value.
  static KVXLog fromLogBytes(std::span<const std::uint8_t> logBytes, std::optional<std::int64_t> year,
                             std::optional<std::int64_t> dayOfYear, std::optional<KVXCommandType> logType);

  // The local date and time of (year, day of year, minute of day) in the user's
  // time zone. A year the clock cannot hold (outside 1678 to 2261), or a day
  // that leaves that range, falls back to the current date and time; a minute of
  // 1440 or more keeps the day's first instant. Repeated local times take the
  // first, skipped ones the first instant after the gap.
  static std::chrono::system_clock::time_point logDate(std::optional<std::int64_t> year,
                                                       std::optional<std::int64_t> dayOfYear, std::uint16_t minute);
};
