#pragma once
// A fresh data cache installed, for the life of the object, as the cache the
// records' own look-ups read (KVXDevice::linkInfo, getProductInfosOf, the
// smart command initialiser and the like). Nothing else sees it.
#include <memory>

#include "dizodi/cache/data_manager.h"
#include "dizodi/cache/record_lookups.h"

namespace dizodi::test {

class ScopedLookupCache {
 public:
  ScopedLookupCache() { detail::setLookupCache(cache_); }
  ~ScopedLookupCache() { detail::setLookupCache(nullptr); }
  ScopedLookupCache(const ScopedLookupCache&) = delete;
  ScopedLookupCache& operator=(const ScopedLookupCache&) = delete;

  KVXDataManager& operator*() const { return *cache_; }
  KVXDataManager* operator->() const { return cache_.get(); }

 private:
  std::shared_ptr<KVXDataManager> cache_ = std::make_shared<KVXDataManager>();
};

}  // namespace dizodi::test
