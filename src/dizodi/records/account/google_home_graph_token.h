#pragma once
// An OAuth 2.0 access token of the Google Home Graph, as its token answer
// carries it. `expiresTime` is ours: it is not part of the JSON form.
#include <cstdint>
#include <optional>
#include <string>

#include "dizodi/core/json_fwd.h"

struct KVXGoogleHomeGraphToken {
  std::optional<std::string> accessToken;  // "access_token"
  std::optional<std::int64_t> expiresIn;   // "expires_in"
  std::optional<double> expiresTime;       // not coded; empty after decoding
  std::optional<std::string> tokenType;    // "token_type"

  static KVXGoogleHomeGraphToken fromJson(const dizodi::json::Json& j);
  // "access_token", "expires_in", "token_type", each only when present.
  dizodi::json::OrderedJson toJson() const;
};
