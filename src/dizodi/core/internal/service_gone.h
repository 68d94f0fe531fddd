#pragma once

#include <optional>
#include <utility>

#include "dizodi/core/error.h"

namespace dizodi::detail {

// What a call ends with when the library instance of its service went while
// the call was under way (the app replaced the service, or dropped the facade).
inline KVXError serviceGone() {
  return KVXError::custom("The library instance of this service is gone", KVXErrorCode::unknow);
}

// Whether `error` is that of a call whose service went.
inline bool isServiceGone(const std::optional<KVXError>& error) {
  return error && error->description() == serviceGone().description();
}

// Ends a call whose service is gone, once.
template <class T>
void endGone(dizodi::Completion<T>& completion) {
  if (completion) std::exchange(completion, nullptr)(std::nullopt, serviceGone());
}

}  // namespace dizodi::detail
