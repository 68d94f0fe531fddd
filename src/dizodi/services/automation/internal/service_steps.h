#pragma once
// Steps the scenario, schedule and automation services share: a record as
// request parameters, a home's fetched records merged into a cached list, what
// a home's part says of the records it holds and lacks, and the reading of a
// delete answer.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/record_uuid.h"
#include "dizodi/rest/api_router.h"
#include "dizodi/rest/object_delete_response.h"
#include "dizodi/cache/data_manager.h"

namespace dizodi::detail {

// The record's JSON object, key by key, as a route's parameters (the empty
// map when the record does not encode to an object).
template <class Record>
dizodi::Params recordParams(const Record& record) {
  dizodi::Params params = record.toJson();
  return params.is_object() ? params : dizodi::Params::object();
}

// The records of `cached` (any list of records) not of the home
// `locationUuid` (an absent uuid matches the records without a location), in
// their order, then `fetched`.
template <class Cached, class Record>
std::vector<Record> withHomeReplaced(const Cached& cached, const std::optional<std::string>& locationUuid,
                                     std::vector<Record> fetched) {
  std::vector<Record> out;
  out.reserve(cached.size() + fetched.size());
  for (const Record& r : cached) {
    if (r.locationID != locationUuid) out.push_back(r);
  }
  out.insert(out.end(), std::make_move_iterator(fetched.begin()), std::make_move_iterator(fetched.end()));
  return out;
}

// A home's part of a list, stored over `before` (the cached list as it was):
// the cloud's word on that home when the part was asked for. The records it
// holds are as it holds them then, and those the home held that it lacks
// count as removed then, so that the answer of a record request sent before
// it neither takes one back nor brings one back.
template <class Before, class Part>
void homePartStored(KVXDataManager& cache, const KVXDataManager::ListTicket& ticket, const Before& before,
                    const Part& part) {
  std::vector<std::string> held;
  held.reserve(part.size());
  for (const auto& record : part) {
    if (const auto* uuid = recordUuid(record); uuid && *uuid) held.push_back(**uuid);
  }
  const std::unordered_set<std::string_view> holds(held.begin(), held.end());
  std::vector<std::string> dropped;
  for (const auto& record : before) {
    const auto* uuid = recordUuid(record);
    if (record.locationID != ticket.home || !uuid || !*uuid) continue;
    if (!holds.contains(**uuid)) dropped.push_back(**uuid);
  }
  cache.homePartHeard(ticket, held, dropped);
}

// The error a delete completes with: the request's own, or the refusal of an
// answer that says "success": false; nothing when the delete went through.
inline std::optional<KVXError> deleteOutcome(const std::optional<KVXObjectDeleteResponse>& answer,
                                             std::optional<KVXError> error) {
  if (error) return error;
  if (answer && answer->success == false) return deleteRefusedError();
  return std::nullopt;
}

}  // namespace dizodi::detail
