#pragma once
// The service for smarts with their commands and triggers.
// Its operations are added by the subsystem that owns them.

class KVXiSmartServices {
 public:
  virtual ~KVXiSmartServices() = default;
};

class KVXSmartServices : public KVXiSmartServices {
 public:
  KVXSmartServices() = default;
};
