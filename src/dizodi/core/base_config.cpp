/*
 * Converts the partner and app configuration to and from JSON in two ways. The endpoint and the
 * partner information go through field tables that serve both directions, while the MQTT host and
 * the app information name their keys by hand in fromJson and again in toJson. The app information
 * contains the list of MQTT hosts, so a change to a host's keys also changes the app information's
 * JSON.
 */
#include "dizodi/core/base_config.h"

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::readRequired;
using dizodi::json::writeIfPresent;
using dizodi::json::writeRequired;

const dizodi::json::FieldTable<KVXAPIEndpoint>& KVXAPIEndpoint::jsonFields() {
  using dizodi::json::field;
  // One table for the life of the process, never freed, so references to it cannot dangle during
  // exit.
  static const auto& table =
      *new dizodi::json::FieldTable<KVXAPIEndpoint>("KVXAPIEndpoint", {field<&KVXAPIEndpoint::url>("url")});
  return table;
}

KVXAPIEndpoint KVXAPIEndpoint::fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }

OrderedJson KVXAPIEndpoint::toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }

// Gives nothing for a missing list as well as for an empty one, which also keeps front() from
// being called on an empty list. Only the first entry counts: with endpoints A and B the result is
// A's url, and B is not tried.
std::optional<std::string> KVXPartnerBaseInfo::firstEndpointURL() const {
  if (!apiEndpoints || apiEndpoints->empty()) return std::nullopt;
  return apiEndpoints->front().url;
}

const dizodi::json::FieldTable<KVXPartnerBaseInfo>& KVXPartnerBaseInfo::jsonFields() {
  using X = KVXPartnerBaseInfo;
  using dizodi::json::field;
  static const auto& table =
      *new dizodi::json::FieldTable<X>("KVXPartnerBaseInfo", {
                                                                 field<&X::apiEndpoints>("apiEndpoints"),
                                                                 field<&X::partnerID>("partnerId"),
                                                             });
  return table;
}

KVXPartnerBaseInfo KVXPartnerBaseInfo::fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }

OrderedJson KVXPartnerBaseInfo::toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }

// The object check comes first, so the key look-ups below work on an object. All five keys are
// read as required; a new key added here must be added to toJson too, or a written host could not
// be read back.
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
  // Each element is converted as a KVXMqttHost, so the required keys of a host apply to every
  // entry of the list.
  a.kvxMqttHosts = readRequired<std::vector<KVXMqttHost>>(j, "mqttHosts");
  return a;
}

// The keys must stay the ones fromJson reads, which differ from the member names in places:
// kvxMqttHosts is written as "mqttHosts" and userID as "userId".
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
