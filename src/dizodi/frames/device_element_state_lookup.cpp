// The element state's look-up in the data cache, kept apart from the frame
// parsing so the codec builds and links without the cache (the fuzz build).
#include "dizodi/cache/data_manager.h"
#include "dizodi/frames/device_element_state.h"

std::optional<std::string> KVXDeviceElementState::deviceUUID() const {
  for (const KVXDevice& device : KVXDataManager::shared().allDevices()) {
    if (device.eid == eid) return device.uuid;
  }
  return std::nullopt;
}
