#pragma once
// The partner account API's answer to a password change, and the account it
// describes. Read strictly: a mistyped member fails the whole answer. Times
// stay the texts the API sends.
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/json_fwd.h"

struct KVXPartnerMetadata {
  std::optional<std::string> lastSignInTime;
  std::optional<std::string> creationTime;

  static KVXPartnerMetadata fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

struct KVXPartnerProviderDatum {
  std::optional<std::string> uid;
  std::optional<std::string> email;
  std::optional<std::string> providerID;  // key "providerId"

  static KVXPartnerProviderDatum fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

struct KVXPartnerDataClass {
  std::optional<std::string> uid;
  std::optional<std::string> email;
  std::optional<bool> emailVerified;
  std::optional<bool> disabled;
  std::optional<KVXPartnerMetadata> metadata;
  std::optional<std::string> tokensValidAfterTime;
  std::optional<std::vector<KVXPartnerProviderDatum>> providerData;

  static KVXPartnerDataClass fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

struct KVXPartnerUpdateInfoResponse {
  std::optional<bool> success;
  std::optional<KVXPartnerDataClass> data;
  std::optional<std::string> msg;

  static KVXPartnerUpdateInfoResponse fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};
