#pragma once
// Process-wide settings a test replaces for its own length: each puts back
// what was there before, not the default.
#include <functional>
#include <memory>
#include <utility>

#include "dizodi/core/clock.h"
#include "dizodi/core/internal/wall_clock_exchange.h"
#include "dizodi/platform/internal/key_value_store_choice.h"
#include "dizodi/platform/key_value_store.h"

namespace dizodi::test {

// The wall clock pinned to `source`, or the real one until set() pins it.
class ScopedWallClock {
 public:
  ScopedWallClock() : ScopedWallClock(std::function<SystemTime()>()) {}
  explicit ScopedWallClock(std::function<SystemTime()> source)
      : previous_(detail::exchangeWallClock(std::move(source))) {}
  explicit ScopedWallClock(SystemTime now) : ScopedWallClock([now] { return now; }) {}
  ~ScopedWallClock() { detail::exchangeWallClock(std::move(previous_)); }
  ScopedWallClock(const ScopedWallClock&) = delete;
  ScopedWallClock& operator=(const ScopedWallClock&) = delete;

  void set(std::function<SystemTime()> source) { detail::exchangeWallClock(std::move(source)); }
  void set(SystemTime now) {
    set([now] { return now; });
  }

 private:
  std::function<SystemTime()> previous_;
};

// `store` as the process's key-value store (null: the default store).
class ScopedKeyValueStore {
 public:
  explicit ScopedKeyValueStore(std::shared_ptr<platform::KeyValueStore> store)
      : previous_(detail::exchangeKeyValueStoreChoice({std::move(store), {}})) {}
  ~ScopedKeyValueStore() { detail::exchangeKeyValueStoreChoice(std::move(previous_)); }
  ScopedKeyValueStore(const ScopedKeyValueStore&) = delete;
  ScopedKeyValueStore& operator=(const ScopedKeyValueStore&) = delete;

 private:
  detail::KeyValueStoreChoice previous_;
};

}  // namespace dizodi::test
