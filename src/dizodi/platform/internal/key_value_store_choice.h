#pragma once
// The process's key-value store as a whole: the store and the data folder
// chosen with it, replaced and put back together.
#include <filesystem>
#include <memory>

#include "dizodi/platform/key_value_store.h"

namespace dizodi::detail {

struct KeyValueStoreChoice {
  std::shared_ptr<platform::KeyValueStore> store;  // null: the default store, opened at first use
  std::filesystem::path folder;                    // empty: the default data folder
};

// Puts `choice` in place as it is and returns the choice it replaces.
KeyValueStoreChoice exchangeKeyValueStoreChoice(KeyValueStoreChoice choice);

}  // namespace dizodi::detail
