#pragma once
// The answer of the delete routes of locations and groups.
#include <optional>
#include <string>

#include "dizodi/core/error.h"
#include "dizodi/core/json_fwd.h"

struct KVXObjectDeleteResponse {
  std::optional<bool> success;
  std::optional<std::string> uuid;

  static KVXObjectDeleteResponse fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

namespace dizodi::detail {
// What a delete answered with "success": false reports: "An error occurred,
// please try again later" (code unknow).
KVXError deleteRefusedError();
}  // namespace dizodi::detail
