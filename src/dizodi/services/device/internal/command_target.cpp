#include "dizodi/services/device/internal/command_target.h"

#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/root_exchange.h"

namespace dizodi::device {

std::optional<std::int64_t> commandEid(const KVXDataManager& cache, const KVXDevice& device) {
  auto root = hub::rootDevice(cache, device);
  return root && root->eid ? root->eid : device.eid;
}

hub::HubTarget commandTarget(const KVXDataManager& cache, const KVXDevice& device) {
  const auto eid = commandEid(cache, device);
  hub::HubTarget target;
  target.locationId = device.locationID.value_or("");
  target.topicEid = eid ? std::to_string(*eid) : std::string();
  // The root hub serves the device on the local network under its own uuid;
  // a device without a rootUuid is itself the root.
  target.localTargets = {device.rootUUID().value_or("")};
  return target;
}

}  // namespace dizodi::device
