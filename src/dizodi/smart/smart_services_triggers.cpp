// Smart triggers: kept in the cloud first, then the cache, then bound on the
// hub of the trigger's device.
#include <utility>

#include "dizodi/cache/data_manager.h"
#include "dizodi/smart/smart_requests.h"
#include "dizodi/smart/smart_services.h"

namespace requests = dizodi::smart;
using TriggerList = std::vector<KVXSmartTrigger>;

void KVXSmartServices::getAllSmartTrigger(KVXSmartTriggerListCompletion completion) {
  requests::getAllSmartTrigger(context_.router, [&cache = context_.cache, completion = std::move(completion)](
                                                    std::optional<TriggerList> list, std::optional<KVXError> error) {
    // A failed fetch is not an empty list: the cached one stays.
    if (list) {
      cache.setSmartTriggerList(*list);
      cache.updateTriggersInSmarts();
    }
    if (completion) completion(std::move(list), std::move(error));
  });
}

void KVXSmartServices::getSmartTriggerDetail(const std::string& with, KVXSmartTriggerCompletion completion) {
  requests::getSmartTriggerDetail(context_.router, with, std::move(completion));
}
