#pragma once
// The service for scenarios.
// Its operations are added by the subsystem that owns them.

class KVXiScenarioServices {
 public:
  virtual ~KVXiScenarioServices() = default;
};

class KVXScenarioServices : public KVXiScenarioServices {
 public:
  KVXScenarioServices() = default;
};
