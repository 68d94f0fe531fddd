/*
 * Turns typed arguments into the parameter map of one cloud route and hands it to the router.
 * Adds, updates and detail requests name the record they expect back: created() when the cloud is
 * to make it, named(id) when the id is already known. Deletes go through requestDelete, which also
 * turns a refusal inside an answer into an error. The list functions at the end take a ticket from
 * the cache before they send and store the answer under it, then pass the same answer on to the
 * caller.
 */
#include "dizodi/services/smart/smart_requests.h"

#include <limits>
#include <utility>

#include "dizodi/core/enum_table.h"
#include "dizodi/frames/record_lookup.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/device/device.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/cache/list_kind.h"

using dizodi::detail::ListKind;

namespace dizodi::smart {
namespace {

using dizodi::json::Json;

// A deleted record as the cloud answers it, with the refusal some answers
// carry instead ("success": false).
template <class Record>
struct DeleteAnswer {
  Record record;
  // Stays false unless the answer says otherwise, so an answer without "success" counts as a
  // deletion.
  bool refused = false;

  static DeleteAnswer fromJson(const Json& j) {
    DeleteAnswer answer{Record::fromJson(j)};
    auto success = j.find("success");
    // Only a JSON false refuses: a missing "success", null, 0 or the text "false" all leave
    // refused false. The type is checked before get<bool>(), which throws on a value that is not a
    // boolean.
    answer.refused = success != j.end() && success->is_boolean() && !success->get<bool>();
    return answer;
  }
  // Gives back the record alone; the refusal is left out.
  dizodi::json::OrderedJson toJson() const { return record.toJson(); }
};

// Shared by deleteSmart and deleteSmartCmd. The answer is decoded as a DeleteAnswer and unwrapped
// here, so the caller's completion sees a plain record or an error and never the refusal flag.
template <class Record>
void requestDelete(KVXRouter& router, KVXApiRouter route, dizodi::Completion<Record> completion,
                   dizodi::detail::RequestCall call = {}) {
  router.request<DeleteAnswer<Record>>(
      std::move(route),
      [completion = std::move(completion)](std::optional<DeleteAnswer<Record>> answer, std::optional<KVXError> error) {
        if (!completion) return;
        // The error is looked at first because the lines below read the answer without checking
        // it: they count on the router giving an answer whenever it gives no error.
        if (error) return completion(std::nullopt, std::move(error));
        // The router sees a refusal as a decoded answer without error, so the error is made here
        // and the record that came with it is dropped.
        if (answer->refused) return completion(std::nullopt, somethingWrongError());
        completion(std::move(answer->record), std::nullopt);
      },
      std::move(call));
}

// One command value as a JSON object, or nothing when it does not encode to one.
std::optional<dizodi::Params> valueObject(const KVXSmartCmdValue& value) {
  dizodi::Params object = value.toJson();
  if (!object.is_object()) return std::nullopt;
  return object;
}

// Builds "cmds" for the map form and for updateSmartCmd. A value that does not encode to an object
// costs only its own entry: of three entries with one such value, two are sent.
dizodi::Params cmdsMember(const SmartCmdMap& cmds) {
  // Begun as an object so that an empty map gives {} and not null.
  dizodi::Params out = dizodi::Params::object();
  for (const auto& [elementId, value] : cmds) {
    if (auto object = valueObject(value)) out[elementId] = std::move(*object);
  }
  return out;
}

// The value is encoded once and copied under each id. A repeated id overwrites its own member with
// the same value, so the ids a, b, a give two members.
dizodi::Params cmdsMember(const std::vector<std::string>& elementIds, const KVXSmartCmdValue& value) {
  dizodi::Params out = dizodi::Params::object();
  auto object = valueObject(value);
  if (!object) return out;
  for (const auto& elementId : elementIds) out[elementId] = *object;
  return out;
}

// The common end of both addSmartCmd forms, which differ only in how they build `cmds`.
void requestAddSmartCmd(KVXRouter& router, const SmartCmdAddition& a, dizodi::Params cmds,
                        dizodi::Completion<KVXSmartCmd> completion, dizodi::detail::RequestCall call) {
  // The bool `type` travels as the number 1 or 0, not as true or false.
  dizodi::Params params{{"smartId", a.smartId}, {"targetId", a.targetId}, {"target", a.target},
                        {"filter", a.filter},   {"cfm", a.cfm},           {"type", a.type ? 1 : 0}};
  // An absent link or owner leaves its key out of the body altogether; null is not sent for it.
  if (a.linkId) params["linkId"] = *a.linkId;
  if (a.linkType) params["linkType"] = *a.linkType;
  if (a.ownerId) params["ownerId"] = *a.ownerId;
  params["cmds"] = std::move(cmds);
  // The new command's uuid is not known before the answer, hence created() and not named().
  router.requestRecord<KVXSmartCmd>(KVXApiRouter::addSmartCmd(std::move(params)),
                                    dizodi::detail::ExpectedRecord::created(), std::move(completion), std::move(call));
}

// For keys that must stay in the body even without a value: 5 gives 5, an empty optional gives
// null. Optional members that may be missing are added with an if instead.
template <class T>
dizodi::Params orNull(const std::optional<T>& value) {
  return value ? dizodi::Params(*value) : dizodi::Params(nullptr);
}

}  // namespace

KVXError somethingWrongError(KVXErrorCode code) {
  return KVXError::custom("something wrong. please try again later", code);
}

// ---- smarts ----

void addSmart(KVXRouter& router, const std::string& title, const std::string& locationId, KVXSmartType type,
              std::int64_t subType, const std::optional<std::string>& ownerId,
              dizodi::Completion<KVXSmart> completion) {
  dizodi::Params params{
      {"label", title}, {"locId", locationId}, {"type", dizodi::rawValue(type)}, {"subType", subType}};
  // Without an owner the key is left out, which is how makeSmart calls this.
  if (ownerId) params["ownerId"] = *ownerId;
  router.requestRecord<KVXSmart>(KVXApiRouter::addSmart(std::move(params)), dizodi::detail::ExpectedRecord::created(),
                                 std::move(completion));
}

void getAllSmart(KVXRouter& router, dizodi::Completion<std::vector<KVXSmart>> completion) {
  router.request<std::vector<KVXSmart>>(KVXApiRouter::getAllSmart(), std::move(completion));
}

void updateSmart(KVXRouter& router, const std::string& smartId, const std::string& title, std::optional<bool> favourite,
                 dizodi::Completion<KVXSmart> completion) {
  dizodi::Params params{{"uuid", smartId}, {"label", title}};
  // Three cases: true and false are both sent as "fav", while an absent value leaves the key out,
  // so a change of title alone says nothing about the favourite mark.
  if (favourite) params["fav"] = *favourite;
  router.requestRecord<KVXSmart>(KVXApiRouter::updateSmart(std::move(params)),
                                 dizodi::detail::ExpectedRecord::named(smartId), std::move(completion));
}

void getSmartDetail(KVXRouter& router, const std::string& smartId, dizodi::Completion<KVXSmart> completion) {
  // The detail routes have their own key for the id, here "smartUuid", where update and delete use
  // "uuid".
  router.requestRecord<KVXSmart>(KVXApiRouter::getSmartDetail({{"smartUuid", smartId}}),
                                 dizodi::detail::ExpectedRecord::named(smartId), std::move(completion));
}

void deleteSmart(KVXRouter& router, const std::string& smartId, dizodi::Completion<KVXSmart> completion) {
  // No RequestCall is given, so the default one is used; deleteSmartCmd passes its caller's on.
  requestDelete(router, KVXApiRouter::deleteSmart({{"uuid", smartId}}), std::move(completion));
}

// ---- smart commands ----

void addSmartCmd(KVXRouter& router, const SmartCmdAddition& addition, const std::vector<std::string>& elementIds,
                 const KVXSmartCmdValue& cmdValue, dizodi::Completion<KVXSmartCmd> completion,
                 dizodi::detail::RequestCall call) {
  requestAddSmartCmd(router, addition, cmdsMember(elementIds, cmdValue), std::move(completion), std::move(call));
}

void addSmartCmd(KVXRouter& router, const SmartCmdAddition& addition, const SmartCmdMap& cmds,
                 dizodi::Completion<KVXSmartCmd> completion, dizodi::detail::RequestCall call) {
  requestAddSmartCmd(router, addition, cmdsMember(cmds), std::move(completion), std::move(call));
}

void getAllSmartCmd(KVXRouter& router, dizodi::Completion<std::vector<KVXSmartCmd>> completion) {
  router.request<std::vector<KVXSmartCmd>>(KVXApiRouter::getAllSmartCmd(), std::move(completion));
}

void getSmartCmdDetail(KVXRouter& router, const std::string& smartCmdId, dizodi::Completion<KVXSmartCmd> completion) {
  router.requestRecord<KVXSmartCmd>(KVXApiRouter::getSmartCmdDetail({{"smartCmdUuid", smartCmdId}}),
                                    dizodi::detail::ExpectedRecord::named(smartCmdId), std::move(completion));
}

void deleteSmartCmd(KVXRouter& router, const std::string& smartCmdId, dizodi::Completion<KVXSmartCmd> completion,
                    dizodi::detail::RequestCall call) {
  requestDelete(router, KVXApiRouter::deleteSmartCmd({{"uuid", smartCmdId}}), std::move(completion), std::move(call));
}

void updateSmartCmd(KVXRouter& router, const std::string& smartCmdId, const std::string& smartId,
                    const std::string& targetId, std::int64_t filter, const SmartCmdMap& cmds,
                    dizodi::Completion<KVXSmartCmd> completion, dizodi::detail::RequestCall call) {
  // `cmds` is sent as given: nothing is merged in from the commands the smart command already has,
  // so the caller must pass every entry it wants in the request. The target, type, link and owner
  // members of an addition are not part of this body.
  dizodi::Params params{{"uuid", smartCmdId}, {"smartId", smartId}, {"targetId", targetId},
                        {"filter", filter},   {"cfm", 0},           {"cmds", cmdsMember(cmds)}};
  router.requestRecord<KVXSmartCmd>(KVXApiRouter::updateSmartCmd(std::move(params)),
                                    dizodi::detail::ExpectedRecord::named(smartCmdId), std::move(completion),
                                    std::move(call));
}

// ---- smart triggers ----

void addSmartTrigger(KVXRouter& router, const SmartTriggerAddition& a, dizodi::Completion<KVXSmartTrigger> completion) {
  // The two enums are sent as their raw values and `value` as a JSON array, which is empty when no
  // values are given.
  dizodi::Params params{{"smartId", a.smartId},
                        {"devId", a.deviceId},
                        {"cfm", a.cfm},
                        {"elm", a.element},
                        {"condition", dizodi::rawValue(a.condition)},
                        {"value", a.value},
                        {"mix", a.mix},
                        {"type", dizodi::rawValue(a.type)},
                        {"locId", a.locationId}};
  if (a.valueExt) params["valueExt"] = *a.valueExt;
  if (a.elementExt) params["elmExt"] = *a.elementExt;
  if (a.conditionExt) params["conditionExt"] = dizodi::rawValue(*a.conditionExt);
  if (a.timeCfg) params["timeCfg"] = *a.timeCfg;
  if (a.timeJob) params["timeJob"] = *a.timeJob;
  router.requestRecord<KVXSmartTrigger>(KVXApiRouter::addSmartTrigger(std::move(params)),
                                        dizodi::detail::ExpectedRecord::created(), std::move(completion));
}

void getAllSmartTrigger(KVXRouter& router, dizodi::Completion<std::vector<KVXSmartTrigger>> completion) {
  router.request<std::vector<KVXSmartTrigger>>(KVXApiRouter::getAllSmartTrigger(), std::move(completion));
}

void getSmartTriggerDetail(KVXRouter& router, const std::string& smartTriggerId,
                           dizodi::Completion<KVXSmartTrigger> completion) {
  router.requestRecord<KVXSmartTrigger>(KVXApiRouter::getSmartTriggerDetail({{"smartTriggerUuid", smartTriggerId}}),
                                        dizodi::detail::ExpectedRecord::named(smartTriggerId), std::move(completion));
}

// Must pass before updateSmartTrigger builds its body, which reads uuid, devID, mix and type
// without checking them again.
std::optional<KVXError> triggerUpdateRefusal(const KVXSmartTrigger& trigger,
                                             const dizodi::detail::RecordLookup& devices) {
  // The order matters: && stops at the first failure, so *trigger.mix is read only once mix is
  // known to be there. The last test keeps room for the + 1 on "cfm": an absent cfm counts as 0
  // and passes, while the largest int64 is refused because adding one would overflow.
  const bool complete =
      trigger.uuid && trigger.type && trigger.mix && KVXSmartTrigger::increaseRevision(*trigger.mix) && trigger.devID &&
      devices.deviceWithUuid(trigger.devID) && trigger.cfm.value_or(0) < std::numeric_limits<std::int64_t>::max();
  if (complete) return std::nullopt;
  return somethingWrongError();
}

void updateSmartTrigger(KVXRouter& router, const dizodi::detail::RecordLookup& devices, const std::string& smartId,
                        const KVXSmartTrigger& t, dizodi::Completion<KVXSmartTrigger> completion,
                        dizodi::detail::RequestCall call) {
  // On a refusal the completion runs before this function returns, so a caller must be ready for
  // it during the call.
  if (auto refusal = triggerUpdateRefusal(t, devices)) {
    if (completion) completion(std::nullopt, std::move(refusal));
    return;
  }
  // A cfm of 4 is sent as 5 and an absent one as 1. elm, condition, value and locID may be absent
  // and then go out as null. type and condition are put in as the trigger holds them, without the
  // rawValue step that addSmartTrigger needs for its enums.
  dizodi::Params params{{"uuid", *t.uuid},          {"smartId", smartId},
                        {"devId", *t.devID},        {"cfm", t.cfm.value_or(0) + 1},
                        {"elm", orNull(t.elm)},     {"condition", orNull(t.condition)},
                        {"value", orNull(t.value)}, {"mix", *KVXSmartTrigger::increaseRevision(*t.mix)},
                        {"type", *t.type},          {"locId", orNull(t.locID)}};
  if (t.elmEXT) params["elmExt"] = *t.elmEXT;
  if (t.conditionEXT) params["conditionExt"] = *t.conditionEXT;
  // An empty list is left out here, although addSmartTrigger sends one when it is given.
  if (t.timeCFG && !t.timeCFG->empty()) params["timeCfg"] = *t.timeCFG;
  // Fewer than two numbers are not sent: {7} leaves the key out, {7, 8} is sent whole.
  if (t.timeJob && t.timeJob->size() >= 2) params["timeJob"] = *t.timeJob;
  router.requestRecord<KVXSmartTrigger>(KVXApiRouter::updateSmartTrigger(std::move(params)),
                                        dizodi::detail::ExpectedRecord::named(*t.uuid), std::move(completion),
                                        std::move(call));
}

// ---- the whole lists, stored ----

void listSmarts(KVXRouter& router, KVXDataManager& cache, dizodi::Completion<std::vector<KVXSmart>> completion) {
  // Taken before the request goes out, so that storeIfNewest can compare this answer with what
  // reached the cache while it was under way.
  auto ticket = cache.listRequestSent(ListKind::smarts);
  // The cache is captured by reference and must outlive the request.
  getAllSmart(router, [&cache, ticket, completion = std::move(completion)](std::optional<std::vector<KVXSmart>> list,
                                                                           std::optional<KVXError> error) {
    // Stored before the completion runs, so the caller finds the new list in the cache, and before
    // `list` is moved away on the next line.
    cache.storeIfNewest(ticket, list, [&](const std::vector<KVXSmart>& smarts) { cache.setSmartList(smarts); });
    if (completion) completion(std::move(list), std::move(error));
  });
}

void listSmartCmds(KVXRouter& router, KVXDataManager& cache, dizodi::Completion<std::vector<KVXSmartCmd>> completion) {
  auto ticket = cache.listRequestSent(ListKind::smartCmds);
  getAllSmartCmd(router, [&cache, ticket, completion = std::move(completion)](
                             std::optional<std::vector<KVXSmartCmd>> list, std::optional<KVXError> error) {
    // Both steps sit inside the store callback: the smarts are given their commands again only
    // when this list was really taken, and after it is in place.
    cache.storeIfNewest(ticket, list, [&](const std::vector<KVXSmartCmd>& cmds) {
      cache.setSmartCmdList(cmds);
      cache.updateCmdsInSmarts();
    });
    if (completion) completion(std::move(list), std::move(error));
  });
}

void listSmartTriggers(KVXRouter& router, KVXDataManager& cache,
                       dizodi::Completion<std::vector<KVXSmartTrigger>> completion) {
  auto ticket = cache.listRequestSent(ListKind::smartTriggers);
  getAllSmartTrigger(router, [&cache, ticket, completion = std::move(completion)](
                                 std::optional<std::vector<KVXSmartTrigger>> list, std::optional<KVXError> error) {
    // As for commands: the trigger list is set first, since the smarts are then updated from the
    // cache, which must already hold it.
    cache.storeIfNewest(ticket, list, [&](const std::vector<KVXSmartTrigger>& triggers) {
      cache.setSmartTriggerList(triggers);
      cache.updateTriggersInSmarts();
    });
    if (completion) completion(std::move(list), std::move(error));
  });
}

}  // namespace dizodi::smart
