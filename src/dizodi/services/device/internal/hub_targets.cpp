#include "dizodi/services/device/internal/hub_targets.h"

#include <algorithm>
#include <cctype>

#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/root_exchange.h"

namespace dizodi::device {

std::string elementIdText(const KVXDataManager& cache, const KVXDevice& device) {
  auto root = dizodi::hub::rootDevice(cache, device);
  if (root && root->eid) return std::to_string(*root->eid);
  return decimalOr(device.eid);
}

std::string decimalOr(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : std::string(); }

std::string upperCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool matchesDevice(const std::optional<std::string>& uuid, const std::optional<std::int64_t>& eid,
                   const KVXDevice& device) {
  const bool sameUuid = (!uuid && !device.uuid) || (uuid && device.uuid && upperCased(*uuid) == upperCased(*device.uuid));
  if (sameUuid) return true;
  return eid == device.eid;
}

}  // namespace dizodi::device
