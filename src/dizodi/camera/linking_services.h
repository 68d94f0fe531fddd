#pragma once
// The service for the user's linkings with outside services.
// Its operations are added by the subsystem that owns them.

class KVXiLinkingServices {
 public:
  virtual ~KVXiLinkingServices() = default;
};

class KVXLinkingServices : public KVXiLinkingServices {
 public:
  KVXLinkingServices() = default;
};
