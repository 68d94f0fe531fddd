#pragma once
// Where the device service sends a device's control and setting commands.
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

// Whether `locationId` is one of the signed-in user's homes as the cache
// knows them: a cached home, or the home of a cached device (the device list
// is loaded before the homes). A record the app passes in is sent to its hub
// only then: never to the topic of another user's home.
bool isUsersHome(const KVXDataManager& cache, const std::optional<std::string>& locationId);

}  // namespace dizodi::device
