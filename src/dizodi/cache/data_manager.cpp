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

std::vector<KVXLinkingInfo> KVXDataManager::userLinkings() const {
  std::lock_guard lock(mutex_);
  return userLinkings_;
}

void KVXDataManager::setUserLinkings(std::vector<KVXLinkingInfo> linkings) {
  std::lock_guard lock(mutex_);
  userLinkings_ = std::move(linkings);
}

std::vector<KVXProductModel> KVXDataManager::productList() const {
  std::lock_guard lock(mutex_);
  return productList_;
}

void KVXDataManager::setProductList(std::vector<KVXProductModel> products) {
  std::lock_guard lock(mutex_);
  productList_ = std::move(products);
}

std::vector<KVXDevice> KVXDataManager::allDevices() const {
  std::lock_guard lock(mutex_);
  return allDevices_;
}

void KVXDataManager::setAllDevices(std::vector<KVXDevice> devices) {
  std::lock_guard lock(mutex_);
  allDevices_ = std::move(devices);
}
