#pragma once
// The schedule service: the user's schedules in the cloud, kept in step with
// the data cache's schedule list (and through it each home's and each smart's
// schedules), plus the shortcut that schedules a smart at a local time.
//
// It keeps no state of its own. Completions are optional and run once, on the
// library queue.
//  - Lists: a fetched list enters the cache before the completion; a failed
//    fetch keeps the cached list and completes with (none, the error).
//    Listing posts no "kivo.base.updated.schedules".
//  - Add, update, delete: the completion runs first (it still sees the old
//    cached list), then, on success only, the cache changes and
//    "kivo.base.updated.schedules" is posted. A created schedule is stored
//    with the update code: it replaces the cached schedule with its uuid or
//    is appended.
//  - A request that cannot be built completes at once with "Please check your
//    network connection." and sends nothing.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/service_context.h"
#include "dizodi/records/automation/schedule.h"

class KVXLocation;
struct KVXSmart;

namespace dizodi {
using ScheduleCompletion = dizodi::Completion<KVXSchedule>;
using ScheduleListCompletion = dizodi::Completion<std::vector<KVXSchedule>>;
}  // namespace dizodi

class KVXiScheduleServices {
 public:
  virtual ~KVXiScheduleServices() = default;

  virtual void getAllSchedules(dizodi::ScheduleListCompletion completion) = 0;
  virtual void getListSchedulesAt(const KVXLocation& location, dizodi::ScheduleListCompletion completion) = 0;
  virtual void getScheduleDetailWith(const std::string& scheduleId, dizodi::ScheduleCompletion completion) = 0;
  virtual void addSchedule(const KVXSchedule& schedule, dizodi::ScheduleCompletion completion) = 0;
  // `time`: minutes after local midnight; `weekdays`: local days 0-6.
  virtual void addSchedule(const KVXSmart& toSmart, std::int64_t time, const std::vector<std::int64_t>& weekdays,
                           dizodi::ScheduleCompletion completion) = 0;
  virtual void updateSchedule(const KVXSchedule& schedule, dizodi::ScheduleCompletion completion) = 0;
  // Success is an absent error.
  virtual void deleteScheduleWith(const std::string& uuid, dizodi::ErrorCompletion completion) = 0;
};

class KVXScheduleServices : public KVXiScheduleServices {
 public:
  explicit KVXScheduleServices(dizodi::ServiceContext context) : context_(std::move(context)) {}

  // Replaces the cached list with the fetched one.
  void getAllSchedules(dizodi::ScheduleListCompletion completion) override;
  // Asks for "schedule/getByOwner/<the home's uuid, or empty>" ("ownerType"
  // 3); the cached schedules of other homes stay in their order and the
  // fetched ones follow them.
  void getListSchedulesAt(const KVXLocation& location, dizodi::ScheduleListCompletion completion) override;
  // The schedule as fetched; the cache is not touched.
  void getScheduleDetailWith(const std::string& scheduleId, dizodi::ScheduleCompletion completion) override;
  void addSchedule(const KVXSchedule& schedule, dizodi::ScheduleCompletion completion) override;
  // A schedule that fires the smart (owner kind smart, its uuid as owner, a
  // command holding only its smid) in the smart's home, else the selected
  // home, else none. A smart without smid: "smid cannot be nil", nothing sent.
  void addSchedule(const KVXSmart& toSmart, std::int64_t time, const std::vector<std::int64_t>& weekdays,
                   dizodi::ScheduleCompletion completion) override;
  void updateSchedule(const KVXSchedule& schedule, dizodi::ScheduleCompletion completion) override;
  // An answer with "success": false is a failure ("An error occurred, please
  // try again later") and keeps the cache; an uncached uuid succeeds and
  // changes nothing.
  void deleteScheduleWith(const std::string& uuid, dizodi::ErrorCompletion completion) override;

 protected:
  dizodi::ServiceContext context_;
  // Made with the service and gone with it: its release ends every call of it.
  dizodi::detail::ServiceLife life_{context_};

 private:
  void storeSchedule(bool create, const KVXSchedule& schedule, dizodi::ScheduleCompletion completion);
};
