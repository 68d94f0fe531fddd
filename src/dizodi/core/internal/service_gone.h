#pragma once

#include "dizodi/core/error.h"

namespace dizodi::detail {

// What a call ends with when the library instance of its service went while
// the call was under way (the app replaced the service, or dropped the facade).
inline KVXError serviceGone() {
  return KVXError::custom("The library instance of this service is gone", KVXErrorCode::unknow);
}

}  // namespace dizodi::detail
