#pragma once
// A schedule: one command run at a time of day on days of the week. The cloud
// exchanges the time and days in UTC; the record also keeps them in the user's
// time zone (the local views) and keeps both in step.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/json_fwd.h"
#include "dizodi/records/automation/cmd.h"

struct KVXScheduleExtraInfo {
  std::optional<std::string> label;

  static KVXScheduleExtraInfo fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

// Times are minutes of the day (hour * 60 + minute, 0-1439); days are 0-6 and
// only ever rotated (0 follows 6).
class KVXSchedule {
 public:
  using Days = std::vector<std::int64_t>;

  std::optional<std::int64_t> mode;
  std::optional<std::string> ownerID;
  std::optional<std::string> userID;
  std::optional<std::string> label;
  std::optional<KVXScheduleExtraInfo> extraInfo;
  std::optional<KVXCmd> cmd;
  std::optional<std::int64_t> smid;  // the smart's id; from cmd.smid when decoded, never coded
  std::optional<std::string> uuid;
  std::optional<std::string> owner;
  std::optional<std::int64_t> ownerType;  // a KVXOwnerType raw value; 11 for a smart's schedule
  std::optional<std::string> locationID;

  // Every field absent.
  KVXSchedule() = default;

  // The app's initialiser. Local values, when given, replace the UTC ones:
  // `time` and `weekdays` are computed from the local time and days together
  // (days given without a local time are taken at the local time of `time`,
  // 00:00 without one). `partner` comes from the cached partner information
  // ("" without one); an absent `endpoint` becomes the MQTT endpoint of the
  // cached app information.
  KVXSchedule(std::optional<std::int64_t> mode, std::optional<std::int64_t> time,
              std::optional<std::int64_t> timeInLocalTimeZone, std::optional<std::string> label,
              std::optional<std::string> ownerID, std::optional<Days> sPartitions, std::optional<std::string> userID,
              std::optional<KVXScheduleExtraInfo> extraInfo, std::optional<KVXCmd> cmd, std::optional<std::string> uuid,
              std::optional<std::string> owner, std::optional<std::int64_t> ownerType,
              std::optional<std::string> locationID, std::optional<Days> weekdays,
              std::optional<Days> weekdaysInLocalTimeZone, std::optional<std::string> endpoint);
  // The same with what the initialiser above reads from the data cache given:
  // the partner id and the MQTT endpoint that an absent `endpoint` becomes.
  KVXSchedule(std::optional<std::int64_t> mode, std::optional<std::int64_t> time,
              std::optional<std::int64_t> timeInLocalTimeZone, std::optional<std::string> label,
              std::optional<std::string> ownerID, std::optional<Days> sPartitions, std::optional<std::string> userID,
              std::optional<KVXScheduleExtraInfo> extraInfo, std::optional<KVXCmd> cmd, std::optional<std::string> uuid,
              std::optional<std::string> owner, std::optional<std::int64_t> ownerType,
              std::optional<std::string> locationID, std::optional<Days> weekdays,
              std::optional<Days> weekdaysInLocalTimeZone, std::optional<std::string> endpoint, std::string partner,
              std::optional<std::string> defaultEndpoint);

  // The UTC fields and the library's own fields.
  const std::optional<std::int64_t>& time() const noexcept { return time_; }
  const std::optional<Days>& weekdays() const noexcept { return weekdays_; }
  const std::optional<std::string>& endpoint() const noexcept { return endpoint_; }
  const std::optional<std::string>& partner() const noexcept { return partner_; }
  const std::optional<Days>& sPartitions() const noexcept { return sPartitions_; }

  // The local views. Writing one also updates `time` and `weekdays` from the
  // local time and days together, so the order of the writes does not matter.
  const std::optional<std::int64_t>& timeInLocalTimeZone() const noexcept { return timeInLocalTimeZone_; }
  const std::optional<Days>& weekdaysInLocalTimeZone() const noexcept { return weekdaysInLocalTimeZone_; }
  void setTimeInLocalTimeZone(std::optional<std::int64_t> time);
  void setWeekdaysInLocalTimeZone(std::optional<Days> weekdays);
  // Changes the local days in place; the UTC days follow once, afterwards.
  template <class F>
  void modifyWeekdaysInLocalTimeZone(F&& change) {
    std::optional<Days> days = weekdaysInLocalTimeZone_;
    change(days);
    setWeekdaysInLocalTimeZone(std::move(days));
  }

  // A time of day and days of the week in another zone.
  struct TimeAndDays {
    std::int64_t time = 0;
    Days weekdays;
    friend bool operator==(const TimeAndDays&, const TimeAndDays&) = default;
  };
  // Local (the user's zone, at its offset in force now) to UTC and back. A
  // time outside 0-1439 gives 0 and leaves every day as it is; a day outside
  // 0-6 passes through unchanged.
  static TimeAndDays convertToUTC(std::int64_t time, const Days& weekdays);
  static TimeAndDays convertToLocalTimeZone(std::int64_t time, const Days& weekdays);

  // Lenient: only a non-object fails; a value of the wrong type gives an
  // absent field (the local views follow the UTC values read).
  static KVXSchedule fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;

 private:
  void updateUTCFromLocal();

  std::optional<std::int64_t> time_;
  std::optional<Days> weekdays_;
  std::optional<std::string> endpoint_;
  std::optional<std::string> partner_;
  std::optional<Days> sPartitions_;
  std::optional<std::int64_t> timeInLocalTimeZone_;
  std::optional<Days> weekdaysInLocalTimeZone_;
};
