#pragma once
// The shared in-memory cache of the user's data. It changes on the library
// queue; the app may read it from any thread: every accessor takes the cache's
// lock and returns a copy, and no lock is held while calling out.
#include <mutex>
#include <optional>
#include <vector>

#include "dizodi/camera/linking_info.h"
#include "dizodi/core/base_config.h"
#include "dizodi/model/device.h"
#include "dizodi/model/product_model.h"

class KVXDataManager {
 public:
  static KVXDataManager& shared();

  std::optional<KVXPartnerBaseInfo> partnerInfo() const;
  void setPartnerInfo(std::optional<KVXPartnerBaseInfo> info);

  std::optional<KVXBaseAppInfo> appBaseInfo() const;
  void setAppBaseInfo(std::optional<KVXBaseAppInfo> info);

  // The signed-in user's linkings, in the order the cloud gave them.
  std::vector<KVXLinkingInfo> userLinkings() const;
  void setUserLinkings(std::vector<KVXLinkingInfo> linkings);

  // The cloud's product models (replaced whole by the product service).
  std::vector<KVXProductModel> productList() const;
  void setProductList(std::vector<KVXProductModel> products);

  // Every device of the user.
  std::vector<KVXDevice> allDevices() const;
  void setAllDevices(std::vector<KVXDevice> devices);

 protected:
  KVXDataManager() = default;

 private:
  mutable std::mutex mutex_;
  std::optional<KVXPartnerBaseInfo> partnerInfo_;
  std::optional<KVXBaseAppInfo> appBaseInfo_;
  std::vector<KVXLinkingInfo> userLinkings_;
  std::vector<KVXProductModel> productList_;
  std::vector<KVXDevice> allDevices_;
};
