#pragma once
// The service for the user record, the user's locations and extra information.
// Its operations are added by the subsystem that owns them.

class KVXiUserServices {
 public:
  virtual ~KVXiUserServices() = default;
};

class KVXUserServices : public KVXiUserServices {
 public:
  KVXUserServices() = default;
};
