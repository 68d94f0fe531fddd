#pragma once
// Builders and readers shared by the service tests that keep lists of records
// in the cache: a bare home, the cloud's JSON array of records, and the
// "uuid/home" of each cached record.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/json.h"
#include "dizodi/records/home/location.h"

namespace dizodi::test {

// A home with nothing but its uuid.
inline std::shared_ptr<KVXLocation> bareHome(std::optional<std::string> uuid) {
  return std::make_shared<KVXLocation>(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, std::move(uuid));
}

// The records as the cloud sends a list of them.
template <class Records>
std::string jsonArray(const Records& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : list) out.push_back(nlohmann::json::parse(r.toJson().dump()));
  return out.dump();
}

// "uuid/home" of every record, in order ("-" for an absent one).
template <class Records>
std::vector<std::string> uuidsAndHomes(const Records& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.uuid.value_or("-") + "/" + r.locationID.value_or("-"));
  return out;
}

}  // namespace dizodi::test
