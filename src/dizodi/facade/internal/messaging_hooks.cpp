/*
 * Routes two data cache events into the hub's helpers. Each helper is reached through a weak
 * pointer locked when the event arrives, so one that is gone is skipped and the rest of the hook
 * still runs.
 */
#include "dizodi/facade/internal/messaging_hooks.h"

#include "dizodi/core/service_context.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/local_network_helper.h"
#include "dizodi/hub/mqtt_helper.h"

namespace dizodi::detail {

void installMessagingHooks(KVXDataManager& cache, const HubLink& hub) {
  // The hooks hold the helpers weakly: the cache does not keep them alive.
  std::weak_ptr<KVXMqttHelper> mqtt = hub.mqtt;
  std::weak_ptr<KVXLocalNetworkHelper> local = hub.localNetwork;
  cache.setSelectedLocationHook([mqtt, local](const std::shared_ptr<KVXLocation>& location) {
    if (!location) return;
    if (auto m = mqtt.lock()) {
      // The callback may run later: location is held strongly so the record is still there, and
      // mqtt is locked again.
      m->connectIfNeeded([mqtt, location] {
        if (auto m = mqtt.lock()) m->publishOnlineAnnouncement(*location);
      });
    }
    platform::keyValueStore()->setString(kLastSelectedLocationKey, location->uuid);
    if (auto l = local.lock()) l->startServer();
  });
  cache.setUserInfoHook([mqtt](const std::optional<KVXUser>& user) {
    if (!user || !user->extraInfo) return;
    if (auto m = mqtt.lock()) m->subscribeEventTopics();
  });
}

}  // namespace dizodi::detail
