/*
 * Passes schedule requests to the API router and brings the data cache in line with the answers.
 * Each public method opens a call on `life_` before anything else. Requests whose answer may add
 * to or replace cached schedules take a ticket from the cache before they are sent, and the answer
 * is stored through that ticket, so the cache can judge whether it still counts. Both adds and the
 * update meet in storeSchedule. The answer handlers capture the cache and never the service
 * itself.
 */
#include "dizodi/services/automation/schedule_services.h"

#include "dizodi/rest/object_delete_response.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/automation/automation_kinds.h"
#include "dizodi/records/home/location.h"
#include "dizodi/records/smart/smart.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/cache/list_kind.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/services/automation/internal/service_steps.h"

using dizodi::detail::ListKind;
using dizodi::detail::recordParams;
using ScheduleList = std::vector<KVXSchedule>;

void KVXScheduleServices::getAllSchedules(dizodi::ScheduleListCompletion completion) {
  const auto serviceCall = life_.call();
  // The ticket is taken before the request goes out: it marks this request's place among the list
  // requests, which storeIfNewest needs when answers arrive out of order.
  auto ticket = context_.cache.listRequestSent(ListKind::schedules);
  context_.router.request<ScheduleList>(KVXApiRouter::getAllSchedule(),
                                        [&cache = context_.cache, ticket, completion = std::move(completion)](
                                            std::optional<ScheduleList> list, std::optional<KVXError> error) {
                                          // Has to run before the completion line, which moves
                                          // `list` away.
                                          cache.storeIfNewest(ticket, list, [&](const ScheduleList& all) {
                                            cache.setScheduleList(all);
                                            // Works from the list just set, so it has to follow
                                            // setScheduleList; otherwise the homes would keep
                                            // their old schedules.
                                            cache.updateSchedulesInLocations();
                                          });
                                          if (completion) completion(std::move(list), std::move(error));
                                        });
}

void KVXScheduleServices::getListSchedulesAt(const KVXLocation& location, dizodi::ScheduleListCompletion completion) {
  const auto serviceCall = life_.call();
  dizodi::Params params{{"ownerType", dizodi::rawValue(KVXOwnerType::location)},
                        {"ownerId", location.uuid.value_or(std::string())}};
  // The ticket also carries the home, so the answer can be filed after `location` is gone.
  auto ticket = context_.cache.homeListRequestSent(ListKind::schedules, location.uuid);
  context_.router.request<ScheduleList>(
      KVXApiRouter::getListSchedule(std::move(params)),
      [&cache = context_.cache, ticket, completion = std::move(completion)](std::optional<ScheduleList> list,
                                                                            std::optional<KVXError> error) {
        // The home's part replaces that home's schedules alone.
        cache.storeIfNewest(ticket, list, [&](const ScheduleList& part) {
          // Held by value because setScheduleList replaces the list and homePartStored still needs
          // the one from before. For example, a cached a1, b1, a2 and a fetched part a3 for home a
          // give b1, a3.
          const auto before = cache.scheduleList();
          cache.setScheduleList(dizodi::detail::withHomeReplaced(before, ticket.home, part));
          dizodi::detail::homePartStored(cache, ticket, before, part);
          cache.updateSchedulesInLocations();
        });
        if (completion) completion(std::move(list), std::move(error));
      });
}

void KVXScheduleServices::getScheduleDetailWith(const std::string& scheduleId, dizodi::ScheduleCompletion completion) {
  const auto serviceCall = life_.call();
  // The answer must be the schedule with this id, and it goes straight to the caller's completion
  // without a cache step.
  context_.router.requestRecord<KVXSchedule>(KVXApiRouter::getScheduleDetail({{"uuid", scheduleId}}),
                                             dizodi::detail::ExpectedRecord::named(scheduleId), std::move(completion));
}

void KVXScheduleServices::addSchedule(const KVXSchedule& schedule, dizodi::ScheduleCompletion completion) {
  const auto serviceCall = life_.call();
  storeSchedule(true, schedule, std::move(completion));
}

void KVXScheduleServices::addSchedule(const KVXSmart& toSmart, std::int64_t time,
                                      const std::vector<std::int64_t>& weekdays,
                                      dizodi::ScheduleCompletion completion) {
  const auto serviceCall = life_.call();
  if (!toSmart.smid) {
    if (completion) completion(std::nullopt, KVXError::custom("smid cannot be nil", KVXErrorCode::unknow));
    return;
  }
  // A copy, so it can be moved into the schedule below while `toSmart` stays as it was.
  auto home = toSmart.locID;
  if (!home) {
    auto selected = context_.cache.selectedLocation();
    if (selected) home = selected->uuid;
  }
  KVXCmd fire;
  fire.smid = toSmart.smid;
  auto partner = context_.cache.partnerInfo();
  // The arguments are positional and many are empty optionals, so a shifted one may still compile.
  // `time` is handed on unchanged: 06:30 is 6 * 60 + 30 = 390. Without a partner id an empty
  // string goes in, and without an MQTT helper no endpoint.
  KVXSchedule schedule(0, std::nullopt, time, std::nullopt, toSmart.uuid, std::nullopt, std::nullopt, std::nullopt,
                       std::move(fire), std::nullopt, std::nullopt, dizodi::rawValue(KVXOwnerType::smart),
                       std::move(home), std::nullopt, weekdays, std::nullopt,
                       partner && partner->partnerID ? *partner->partnerID : std::string(),
                       context_.hub.mqtt ? context_.hub.mqtt->mqttEndpoint() : std::nullopt);
  schedule.smid = toSmart.smid;  // as a decoded schedule has it: the cache files it under its smart
  storeSchedule(true, schedule, std::move(completion));
}

void KVXScheduleServices::updateSchedule(const KVXSchedule& schedule, dizodi::ScheduleCompletion completion) {
  const auto serviceCall = life_.call();
  storeSchedule(false, schedule, std::move(completion));
}

// Common path of adding and updating. `create` selects the route and the check on the answer: an
// update must be answered with the uuid that was sent, while a creation is not matched against
// `schedule.uuid`.
void KVXScheduleServices::storeSchedule(bool create, const KVXSchedule& schedule,
                                        dizodi::ScheduleCompletion completion) {
  auto params = recordParams(schedule);
  auto route = create ? KVXApiRouter::addSchedule(std::move(params)) : KVXApiRouter::updateSchedule(std::move(params));
  // An answer that is not the schedule written (or names none) is a decode
  // failure: the cache stays. An answer that comes after the schedule's
  // deletion does not bring it back.
  const auto ticket = context_.cache.recordRequestSent(ListKind::schedules);
  // `sent` is a copy because the caller's schedule may be gone when the answer arrives, and it is
  // what gets stored if a success brings no record.
  context_.router.requestRecord<KVXSchedule>(
      std::move(route),
      create ? dizodi::detail::ExpectedRecord::created() : dizodi::detail::ExpectedRecord::named(schedule.uuid),
      [&cache = context_.cache, ticket, sent = schedule, completion = std::move(completion)](
          std::optional<KVXSchedule> answer, std::optional<KVXError> error) {
        // The completion still sees the cached list as it was.
        if (completion) completion(answer, error);
        // The caller has its error by now; returning here leaves the cache as it was.
        if (error) return;
        // Created schedules too are stored with the update code.
        const auto& stored = answer ? *answer : sent;
        // `stored` may refer into `answer`, which is why the completion above was given `answer`
        // without a move. The empty second argument is the place where a deletion passes its uuid.
        cache.storeRecordIfKept(ticket, stored.uuid,
                                [&] { cache.updateScheduleList(stored, std::nullopt, KVXSyncEvent::ESCU); });
      });
}

void KVXScheduleServices::deleteScheduleWith(const std::string& uuid, dizodi::ErrorCompletion completion) {
  const auto serviceCall = life_.call();
  // `uuid` is captured by value, since the caller's string need not live until the answer comes.
  context_.router.request<KVXObjectDeleteResponse>(
      KVXApiRouter::deleteSchedule({{"uuid", uuid}}),
      [&cache = context_.cache, uuid, completion = std::move(completion)](std::optional<KVXObjectDeleteResponse> answer,
                                                                          std::optional<KVXError> error) {
        // Folds the request's error and a refusal inside the answer into one optional error, so
        // the lines below have a single thing to test.
        auto outcome = dizodi::detail::deleteOutcome(answer, std::move(error));
        if (completion) completion(outcome);
        if (outcome) return;
        // An uncached uuid changes nothing and posts nothing.
        cache.updateScheduleList(std::nullopt, uuid, KVXSyncEvent::ESCD);
      });
}
