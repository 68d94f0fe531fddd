#pragma once
// Steps the scenario, schedule and automation services share: a record as
// request parameters, a home's fetched records merged into a cached list, and
// the reading of a delete answer.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/rest/api_router.h"
#include "dizodi/rest/object_delete_response.h"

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

// The error a delete completes with: the request's own, or the refusal of an
// answer that says "success": false; nothing when the delete went through.
inline std::optional<KVXError> deleteOutcome(const std::optional<KVXObjectDeleteResponse>& answer,
                                             std::optional<KVXError> error) {
  if (error) return error;
  if (answer && answer->success == false) return deleteRefusedError();
  return std::nullopt;
}

}  // namespace dizodi::detail
