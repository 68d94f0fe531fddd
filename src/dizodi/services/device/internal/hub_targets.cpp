/*
 * Reduces device addresses to text and matches hub reports to devices, with letter case ignored in
 * uuids.
 */
#include "dizodi/services/device/internal/hub_targets.h"

#include <algorithm>
#include <cctype>

#include "dizodi/services/device/internal/command_target.h"

namespace dizodi::device {

std::string elementIdText(const KVXDataManager& cache, const KVXDevice& device) {
  // Empty when neither the cached root nor the device has an eid.
  return commandTarget(cache, device).topicEid;
}

std::string decimalOr(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : std::string(); }

std::string upperCased(std::string text) {
  // The unsigned char parameter keeps bytes above 127 from reaching toupper as negative values,
  // which is undefined behaviour.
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
