#pragma once
// The partner information and app information fetched at start-up.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/json_fwd.h"

// One API endpoint of the partner (tolerant).
struct KVXAPIEndpoint {
  std::optional<std::string> url;

  static const dizodi::json::FieldTable<KVXAPIEndpoint>& jsonFields();
  static KVXAPIEndpoint fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

// Partner id and API endpoints (tolerant: every key may be absent or null).
struct KVXPartnerBaseInfo {
  std::optional<std::vector<KVXAPIEndpoint>> apiEndpoints;
  std::optional<std::string> partnerID;

  // The url of the first endpoint, when there is one.
  std::optional<std::string> firstEndpointURL() const;

  static const dizodi::json::FieldTable<KVXPartnerBaseInfo>& jsonFields();
  static KVXPartnerBaseInfo fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

// One MQTT broker (strict: every key required).
struct KVXMqttHost {
  std::string url;
  std::string endpoint;
  std::int64_t port = 0;
  std::string partnerID;
  std::string mqttCERT;

  static KVXMqttHost fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

// The app information (strict: every key required).
struct KVXBaseAppInfo {
  std::string userID;
  std::string authAPIKey;
  std::string partnerID;
  std::string productVersion;
  std::string httpsCERT;
  std::vector<KVXMqttHost> kvxMqttHosts;

  static KVXBaseAppInfo fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};
