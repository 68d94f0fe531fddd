/*
 * Builds records from the few fields a test cares about and leaves the others as the record's own
 * constructor sets them.
 */
#pragma once
// Device and home records for the device service's tests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dizodi/records/device/device.h"
#include "dizodi/records/home/location.h"

namespace dizodi::test {

inline KVXDevice device(std::string uuid, std::optional<std::int64_t> eid, std::optional<std::string> root,
                        std::optional<std::string> location, std::optional<std::string> product = std::nullopt) {
  // An absent root, location or product stays absent rather than becoming an empty text.
  KVXDevice d;
  d.uuid = std::move(uuid);
  d.eid = eid;
  d.rootUuid = std::move(root);
  d.locationID = std::move(location);
  d.productID = std::move(product);
  return d;
}

inline std::shared_ptr<KVXLocation> home(std::string uuid) {
  // The uuid is the last of seven constructor arguments; the six before it are absent.
  return std::make_shared<KVXLocation>(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, std::move(uuid));
}

}  // namespace dizodi::test
