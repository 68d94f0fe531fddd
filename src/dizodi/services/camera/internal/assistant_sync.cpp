/*
 * Decides whether a changed device warrants an assistant resync and, if so, builds the request
 * body from the cached user's extra-information map and sends it. The device's product id gives a
 * type, the type a category, and the user's map the body. The first check that fails ends the call
 * silently, before anything is built or sent.
 */
#include "dizodi/services/camera/internal/assistant_sync.h"

#include "dizodi/rest/router.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/cache/data_manager.h"

namespace dizodi::detail {
namespace {

bool callsForResync(KVXProductCategoryType category) {
  switch (category) {
    case KVXProductCategoryType::LIGHT:
    case KVXProductCategoryType::SWITCH:
    case KVXProductCategoryType::PLUG:
    case KVXProductCategoryType::AC:
    case KVXProductCategoryType::FAN:
    case KVXProductCategoryType::MOTOR_CONTROLLER:
      return true;
    default:
      // A category not listed above asks for no resync, so a newly added one stays silent until it
      // gets a case here.
      return false;
  }
}

}  // namespace

void makeAssistantSyncParams(const std::map<std::string, KVXSUserExtraInfo>& extraInfo, dizodi::Params& params) {
  // A value that is not an object is replaced and its content lost; an existing object keeps its
  // other keys.
  if (!params.is_object()) params = dizodi::Params::object();
  for (const auto& [key, entry] : extraInfo) {
    dizodi::Params to = dizodi::Params::object();
    to["to"] = entry.type ? dizodi::Params(*entry.type) : dizodi::Params(nullptr);
    params[key] = std::move(to);
  }
}

void requestAssistantSyncIfNeeded(KVXRouter& router, const KVXDataManager& cache, const KVXDevice& device) {
  const auto type = getProductTypeBy(device.productID.value_or(std::string()));
  if (!type) return;
  const auto user = cache.userInfo();
  // The order matters: each test guards the dereference after it, and the map is dereferenced
  // again below when the body is built.
  if (!user || !user->extraInfo || !user->extraInfo->extraInfo || user->extraInfo->extraInfo->empty()) return;
  if (!callsForResync(productCategoryType(*type))) return;
  dizodi::Params params = dizodi::Params::object();
  makeAssistantSyncParams(*user->extraInfo->extraInfo, params);
  router.send(KVXApiRouter::requetsSyncToAssistant(std::move(params)), nullptr, nullptr);
}

}  // namespace dizodi::detail
