/*
 * Routes the cache's location and user events to the helpers that shared() returns, looked up each
 * time a hook runs rather than at installation.
 */
#include "dizodi/facade/messaging_hooks.h"

#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/local_network_helper.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/platform/key_value_store.h"

namespace dizodi::detail {

void installMessagingHooks(KVXDataManager& cache) {
  cache.setSelectedLocationHook([](const std::shared_ptr<KVXLocation>& location) {
    if (!location) return;
    auto mqtt = KVXMqttHelper::shared();
    // Weak, so that a callback kept by the helper does not keep the helper alive; location stays
    // held until the callback is gone.
    mqtt->connectIfNeeded([weak = std::weak_ptr<KVXMqttHelper>(mqtt), location] {
      if (auto m = weak.lock()) m->publishOnlineAnnouncement(*location);
    });
    platform::keyValueStore()->setString(kLastSelectedLocationKey, location->uuid);
    KVXLocalNetworkHelper::shared()->startServer();
  });
  cache.setUserInfoHook([](const std::optional<KVXUser>& user) {
    if (user && user->extraInfo) KVXMqttHelper::shared()->subscribeEventTopics();
  });
}

}  // namespace dizodi::detail
