#include "dizodi/core/base_config.h"

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::readRequired;
using dizodi::json::writeIfPresent;
using dizodi::json::writeRequired;

KVXAPIEndpoint KVXAPIEndpoint::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  return {readIfPresent<std::string>(j, "url")};
}

OrderedJson KVXAPIEndpoint::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "url", url);
  return o;
}

std::optional<std::string> KVXPartnerBaseInfo::firstEndpointURL() const {
  if (!apiEndpoints || apiEndpoints->empty()) return std::nullopt;
  return apiEndpoints->front().url;
}

KVXPartnerBaseInfo KVXPartnerBaseInfo::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXPartnerBaseInfo r;
  r.apiEndpoints = readIfPresent<std::vector<KVXAPIEndpoint>>(j, "apiEndpoints");
  r.partnerID = readIfPresent<std::string>(j, "partnerId");
  return r;
}

OrderedJson KVXPartnerBaseInfo::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "apiEndpoints", apiEndpoints);
  writeIfPresent(o, "partnerId", partnerID);
  return o;
}

KVXMqttHost KVXMqttHost::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXMqttHost h;
  h.url = readRequired<std::string>(j, "url");
  h.endpoint = readRequired<std::string>(j, "endpoint");
  h.port = readRequired<std::int64_t>(j, "port");
  h.partnerID = readRequired<std::string>(j, "partnerId");
  h.mqttCERT = readRequired<std::string>(j, "mqttCert");
  return h;
}

OrderedJson KVXMqttHost::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeRequired(o, "url", url);
  writeRequired(o, "endpoint", endpoint);
  writeRequired(o, "port", port);
  writeRequired(o, "partnerId", partnerID);
  writeRequired(o, "mqttCert", mqttCERT);
  return o;
}

KVXBaseAppInfo KVXBaseAppInfo::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXBaseAppInfo a;
  a.userID = readRequired<std::string>(j, "userId");
  a.authAPIKey = readRequired<std::string>(j, "authApiKey");
  a.partnerID = readRequired<std::string>(j, "partnerId");
  a.productVersion = readRequired<std::string>(j, "productVersion");
  a.httpsCERT = readRequired<std::string>(j, "httpsCert");
  a.kvxMqttHosts = readRequired<std::vector<KVXMqttHost>>(j, "mqttHosts");
  return a;
}

OrderedJson KVXBaseAppInfo::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeRequired(o, "userId", userID);
  writeRequired(o, "authApiKey", authAPIKey);
  writeRequired(o, "partnerId", partnerID);
  writeRequired(o, "productVersion", productVersion);
  writeRequired(o, "httpsCert", httpsCERT);
  writeRequired(o, "mqttHosts", kvxMqttHosts);
  return o;
}
