// Smart commands: bound on the hub of the target device first, then kept in
// the cloud and the cache.
#include <utility>

#include "dizodi/cache/data_manager.h"
#include "dizodi/smart/smart_requests.h"
#include "dizodi/smart/smart_services.h"

namespace requests = dizodi::smart;
using CmdList = std::vector<KVXSmartCmd>;

void KVXSmartServices::getAllSmartCmd(KVXSmartCmdListCompletion completion) {
  requests::getAllSmartCmd(context_.router, [&cache = context_.cache, completion = std::move(completion)](
                                                std::optional<CmdList> list, std::optional<KVXError> error) {
    // A failed fetch is not an empty list: the cached one stays.
    if (list) {
      cache.setSmartCmdList(*list);
      cache.updateCmdsInSmarts();
    }
    if (completion) completion(std::move(list), std::move(error));
  });
}

void KVXSmartServices::getSmartCmdDetail(const std::string& with, KVXSmartCmdCompletion completion) {
  requests::getSmartCmdDetail(context_.router, with, std::move(completion));
}
