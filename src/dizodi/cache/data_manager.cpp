#include "dizodi/cache/data_manager.h"

KVXDataManager& KVXDataManager::shared() {
  static auto* cache = new KVXDataManager();  // never released
  return *cache;
}

std::optional<KVXPartnerBaseInfo> KVXDataManager::partnerInfo() const {
  std::lock_guard lock(mutex_);
  return partnerInfo_;
}

void KVXDataManager::setPartnerInfo(std::optional<KVXPartnerBaseInfo> info) {
  std::lock_guard lock(mutex_);
  partnerInfo_ = std::move(info);
}

std::optional<KVXBaseAppInfo> KVXDataManager::appBaseInfo() const {
  std::lock_guard lock(mutex_);
  return appBaseInfo_;
}

void KVXDataManager::setAppBaseInfo(std::optional<KVXBaseAppInfo> info) {
  std::lock_guard lock(mutex_);
  appBaseInfo_ = std::move(info);
}
