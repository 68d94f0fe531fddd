#pragma once
// Where the device service sends a device's control and setting commands.
#include <cstdint>
#include <optional>

#include "dizodi/records/device/device.h"
#include "dizodi/hub/hub_target.h"

class KVXDataManager;

namespace dizodi::device {

// The hub target of `device`, resolved once from the record and its cached
// root (the device named by its rootUuid, or the device itself when it has
// none): its locationID; the root's eid in decimal, else its own, else empty;
// and, for the local network, the root's uuid (its rootUuid, else its own
// uuid), whether or not the root is cached.
hub::HubTarget commandTarget(const KVXDataManager& cache, const KVXDevice& device);
// The eid that target addresses: the cached root's, else the device's own.
std::optional<std::int64_t> commandEid(const KVXDataManager& cache, const KVXDevice& device);

}  // namespace dizodi::device
