#pragma once
// Where a per-device command goes: the location and element id levels of its
// device topic "<endpoint>/<partner>/dev/<location>/<eid>/cmd", and the hubs
// whose local-network service names are tried first.
#include <string>
#include <vector>

class KVXDataManager;

namespace dizodi::hub {

struct HubTarget {
  std::string locationId;
  std::string topicEid;
  std::vector<std::string> localTargets;
};

// The target of a command addressed only by element id text and location id:
// the first device with that eid (an empty or unreadable text matches the
// first device without one), looked for in the given location first, then
// among all cached devices; the local target is the uuid of that device's
// root hub (its rootUuid, else its own uuid), empty when no device matches.
HubTarget hubTargetOfElement(const KVXDataManager& cache, const std::string& eidText, const std::string& locationId);

}  // namespace dizodi::hub
