#include "dizodi/services/product/product_services.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "dizodi/core/internal/service_gone.h"
#include "dizodi/core/result.h"
#include "dizodi/rest/api_router.h"
#include "dizodi/rest/router.h"
#include "dizodi/cache/data_manager.h"

using ProductList = std::vector<KVXProductModel>;

namespace dizodi::detail {

std::optional<ProductList> mergeProductModels(ProductList products, std::optional<ProductList> development) {
  std::vector<std::string> ids;
  for (const auto& p : products)
    if (p.productID) ids.push_back(*p.productID);
  if (ids.empty()) return development;
  if (development) {
    for (auto& d : *development) {
      if (!d.productID) continue;
      if (std::find(ids.begin(), ids.end(), *d.productID) != ids.end()) continue;
      products.push_back(std::move(d));
    }
  }
  return products;
}

}  // namespace dizodi::detail

std::vector<KVXProductModel> KVXProductServices::products() const { return context_.cache.productList(); }

dizodi::Snapshot<KVXDevice> KVXProductServices::allDevices() const { return context_.cache.allDevices(); }

void KVXProductServices::getProductModelsList(dizodi::Completion<ProductList> completion) {
  const auto serviceCall = life_.call();
  KVXRouter& router = context_.router;
  KVXDataManager& cache = context_.cache;
  // Both lists are always requested. When the first request fails, the merge
  // would stand on the development models alone: the cached list stays and
  // the first request's error is reported. Both belong to the session the
  // call began in: once it ends the second is not sent.
  const auto session = router.sessionMark();
  completion = dizodi::detail::withinSession(session, std::move(completion));
  router.request<ProductList>(
      KVXApiRouter::getProductModels(),
      [&router, &cache, session, completion = std::move(completion)](std::optional<ProductList> products,
                                                                     std::optional<KVXError> productsError) {
        router.request<ProductList>(
            KVXApiRouter::getDevelopmentProductModels(),
            [&cache, session, products = products.value_or(ProductList{}), productsError = std::move(productsError),
             completion](std::optional<ProductList> development, std::optional<KVXError> error) mutable {
              // A call of a service that went ends with that alone, and stores nothing.
              if (dizodi::detail::isServiceGone(error)) {
                dizodi::detail::completeWithListAndError<ProductList>(completion, std::nullopt, std::move(error));
                return;
              }
              if (productsError) {
                dizodi::detail::completeWithListAndError<ProductList>(completion, std::nullopt,
                                                                      std::move(productsError));
                return;
              }
              auto merged = dizodi::detail::mergeProductModels(std::move(products), std::move(development));
              // A failed fetch that yields no list leaves the cached list as it
              // was, and so does a call whose session ended: it stores nothing.
              if (merged && !session.ended()) cache.setProductList(*merged);
              // The one completion that may carry a list and an error together.
              dizodi::detail::completeWithListAndError(completion, std::move(merged), std::move(error));
            },
            session);
      },
      session);
}
