/*
 * Converts a partner account answer and its nested records to and from JSON. Reading starts at the
 * response, whose data member holds the account, which in turn holds the sign-in times and a list
 * of provider records. Each fromJson checks for an object and then fills a fresh record, and each
 * toJson adds the members to an empty object in a fixed order. The key strings are spelled out
 * once per direction, so a renamed key has to change in both.
 */
#include "dizodi/records/account/partner_update_info.h"

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

KVXPartnerMetadata KVXPartnerMetadata::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXPartnerMetadata r;
  r.lastSignInTime = readIfPresent<std::string>(j, "lastSignInTime");
  r.creationTime = readIfPresent<std::string>(j, "creationTime");
  return r;
}

OrderedJson KVXPartnerMetadata::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "lastSignInTime", lastSignInTime);
  writeIfPresent(o, "creationTime", creationTime);
  return o;
}

KVXPartnerProviderDatum KVXPartnerProviderDatum::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXPartnerProviderDatum r;
  r.uid = readIfPresent<std::string>(j, "uid");
  r.email = readIfPresent<std::string>(j, "email");
  // The key ends in a small d while the member ends in a capital one; toJson has to use the same
  // spelling, or the value would be lost on reading back.
  r.providerID = readIfPresent<std::string>(j, "providerId");
  return r;
}

OrderedJson KVXPartnerProviderDatum::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "uid", uid);
  writeIfPresent(o, "email", email);
  writeIfPresent(o, "providerId", providerID);
  return o;
}

KVXPartnerDataClass KVXPartnerDataClass::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXPartnerDataClass r;
  r.uid = readIfPresent<std::string>(j, "uid");
  r.email = readIfPresent<std::string>(j, "email");
  r.emailVerified = readIfPresent<bool>(j, "emailVerified");
  r.disabled = readIfPresent<bool>(j, "disabled");
  r.metadata = readIfPresent<KVXPartnerMetadata>(j, "metadata");
  r.tokensValidAfterTime = readIfPresent<std::string>(j, "tokensValidAfterTime");
  // An absent list and an empty list stay distinct: the optional is empty for the first and holds
  // a vector of size zero for the second.
  r.providerData = readIfPresent<std::vector<KVXPartnerProviderDatum>>(j, "providerData");
  return r;
}

OrderedJson KVXPartnerDataClass::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "uid", uid);
  writeIfPresent(o, "email", email);
  writeIfPresent(o, "emailVerified", emailVerified);
  writeIfPresent(o, "disabled", disabled);
  writeIfPresent(o, "metadata", metadata);
  writeIfPresent(o, "tokensValidAfterTime", tokensValidAfterTime);
  writeIfPresent(o, "providerData", providerData);
  return o;
}

KVXPartnerUpdateInfoResponse KVXPartnerUpdateInfoResponse::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXPartnerUpdateInfoResponse r;
  r.success = readIfPresent<bool>(j, "success");
  r.data = readIfPresent<KVXPartnerDataClass>(j, "data");
  r.msg = readIfPresent<std::string>(j, "msg");
  return r;
}

OrderedJson KVXPartnerUpdateInfoResponse::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "success", success);
  writeIfPresent(o, "data", data);
  writeIfPresent(o, "msg", msg);
  return o;
}
