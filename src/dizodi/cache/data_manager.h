#pragma once
// The shared in-memory cache of the user's data. It changes on the library
// queue; the app may read it from any thread: every accessor takes the cache's
// lock and returns a copy, and no lock is held while calling out.
#include <mutex>
#include <optional>

#include "dizodi/core/base_config.h"

class KVXDataManager {
 public:
  static KVXDataManager& shared();

  std::optional<KVXPartnerBaseInfo> partnerInfo() const;
  void setPartnerInfo(std::optional<KVXPartnerBaseInfo> info);

  std::optional<KVXBaseAppInfo> appBaseInfo() const;
  void setAppBaseInfo(std::optional<KVXBaseAppInfo> info);

 protected:
  KVXDataManager() = default;

 private:
  mutable std::mutex mutex_;
  std::optional<KVXPartnerBaseInfo> partnerInfo_;
  std::optional<KVXBaseAppInfo> appBaseInfo_;
};
