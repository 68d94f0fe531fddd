#pragma once
// What every service is handed at construction: the objects it works with.
// The facade makes them once for the process; a test makes its own, so a
// service under test runs on a fresh cache, router and hub link.
#include <memory>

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
};

}  // namespace dizodi
