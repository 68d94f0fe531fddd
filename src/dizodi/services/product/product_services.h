#pragma once
// The service for the cloud's product models: fetches the product models and
// the development product models, merges them and keeps the result in the
// data cache, where the catalogue and the other services find it.
#include <optional>
#include <utility>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/service_context.h"
#include "dizodi/core/snapshot.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/device/product_model.h"

class KVXiProductServices {
 public:
  virtual ~KVXiProductServices() = default;

  // The cached product models (empty until fetched).
  virtual std::vector<KVXProductModel> products() const = 0;
  // Fetches both lists and caches the merged list: the product models in the
  // cloud's order, then the development models whose id is not among them.
  // The completion runs once on the library queue; it may carry a list and
  // an error together (the development list failed after the first succeeded).
  virtual void getProductModelsList(dizodi::Completion<std::vector<KVXProductModel>> completion) = 0;
};

class KVXProductServices : public KVXiProductServices {
 public:
  explicit KVXProductServices(dizodi::ServiceContext context) : context_(std::move(context)) {}

  std::vector<KVXProductModel> products() const override;
  // The cached list of every device of the user.
  virtual dizodi::Snapshot<KVXDevice> allDevices() const;
  void getProductModelsList(dizodi::Completion<std::vector<KVXProductModel>> completion) override;

 protected:
  dizodi::ServiceContext context_;
  // Made with the service and gone with it: its release ends every call of it.
  dizodi::detail::ServiceLife life_{context_};
};

namespace dizodi::detail {
// The merge: `products` first; then each development model that has an id
// not among the products' ids. With no product id at all, the development
// list as it came (absent included).
std::optional<std::vector<KVXProductModel>> mergeProductModels(std::vector<KVXProductModel> products,
                                                               std::optional<std::vector<KVXProductModel>> development);
}  // namespace dizodi::detail
