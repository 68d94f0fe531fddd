#pragma once
// The service for the user record, the user's locations and extra information.
// Its other operations are added by the subsystem that owns them.
#include "dizodi/account/user.h"
#include "dizodi/core/error.h"

class KVXiUserServices {
 public:
  virtual ~KVXiUserServices() = default;

  // Fetches the account's extra information and merges it into the cached user.
  virtual void getUserExtraInfo(KVXCompletion<KVXUserExtraInfo> completion) = 0;
};

class KVXUserServices : public KVXiUserServices {
 public:
  KVXUserServices() = default;

  // Not available in this build yet: completes once with an error saying so.
  void getUserExtraInfo(KVXCompletion<KVXUserExtraInfo> completion) override;
};
