#include "dizodi/platform/installation_id.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/key_value_store.h"

std::optional<std::string> clientDeviceUUID() {
  // One read-create-write at a time, so concurrent first calls agree on one id.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto store = dizodi::platform::keyValueStore();
  auto id = store->string(kClientDeviceUUIDKey);
  if (!id) {
    store->setString(kClientDeviceUUIDKey, makeTimestampId());
    id = store->string(kClientDeviceUUIDKey);
    if (!id) return std::nullopt;
  }
  std::transform(id->begin(), id->end(), id->begin(), [](unsigned char c) { return std::tolower(c); });
  return id;
}
