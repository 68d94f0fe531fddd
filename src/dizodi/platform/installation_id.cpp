#include "dizodi/platform/installation_id.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "dizodi/core/bytes.h"
#include "dizodi/core/library_mutex.h"
#include "dizodi/platform/key_value_store.h"

std::optional<std::string> clientDeviceUUID() {
  // One read-create-write at a time, so concurrent first calls agree on one id.
  static dizodi::detail::LibraryMutex mutex;
  // The id last read from one of the library's stores, and the store's change
  // count before that read: kept while the count stays.
  struct Remembered {
    std::uint64_t changes = 0;
    std::optional<std::string> id;
  };
  static auto* remembered = new Remembered();  // never destroyed: read until exit
  std::lock_guard lock(mutex);
  const auto changes = dizodi::platform::keyValueStoreChanges();
  if (remembered->id && remembered->changes == changes) return remembered->id;
  remembered->id.reset();
  auto store = dizodi::platform::keyValueStore();
  auto id = store->string(kClientDeviceUUIDKey);
  if (!id) {
    store->setString(kClientDeviceUUIDKey, makeTimestampId());
    id = store->string(kClientDeviceUUIDKey);
    if (!id) return std::nullopt;
  }
  std::transform(id->begin(), id->end(), id->begin(), [](unsigned char c) { return std::tolower(c); });
  if (dizodi::platform::countsItsWrites(*store)) {
    // Read after `changes` was taken: the write that made the id, and any
    // other, leaves the count past it, so the next read checks again once.
    *remembered = {changes, id};
  }
  return id;
}
