#include "dizodi/platform/installation_id.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>

#include "dizodi/core/bytes.h"
#include "dizodi/core/library_mutex.h"
#include "dizodi/platform/key_value_store.h"

namespace {

// What the calls of the process share. The store is never called under the
// lock: opening it and a failed write log, and the store may be the app's own,
// so the log handler or the store may call clientDeviceUUID() again (from
// this thread or another) while a call is in the store. Concurrent first calls
// still agree on one id: a call that finds no id takes the one another call is
// writing, and reads the store again when a write ended since its own read.
struct InstallationIds {
  dizodi::detail::LibraryMutex mutex;  // guards the members below
  // The id last read from one of the library's stores, and the store's
  // change count before that read: kept while the count stays.
  std::uint64_t rememberedAt = 0;
  std::optional<std::string> remembered;
  std::optional<std::string> writing;  // the new id, while calls are writing it
  int writers = 0;                     // the calls writing it
  std::uint64_t writesEnded = 0;       // writes of a new id ended so far
};

InstallationIds& ids() {
  static auto* shared = new InstallationIds();  // never destroyed: read until exit
  return *shared;
}

// The id to write into a store found without one: the one under way, or a
// new one (made under the lock: one id is made however many calls ask);
// nothing when a write ended since the store was read (`writesSeen`): the
// store is read again.
std::optional<std::string> idToWrite(std::uint64_t writesSeen) {
  auto& s = ids();
  std::lock_guard lock(s.mutex);
  if (s.writers == 0) {
    if (s.writesEnded != writesSeen) return std::nullopt;
    s.writing = makeTimestampId();
  }
  ++s.writers;
  return s.writing;
}

void writeEnded() {
  auto& s = ids();
  std::lock_guard lock(s.mutex);
  if (--s.writers == 0) s.writing.reset();
  ++s.writesEnded;
}

}  // namespace

std::optional<std::string> clientDeviceUUID() {
  auto& s = ids();
  for (;;) {
    std::uint64_t changes = 0;
    std::uint64_t writesSeen = 0;
    {
      std::lock_guard lock(s.mutex);
      changes = dizodi::platform::keyValueStoreChanges();
      if (s.remembered && s.rememberedAt == changes) return s.remembered;
      s.remembered.reset();
      writesSeen = s.writesEnded;
    }
    auto store = dizodi::platform::keyValueStore();
    auto id = store->string(kClientDeviceUUIDKey);
    if (!id) {
      auto newId = idToWrite(writesSeen);
      if (!newId) continue;
      store->setString(kClientDeviceUUIDKey, std::move(*newId));
      id = store->string(kClientDeviceUUIDKey);
      writeEnded();
      if (!id) return std::nullopt;
    }
    std::transform(id->begin(), id->end(), id->begin(), [](unsigned char c) { return std::tolower(c); });
    if (dizodi::platform::countsItsWrites(*store)) {
      // Read after `changes` was taken: the write that made the id, and any
      // other, leaves the count past it, so the next read checks again once.
      std::lock_guard lock(s.mutex);
      s.rememberedAt = changes;
      s.remembered = id;
    }
    return id;
  }
}
