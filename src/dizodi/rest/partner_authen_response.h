#pragma once
// The partner account API's answer and error body; also the answer of the
// platform account's sign-up. Read leniently: only a value that is not an
// object fails.
#include <cstdint>
#include <optional>
#include <string>

#include "dizodi/core/json_fwd.h"

// The error member of a partner answer (strict: a mistyped member fails it).
struct KVXPartnerAuthenResponseErr {
  std::optional<std::string> code;
  std::optional<std::string> message;

  static KVXPartnerAuthenResponseErr fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

struct KVXPartnerAuthenResponse {
  // 202 once a non-empty login token arrived; -1 when the error member carried
  // a message; else the answer's own "code".
  std::optional<std::int64_t> code;
  std::optional<std::string> e;
  std::optional<std::string> msg;
  // The token a verified user signs in with (a secret: never log it).
  std::optional<std::string> loginToken;
  std::optional<KVXPartnerAuthenResponseErr> errorObj;  // key "error"

  static KVXPartnerAuthenResponse fromJson(const dizodi::json::Json& j);
  // The answer is only ever decoded; this writes the fields as they stand,
  // for logs of tests and tools.
  dizodi::json::OrderedJson toJson() const;
};
