/*
 * Keeps a schedule's time and weekdays in two forms, UTC for the JSON and the user's zone for
 * local views, and converts between them. Every conversion goes through one shift function, which
 * moves the time by the zone offset and rotates the days when midnight is crossed. Decoding
 * derives the local views from UTC; the constructor and the local setters derive UTC from the
 * local values. Time and days must be converted together, because the time decides whether the
 * days move.
 */
#include "dizodi/records/automation/schedule.h"

#include <chrono>
#include <date/tz.h>
#include <utility>

#include "dizodi/core/clock.h"
#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::readLenient;
using dizodi::json::writeIfPresent;

namespace {

constexpr const char* kRecord = "KVXSchedule";
constexpr std::int64_t kMinutesPerDay = 24 * 60;

// The offset of the user's zone from UTC in minutes (east positive), as in
// force at this moment.
std::int64_t currentOffsetMinutes() {
  const date::time_zone* zone = dizodi::userTimeZone();
  // The offset is looked up for the present instant, not for the day the schedule runs. In a zone
  // with daylight saving, the same local time can therefore convert differently in summer and
  // winter.
  const auto info = zone->get_info(dizodi::wallNow());
  return std::chrono::duration_cast<std::chrono::minutes>(info.offset).count();
}

// Moves a time of day by `offset` minutes; the days move with it when the time
// crosses midnight.
KVXSchedule::TimeAndDays shift(std::int64_t time, const KVXSchedule::Days& days, std::int64_t offset) {
  // An unusable time gives no basis for deciding on a day change, so the days are returned
  // untouched.
  if (time < 0 || time >= kMinutesPerDay) return {0, days};
  std::int64_t moved = time + offset;
  std::int64_t dayShift = 0;
  // One correction is enough because a zone offset is shorter than a day. Local 06:00 at UTC+7 is
  // 360 - 420 = -60, which becomes 1380 (23:00) on the previous day.
  if (moved < 0) {
    moved += kMinutesPerDay;
    dayShift = -1;
  } else if (moved >= kMinutesPerDay) {
    moved -= kMinutesPerDay;
    dayShift = 1;
  }
  KVXSchedule::TimeAndDays out{moved, {}};
  out.weekdays.reserve(days.size());
  for (std::int64_t d : days) {
    // Adding 7 keeps the operand of % from going negative: day 0 moved back gives (0 - 1 + 7) % 7
    // = 6, and day 6 moved forward gives 0. Order and duplicates are preserved.
    out.weekdays.push_back(d >= 0 && d <= 6 ? (d + dayShift + 7) % 7 : d);
  }
  return out;
}

}  // namespace

// ---- KVXScheduleExtraInfo ----

KVXScheduleExtraInfo KVXScheduleExtraInfo::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  return {readIfPresent<std::string>(j, "label")};
}

OrderedJson KVXScheduleExtraInfo::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "label", label);
  return o;
}

// ---- conversions ----

KVXSchedule::TimeAndDays KVXSchedule::convertToUTC(std::int64_t time, const Days& weekdays) {
  // The offset counts east as positive, so going to UTC subtracts it.
  return shift(time, weekdays, -currentOffsetMinutes());
}

KVXSchedule::TimeAndDays KVXSchedule::convertToLocalTimeZone(std::int64_t time, const Days& weekdays) {
  return shift(time, weekdays, currentOffsetMinutes());
}

// ---- the record ----

KVXSchedule::KVXSchedule(std::optional<std::int64_t> mode, std::optional<std::int64_t> time,
                         std::optional<std::int64_t> timeInLocalTimeZone, std::optional<std::string> label,
                         std::optional<std::string> ownerID, std::optional<Days> sPartitions,
                         std::optional<std::string> userID, std::optional<KVXScheduleExtraInfo> extraInfo,
                         std::optional<KVXCmd> cmd, std::optional<std::string> uuid, std::optional<std::string> owner,
                         std::optional<std::int64_t> ownerType, std::optional<std::string> locationID,
                         std::optional<Days> weekdays, std::optional<Days> weekdaysInLocalTimeZone,
                         std::optional<std::string> endpoint, std::string partner,
                         std::optional<std::string> defaultEndpoint)
    : mode(mode),
      ownerID(std::move(ownerID)),
      userID(std::move(userID)),
      label(std::move(label)),
      extraInfo(std::move(extraInfo)),
      cmd(std::move(cmd)),
      uuid(std::move(uuid)),
      owner(std::move(owner)),
      ownerType(ownerType),
      locationID(std::move(locationID)),
      time_(time),
      weekdays_(std::move(weekdays)),
      endpoint_(std::move(endpoint)),
      sPartitions_(std::move(sPartitions)),
      timeInLocalTimeZone_(timeInLocalTimeZone),
      weekdaysInLocalTimeZone_(std::move(weekdaysInLocalTimeZone)) {
  // Runs once all members are initialised, since it reads the local values and overwrites the UTC
  // ones passed by the caller. Without local values the UTC arguments stand, and the local views
  // are not filled from them.
  updateUTCFromLocal();
  partner_ = std::move(partner);
  if (!endpoint_) endpoint_ = std::move(defaultEndpoint);
}

void KVXSchedule::updateUTCFromLocal() {
  // Only the time is wanted here, so an empty day list is passed.
  if (timeInLocalTimeZone_) time_ = convertToUTC(*timeInLocalTimeZone_, {}).time;
  if (weekdaysInLocalTimeZone_) {
    // The days shift with the local time they belong to.
    std::int64_t localTime = 0;
    if (timeInLocalTimeZone_) {
      localTime = *timeInLocalTimeZone_;
    } else if (time_) {
      // Recovers the local time from UTC only to find out whether the days cross midnight; neither
      // stored time changes.
      localTime = convertToLocalTimeZone(*time_, {}).time;
    }
    weekdays_ = convertToUTC(localTime, *weekdaysInLocalTimeZone_).weekdays;
  }
}

void KVXSchedule::setTimeInLocalTimeZone(std::optional<std::int64_t> time) {
  timeInLocalTimeZone_ = time;
  // Clearing the local time leaves the UTC time and days as they were.
  if (!time) return;
  time_ = convertToUTC(*time, {}).time;
  // An empty list of local days has nothing to move; it may stand for days
  // read without a time, which stay as they are.
  if (weekdaysInLocalTimeZone_ && !weekdaysInLocalTimeZone_->empty()) {
    weekdays_ = convertToUTC(*time, *weekdaysInLocalTimeZone_).weekdays;
  }
}

void KVXSchedule::setWeekdaysInLocalTimeZone(std::optional<Days> weekdays) {
  weekdaysInLocalTimeZone_ = std::move(weekdays);
  // Absent days clear only the local view, while a present but empty list also empties the UTC
  // days. When a local time is set, the UTC time is recomputed too, at the offset in force now.
  if (weekdaysInLocalTimeZone_) updateUTCFromLocal();
}

KVXSchedule KVXSchedule::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXSchedule s;
  s.mode = readLenient<std::int64_t>(j, "mode", kRecord);
  s.time_ = readLenient<std::int64_t>(j, "time", kRecord);
  // Only the local view is derived: an out-of-range time is kept as read in time_, while its local
  // view becomes 0.
  if (s.time_) s.timeInLocalTimeZone_ = convertToLocalTimeZone(*s.time_, {}).time;
  s.ownerID = readLenient<std::string>(j, "ownerId", kRecord);
  s.userID = readLenient<std::string>(j, "userId", kRecord);
  s.label = readLenient<std::string>(j, "label", kRecord);
  s.extraInfo = readLenient<KVXScheduleExtraInfo>(j, "extraInfo", kRecord);
  s.cmd = readLenient<KVXCmd>(j, "cmd", kRecord);
  // Copied so that the id can be read without going through cmd; later changes to cmd do not
  // update it.
  s.smid = s.cmd ? s.cmd->smid : std::nullopt;
  s.uuid = readLenient<std::string>(j, "uuid", kRecord);
  s.owner = readLenient<std::string>(j, "owner", kRecord);
  s.ownerType = readLenient<std::int64_t>(j, "ownerType", kRecord);
  s.locationID = readLenient<std::string>(j, "locationId", kRecord);

  // Separates a missing key from a value that could not be read, since weekdays_ is absent in both
  // cases. A missing key gives empty local days; an unreadable value leaves them absent.
  const bool daysGiven = dizodi::json::find(j, "weekdays") != nullptr;
  s.weekdays_ = readLenient<Days>(j, "weekdays", kRecord);
  if (s.weekdays_ && s.time_) {
    // The days are placed with the UTC time, not the local one: 1380 on day 6 at UTC+7 becomes 360
    // on day 0.
    s.weekdaysInLocalTimeZone_ = convertToLocalTimeZone(*s.time_, *s.weekdays_).weekdays;
  } else if (s.weekdays_ || !daysGiven) {
    // No days, or days without a time to place them: no local days.
    s.weekdaysInLocalTimeZone_ = Days{};
  }

  s.endpoint_ = readLenient<std::string>(j, "endpoint", kRecord);
  s.partner_ = readLenient<std::string>(j, "partner", kRecord);
  s.sPartitions_ = readLenient<Days>(j, "sPartitions", kRecord);
  return s;
}

// Writes only the UTC time and days; the local views and smid are left out, as fromJson derives
// them again.
OrderedJson KVXSchedule::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "mode", mode);
  writeIfPresent(o, "time", time_);
  writeIfPresent(o, "label", label);
  writeIfPresent(o, "ownerId", ownerID);
  writeIfPresent(o, "sPartitions", sPartitions_);
  writeIfPresent(o, "userId", userID);
  writeIfPresent(o, "extraInfo", extraInfo);
  writeIfPresent(o, "cmd", cmd);
  writeIfPresent(o, "uuid", uuid);
  writeIfPresent(o, "owner", owner);
  writeIfPresent(o, "ownerType", ownerType);
  writeIfPresent(o, "locationId", locationID);
  writeIfPresent(o, "weekdays", weekdays_);
  writeIfPresent(o, "endpoint", endpoint_);
  writeIfPresent(o, "partner", partner_);
  return o;
}
