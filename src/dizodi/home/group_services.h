#pragma once
// The service for rooms, virtual groups and group members.
// Its operations are added by the subsystem that owns them.

class KVXiGroupServices {
 public:
  virtual ~KVXiGroupServices() = default;
};

class KVXGroupServices : public KVXiGroupServices {
 public:
  KVXGroupServices() = default;
};
