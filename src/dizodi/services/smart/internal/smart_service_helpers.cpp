/*
 * Looks smarts and devices up in the cache by uuid, returning copies, and makes the error for a
 * frame that could not be built.
 */
#include "dizodi/services/smart/internal/smart_service_helpers.h"

#include "dizodi/cache/data_manager.h"
#include "dizodi/services/smart/smart_requests.h"

namespace dizodi::smart {

std::optional<KVXSmart> cachedSmart(const KVXDataManager& cache, const std::optional<std::string>& uuid) {
  if (!uuid) return std::nullopt;
  for (const auto& smart : cache.smartList()) {
    if (smart.uuid == uuid) return smart;
  }
  return std::nullopt;
}

std::optional<KVXDevice> cachedDevice(const KVXDataManager& cache, const std::optional<std::string>& uuid) {
  return uuid ? cache.deviceWithUuid(uuid) : std::nullopt;
}

// Same text as the other general failures, but with bindSmartCmdFailed instead of the default
// unknow.
KVXError unbuildableFrameError() { return somethingWrongError(KVXErrorCode::bindSmartCmdFailed); }

}  // namespace dizodi::smart
