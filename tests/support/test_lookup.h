/*
 * Lets a test give the parsers a chosen set of records and then check how often they asked for
 * one. Filling the cache counts nothing, while each override adds one, whether or not a record is
 * found, and hands the question to the cache unchanged.
 */
#pragma once
// A fresh data cache as the parsers' record look-up, counting the look-ups.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/frames/record_lookup.h"

#include "support/cache_records.h"

namespace dizodi::test {

// The eid is set once the device is built; nullopt leaves the device without one.
inline KVXDevice deviceWithEid(Id uuid, std::optional<std::int64_t> eid, Id location = std::nullopt,
                               Id mac = std::nullopt) {
  KVXDevice d = device(std::move(uuid), std::move(location), std::nullopt, std::move(mac));
  d.eid = eid;
  return d;
}

class CountingLookup final : public detail::RecordLookup {
 public:
  explicit CountingLookup(std::vector<KVXDevice> devices = {}) { cache.setAllDevices(std::move(devices)); }

  std::optional<KVXDevice> deviceWithUuid(const std::optional<std::string>& uuid) const override {
    ++lookups;
    return cache.deviceWithUuid(uuid);
  }
  std::optional<KVXDevice> deviceWithEid(std::int64_t eid) const override {
    ++lookups;
    return cache.deviceWithEid(eid);
  }
  std::optional<detail::CachedDeviceIds> deviceIdsWithEid(std::int64_t eid) const override {
    ++lookups;
    return cache.deviceIdsWithEid(eid);
  }
  std::optional<detail::CachedDeviceIds> deviceIdsWithEidInSelectedLocation(std::int64_t eid) const override {
    ++lookups;
    return cache.deviceIdsWithEidInSelectedLocation(eid);
  }
  std::shared_ptr<KVXGroup> groupWithUuid(const std::optional<std::string>& uuid) const override {
    ++lookups;
    return cache.groupWithUuid(uuid);
  }

  FreshCache cache;
  // Mutable because the look-ups are const. A plain int, so the look-ups must not run on several
  // threads at once.
  mutable int lookups = 0;
};

}  // namespace dizodi::test
