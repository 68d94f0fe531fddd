#pragma once
// The service for keeping the cache in step with the cloud's change events.
// Its operations are added by the subsystem that owns them.

class KVXiSyncServices {
 public:
  virtual ~KVXiSyncServices() = default;
};

class KVXSyncServices : public KVXiSyncServices {
 public:
  KVXSyncServices() = default;
};
