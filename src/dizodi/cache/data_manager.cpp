#include "dizodi/cache/data_manager.h"

#include "dizodi/core/api_client.h"
#include "dizodi/core/router.h"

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

std::optional<KVXUser> KVXDataManager::userInfo() const {
  std::lock_guard lock(mutex_);
  return userInfo_;
}

void KVXDataManager::setUserInfo(std::optional<KVXUser> user) {
  std::lock_guard lock(mutex_);
  userInfo_ = std::move(user);
}

std::optional<std::string> KVXDataManager::cameraLinkingUuid() const {
  std::lock_guard lock(mutex_);
  for (const auto& linking : userLinkings_) {
    if (!linking.service) continue;
    if (*linking.service == dizodi::rawValue(KVXLinkingServiceType::QMXCamera)) return linking.uuid;
  }
  return std::nullopt;
}

void KVXDataManager::handleUserExtraInfo(std::optional<KVXUserExtraInfo> extraInfo, std::optional<KVXError> error,
                                         KVXErrorCompletion completion) {
  if (error) {
    if (completion) completion(std::move(error));
    return;
  }
  if (extraInfo && extraInfo->isDisabled()) {
    if (completion) completion(KVXError::custom("Your account was disabled", KVXErrorCode::accountDisabled));
    return;
  }
  loadUserData(std::move(completion));
}

void KVXDataManager::loadUserData(KVXErrorCompletion completion) {
  if (!appBaseInfo()) {
    // Not waited for; a failure is dropped and the next load chain tries again.
    KVXApiClient::shared().router().request<KVXBaseAppInfo>(
        KVXApiRouter::getAppInfo(), [this](std::optional<KVXBaseAppInfo> info, std::optional<KVXError>) {
          if (info) setAppBaseInfo(std::move(info));
        });
  }
  ListLoader loader;
  {
    std::lock_guard lock(mutex_);
    loader = listLoader_;
  }
  if (loader) {
    loader(std::move(completion));
  } else if (completion) {
    completion(KVXError::custom("Loading the user's data is not available in this build", KVXErrorCode::unknow));
  }
}

void KVXDataManager::setListLoader(ListLoader loader) {
  std::lock_guard lock(mutex_);
  listLoader_ = std::move(loader);
}
