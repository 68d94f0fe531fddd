#pragma once
// The service for the cloud's product models.
// Its operations are added by the subsystem that owns them.

class KVXiProductServices {
 public:
  virtual ~KVXiProductServices() = default;
};

class KVXProductServices : public KVXiProductServices {
 public:
  KVXProductServices() = default;
};
