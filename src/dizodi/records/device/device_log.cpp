#include "dizodi/records/device/device_log.h"

#include <date/date.h>
#include <date/tz.h>

#include "dizodi/core/clock.h"
#include "dizodi/frames/command_values.h"
#include "dizodi/frames/state_values.h"

namespace {

using std::chrono::system_clock;

// Years a date can be formed for: those the system clock's time points can
// hold (about 1677 to 2262), so no conversion overflows. A day count that
// leaves them has no date either.
constexpr std::int64_t kFirstYear = 1678;
constexpr std::int64_t kLastYear = 2261;
constexpr std::int64_t kMaxDayOffset = 3'700'000;  // a little over 10,000 years

bool yearInRange(std::int64_t y) { return y >= kFirstYear && y <= kLastYear; }

}  // namespace

system_clock::time_point KVXLog::logDate(std::optional<std::int64_t> year, std::optional<std::int64_t> dayOfYear,
                                         std::uint16_t minute) {
  using namespace std::chrono;
  const date::time_zone* zone = dizodi::userTimeZone();
  const system_clock::time_point now = dizodi::wallNow();

  const std::int64_t y =
      year ? *year : static_cast<int>(date::year_month_day{date::floor<date::days>(zone->to_local(now))}.year());
  const std::int64_t dayOffset = dayOfYear.value_or(1) - 1;

  // The first instant of the day: 1 January of the year (its first existing
  // instant), moved by whole local days. Without a date: now.
  system_clock::time_point day = now;
  if (yearInRange(y) && dayOffset >= -kMaxDayOffset && dayOffset <= kMaxDayOffset) {
    const auto jan1 = date::local_days{date::year{static_cast<int>(y)} / date::January / 1};
    const auto start = zone->to_local(zone->to_sys(date::local_seconds{jan1}, date::choose::earliest));
    const auto target = start + date::days{dayOffset};
    const auto targetYear = static_cast<int>(date::year_month_day{date::floor<date::days>(target)}.year());
    if (yearInRange(targetYear)) day = zone->to_sys(target, date::choose::earliest);
  }

  // The time of day on that date; an hour of 24 or more keeps the date as it is.
  const std::int64_t hour = minute / 60;
  if (hour >= 24) return day;
  const auto midnight = date::floor<date::days>(zone->to_local(day));
  const auto local = date::local_seconds{midnight} + hours{hour} + minutes{minute % 60};
  return zone->to_sys(local, date::choose::earliest);
}

KVXLog KVXLog::fromLogBytes(std::span<const std::uint8_t> logBytes, std::optional<std::int64_t> year,
                            std::optional<std::int64_t> dayOfYear, std::optional<KVXCommandType> logType) {
  KVXLog log;
  if (logBytes.size() < 2) return log;
  const auto minute = dizodi::detail::readU16At(logBytes, 0);
  log.logDateTime = logDate(year, dayOfYear, minute);

  const auto valueBytes = logBytes.subspan(2);
  if (!logType) return log;
  switch (*logType) {
    case KVXCommandType::OPEN_CLOSE:
    case KVXCommandType::EVENT_DOOR:
      log.logValue = KVXValueOpenClose::fromValueBytes(valueBytes);
      break;
    case KVXCommandType::LOCK_UNLOCK:
      log.logValue = KVXValueLockUnlock::fromValueBytes(valueBytes);
      break;
    case KVXCommandType::EVENT_TEMP_HUMID:
      log.logValue = KVXValueTempHum::fromTempAndHumBytes(valueBytes);
      break;
    case KVXCommandType::EVENT_MOTION:
      log.logValue = KVXValueEventMotion::fromValueBytes(valueBytes);
      break;
    case KVXCommandType::EVT_PRESENCE_SINGLE_ZONE:
      log.logValue = KVXStatePresenceSingleZone::fromValueBytes(valueBytes);
      break;
    default:
      break;
  }
  return log;
}
