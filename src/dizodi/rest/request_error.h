#pragma once
// The error body of the platform's REST API, read from a 400 answer.
#include <cstdint>
#include <optional>
#include <string>

#include "dizodi/core/json_fwd.h"

struct KVXRequestError {
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::optional<std::string> path;
  std::optional<std::string> timestamp;
  std::optional<std::int64_t> statusCode;
  std::optional<std::int64_t> errorCode;
  std::optional<std::string> status;

  static KVXRequestError fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};
