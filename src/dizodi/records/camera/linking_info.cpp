#include "dizodi/records/camera/linking_info.h"

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

KVXLinkingExtraInfo KVXLinkingExtraInfo::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXLinkingExtraInfo e;
  e.credentials = readIfPresent<std::string>(j, "credentials");
  e.href = readIfPresent<std::string>(j, "href");
  e.type = readIfPresent<std::string>(j, "type");
  e.uri = readIfPresent<std::string>(j, "uri");
  e.country = readIfPresent<std::string>(j, "country");
  return e;
}

OrderedJson KVXLinkingExtraInfo::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "credentials", credentials);
  writeIfPresent(o, "href", href);
  writeIfPresent(o, "type", type);
  writeIfPresent(o, "uri", uri);
  writeIfPresent(o, "country", country);
  return o;
}

KVXLinkingAuthenticateData KVXLinkingAuthenticateData::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXLinkingAuthenticateData a;
  a.accessToken = readIfPresent<std::string>(j, "accessToken");
  a.expireIn = readIfPresent<std::int64_t>(j, "expireIn");
  a.email = readIfPresent<std::string>(j, "email");
  a.id = readIfPresent<std::string>(j, "id");
  a.product = readIfPresent<std::string>(j, "product");
  a.displayName = readIfPresent<std::string>(j, "displayName");
  a.extraInfo = readIfPresent<KVXLinkingExtraInfo>(j, "extraInfo");
  a.providerID = readIfPresent<std::string>(j, "providerId");
  a.expireTime = readIfPresent<std::int64_t>(j, "expireTime");
  a.areaDomain = readIfPresent<std::string>(j, "areaDomain");
  a.accountID = readIfPresent<std::string>(j, "accountId");
  a.accountName = readIfPresent<std::string>(j, "accountName");
  a.appKey = readIfPresent<std::string>(j, "appKey");
  a.accountStatus = readIfPresent<std::int64_t>(j, "accountStatus");
  return a;
}

OrderedJson KVXLinkingAuthenticateData::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "accessToken", accessToken);
  writeIfPresent(o, "expireIn", expireIn);
  writeIfPresent(o, "email", email);
  writeIfPresent(o, "id", id);
  writeIfPresent(o, "product", product);
  writeIfPresent(o, "displayName", displayName);
  writeIfPresent(o, "extraInfo", extraInfo);
  writeIfPresent(o, "providerId", providerID);
  writeIfPresent(o, "expireTime", expireTime);
  writeIfPresent(o, "areaDomain", areaDomain);
  writeIfPresent(o, "accountId", accountID);
  writeIfPresent(o, "accountName", accountName);
  writeIfPresent(o, "appKey", appKey);
  writeIfPresent(o, "accountStatus", accountStatus);
  return o;
}

std::optional<KVXLinkingServiceType> KVXLinkingInfo::linkingType() const {
  if (!service) return std::nullopt;
  return dizodi::fromRawValue<KVXLinkingServiceType>(*service);
}

KVXLinkingInfo KVXLinkingInfo::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXLinkingInfo l;
  l.uuid = readIfPresent<std::string>(j, "uuid");
  l.authType = readIfPresent<std::int64_t>(j, "authType");
  l.service = readIfPresent<std::int64_t>(j, "service");
  l.userId = readIfPresent<std::string>(j, "userId");
  l.providerId = readIfPresent<std::string>(j, "providerId");
  l.label = readIfPresent<std::string>(j, "label");
  l.createdAt = readIfPresent<std::string>(j, "createdAt");
  l.updatedAt = readIfPresent<std::string>(j, "updatedAt");
  l.extraInfo = readIfPresent<KVXLinkingExtraInfo>(j, "extraInfo");
  l.info = readIfPresent<KVXLinkingAuthenticateData>(j, "info");
  return l;
}

OrderedJson KVXLinkingInfo::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "uuid", uuid);
  writeIfPresent(o, "authType", authType);
  writeIfPresent(o, "service", service);
  writeIfPresent(o, "userId", userId);
  writeIfPresent(o, "providerId", providerId);
  writeIfPresent(o, "label", label);
  writeIfPresent(o, "createdAt", createdAt);
  writeIfPresent(o, "updatedAt", updatedAt);
  writeIfPresent(o, "extraInfo", extraInfo);
  writeIfPresent(o, "info", info);
  return o;
}
