/*
 * Carries out the account-level linking operations: each method sends one request and, where the
 * cached list is affected, updates the cache from the answer before or while completing the
 * caller. Adding and listing first take a ticket from the cache and present it again with the
 * answer, so the cache can decide whether that answer may still be stored. Deleting takes no
 * ticket and removes by uuid, while reading a single linking bypasses the cache. The answer
 * handlers capture the cache by reference and not the service, so they rely on the cache still
 * existing when the answer arrives.
 */
#include "dizodi/services/camera/linking_services.h"

#include <utility>

#include "dizodi/rest/object_delete_response.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/cache/list_kind.h"
#include "dizodi/services/camera/linking_requests.h"

using dizodi::detail::ListKind;

void KVXLinkingServices::addLinking(KVXLinkingServiceType service, const std::string& authenCode,
                                    dizodi::Completion<KVXLinkingInfo> completion) {
  // Held in a local until the method returns, so the request below is issued while this call of
  // the service's life is open.
  const auto serviceCall = life_.call();
  // Must be taken before the request goes out: it stands for the moment of sending, which could
  // not be told once the answer is there.
  const auto ticket = context_.cache.recordRequestSent(ListKind::linkings);
  dizodi::camera::requestAddLinking(context_.router, dizodi::rawValue(service), authenCode,
                                    [&cache = context_.cache, ticket, completion = std::move(completion)](
                                        std::optional<KVXLinkingInfo> linking, std::optional<KVXError> error) {
                                      if (!linking || error) {
                                        if (completion) completion(std::nullopt, std::move(error));
                                        return;
                                      }
                                      // Shared by both outcomes below, so the caller receives the
                                      // new linking whether or not it is stored. It captures
                                      // locals by reference and is valid only while this answer
                                      // handler runs; it also moves the linking out, so the
                                      // linking must not be read after it has run.
                                      const KVXDataManager::Completion done = [&] {
                                        if (completion) completion(std::move(linking), std::nullopt);
                                      };
                                      cache.storeRecordIfKept(
                                          ticket, linking->uuid, [&] { cache.addLinking(*linking, done); }, done);
                                    });
}

void KVXLinkingServices::getAllUserLinking(dizodi::Completion<std::vector<KVXLinkingInfo>> completion) {
  const auto serviceCall = life_.call();
  auto ticket = context_.cache.listRequestSent(ListKind::linkings);
  dizodi::camera::requestAllLinking(
      context_.router, [&cache = context_.cache, ticket, completion = std::move(completion)](
                           std::optional<std::vector<KVXLinkingInfo>> list, std::optional<KVXError> error) {
        if (!list || error) {
          // The cached list stays as it was.
          if (completion) completion(std::vector<KVXLinkingInfo>{}, std::move(error));
          return;
        }
        // Storing comes before completing because the next line moves the list away. The caller
        // gets the fetched list even when the ticket is no longer the newest and the cache keeps
        // what it has.
        cache.storeIfNewest(ticket, list, [&](const std::vector<KVXLinkingInfo>& all) { cache.setUserLinkings(all); });
        if (completion) completion(std::move(list), std::nullopt);
      });
}

void KVXLinkingServices::getLinkingDetail(const std::string& linkingUuid,
                                          dizodi::Completion<KVXLinkingInfo> completion) {
  const auto serviceCall = life_.call();
  // The completion is passed through unchanged, so the caller sees the request's own result and
  // error.
  dizodi::camera::requestLinkingDetail(context_.router, linkingUuid, std::move(completion));
}

void KVXLinkingServices::deletedLinking(const std::string& uuid, dizodi::Completion<bool> completion) {
  const auto serviceCall = life_.call();
  dizodi::camera::requestDeleteLinking(context_.router, uuid,
                                       [&cache = context_.cache, completion = std::move(completion)](
                                           std::optional<KVXLinkingInfo> deleted, std::optional<KVXError> error) {
                                         if (!deleted || error) {
                                           if (completion) completion(false, std::move(error));
                                           return;
                                         }
                                         // An answer can arrive without an error and still have
                                         // deleted nothing, so the uuid is tested before it is
                                         // dereferenced for the removal.
                                         if (!deleted->uuid) {
                                           // An answer naming no linking ("success": false) deleted
                                           // nothing: a refusal, and the cache stays.
                                           if (completion) completion(false, dizodi::detail::deleteRefusedError());
                                           return;
                                         }
                                         // Success is reported from the callback given to
                                         // removeLinking, not after the call, which lets the cache
                                         // place it ahead of its own notification. The callback
                                         // refers to the handler's completion and must not outlive
                                         // it.
                                         cache.removeLinking(*deleted->uuid, [&] {
                                           if (completion) completion(true, std::nullopt);
                                         });
                                       });
}
