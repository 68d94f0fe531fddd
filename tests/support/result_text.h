#pragma once
// The text of an internal result's error, for comparing with the expected
// text: nothing on success.
#include <optional>
#include <string>

#include "dizodi/core/result.h"

namespace dizodi::test {

template <class T>
std::optional<std::string> errorText(const dizodi::detail::Result<T>& result) {
  if (result.ok()) return std::nullopt;
  return result.error().description();
}

}  // namespace dizodi::test
