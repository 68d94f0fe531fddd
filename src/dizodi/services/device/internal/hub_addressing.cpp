/*
 * Turns optional hub identifiers into text and decides whether a reported uuid and eid pair names
 * a device.
 */
#include "dizodi/services/device/internal/hub_addressing.h"

#include "dizodi/records/device/product_catalogue.h"

namespace dizodi::device {

std::string decimalOr(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : std::string(); }

bool matchesDevice(const std::optional<std::string>& uuid, const std::optional<std::int64_t>& eid,
                   const KVXDevice& device) {
  const bool sameUuid =
      (!uuid && !device.uuid) ||
      (uuid && device.uuid && detail::asciiUppercased(*uuid) == detail::asciiUppercased(*device.uuid));
  // Differing uuids do not settle it: "A" against "B" still matches when both eids are 5.
  if (sameUuid) return true;
  return eid == device.eid;
}

}  // namespace dizodi::device
