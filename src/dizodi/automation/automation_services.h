#pragma once
// The service for automations.
// Its operations are added by the subsystem that owns them.

class KVXiAutomationServices {
 public:
  virtual ~KVXiAutomationServices() = default;
};

class KVXAutomationServices : public KVXiAutomationServices {
 public:
  KVXAutomationServices() = default;
};
