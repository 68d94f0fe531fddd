#pragma once
// A facade of the test's own: its own data cache, REST client, hub link and
// services, released with it. It installs nothing process-wide.
#include "dizodi/rest/router.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/facade/internal/home_loader.h"
#include "dizodi/dizodi.h"

namespace dizodi::test {

class TestFacade : public DIZodi {
 public:
  TestFacade() { start(); }

  using DIZodi::apiClient;
  using DIZodi::homeLoader;
  using DIZodi::serviceContext;
  using DIZodi::setAppCredentials;

  KVXDataManager& cache() const { return serviceContext().cache; }
  KVXRouter& router() const { return serviceContext().router; }
};

}  // namespace dizodi::test
