#pragma once
// The shared in-memory cache of the user's data. It changes on the library
// queue; the app may read it from any thread: every accessor takes the cache's
// lock and returns a copy, and no lock is held while calling out.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/account/user.h"
#include "dizodi/camera/linking_info.h"
#include "dizodi/core/base_config.h"
#include "dizodi/core/error.h"
#include "dizodi/model/device.h"
#include "dizodi/model/product_model.h"

class KVXDataManager {
 public:
  static KVXDataManager& shared();

  std::optional<KVXPartnerBaseInfo> partnerInfo() const;
  void setPartnerInfo(std::optional<KVXPartnerBaseInfo> info);

  std::optional<KVXBaseAppInfo> appBaseInfo() const;
  void setAppBaseInfo(std::optional<KVXBaseAppInfo> info);

  // The signed-in user (absent before sign-in).
  std::optional<KVXUser> userInfo() const;
  void setUserInfo(std::optional<KVXUser> user);

  // The signed-in user's linkings, in the order the cloud gave them.
  std::vector<KVXLinkingInfo> userLinkings() const;
  void setUserLinkings(std::vector<KVXLinkingInfo> linkings);
  // The uuid of the first linking with the partner camera cloud (entries
  // without a service skipped), when that linking has one.
  std::optional<std::string> cameraLinkingUuid() const;

  // The cloud's product models (replaced whole by the product service).
  std::vector<KVXProductModel> productList() const;
  void setProductList(std::vector<KVXProductModel> products);

  // Every device of the user.
  std::vector<KVXDevice> allDevices() const;
  void setAllDevices(std::vector<KVXDevice> devices);

  // After the account's extra information arrived: an error is passed on, a
  // disabled account fails with "Your account was disabled"
  // (accountDisabled), anything else runs loadUserData.
  void handleUserExtraInfo(std::optional<KVXUserExtraInfo> extraInfo, std::optional<KVXError> error,
                           KVXErrorCompletion completion);

  // The post-sign-in load chain: fetches the app information when none is
  // cached (without waiting for it), then loads the user's lists.
  void loadUserData(KVXErrorCompletion completion);

  // The part of loadUserData that loads the user's lists through the
  // services. Until one is installed, loadUserData completes with an error
  // saying that loading is not available.
  using ListLoader = std::function<void(KVXErrorCompletion)>;
  void setListLoader(ListLoader loader);

 protected:
  KVXDataManager() = default;

 private:
  mutable std::mutex mutex_;
  std::optional<KVXPartnerBaseInfo> partnerInfo_;
  std::optional<KVXBaseAppInfo> appBaseInfo_;
  std::optional<KVXUser> userInfo_;
  std::vector<KVXLinkingInfo> userLinkings_;
  std::vector<KVXProductModel> productList_;
  std::vector<KVXDevice> allDevices_;
  ListLoader listLoader_;
};
