#pragma once
// What every service is handed at construction: the objects it works with.
// The facade makes them once for the process; a test makes its own, so a
// service under test runs on a fresh cache, router and hub link.
#include <memory>
#include <optional>

#include "dizodi/core/service_life.h"

class KVXRouter;
class KVXDataManager;
class KVXMqttHelper;
class KVXLocalNetworkHelper;
class KVXDeviceControlHelper;

namespace dizodi::platform {
class Scheduler;
}  // namespace dizodi::platform

namespace dizodi {

// The link to the hubs: the MQTT connection (with its publish gate), the
// local-network transport and the router of command frames.
struct HubLink {
  std::shared_ptr<KVXMqttHelper> mqtt;
  std::shared_ptr<KVXLocalNetworkHelper> localNetwork;
  std::shared_ptr<KVXDeviceControlHelper> control;
};

struct ServiceContext {
  KVXRouter& router;      // REST requests (its context holds the access token)
  KVXDataManager& cache;  // the data cache
  HubLink hub;
  // The library queue the services' state lives on.
  std::shared_ptr<platform::Scheduler> queue;
  // Keeps `router` and `cache` (and what they stand on) for as long as the
  // context is held: an app may keep a service past the facade that made it,
  // which closes both as it goes.
  std::shared_ptr<const void> keepAlive = nullptr;
  // The service the context was handed to (its ServiceLife sets it): the hub
  // exchanges it starts belong to that service.
  std::optional<dizodi::detail::ServiceMark> service = std::nullopt;
};

}  // namespace dizodi
