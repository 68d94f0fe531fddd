#pragma once
// A fresh data cache installed, for the life of the object, as the record
// look-up of the process: the records' own look-ups (KVXDevice::linkInfo,
// getProductInfosOf, the smart command initialiser and the like) and the reply
// parsers read it. Nothing else sees it.
#include <memory>

#include "dizodi/frames/record_lookup.h"
#include "dizodi/cache/data_manager.h"

namespace dizodi::test {

class ScopedLookupCache {
 public:
  ScopedLookupCache() { detail::setProcessRecordLookup(cache_); }
  ~ScopedLookupCache() { detail::setProcessRecordLookup(nullptr); }
  ScopedLookupCache(const ScopedLookupCache&) = delete;
  ScopedLookupCache& operator=(const ScopedLookupCache&) = delete;

  KVXDataManager& operator*() const { return *cache_; }
  KVXDataManager* operator->() const { return cache_.get(); }

 private:
  std::shared_ptr<KVXDataManager> cache_ = std::make_shared<KVXDataManager>();
};

}  // namespace dizodi::test
