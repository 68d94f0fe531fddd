#include "dizodi/records/account/user.h"

#include <algorithm>

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::readLenient;
using dizodi::json::requireObject;
using dizodi::json::writeIfPresent;

using OptionalTexts = std::vector<std::optional<std::string>>;

KVXSUserExtraInfo KVXSUserExtraInfo::fromJson(const Json& j) {
  requireObject(j);
  KVXSUserExtraInfo r;
  r.time = readIfPresent<double>(j, "time");
  r.type = readIfPresent<std::int64_t>(j, "type");
  r.status = readIfPresent<std::int64_t>(j, "status");
  r.linking = readIfPresent<std::int64_t>(j, "linking");
  r.locs = readIfPresent<OptionalTexts>(j, "locs");
  r.grps = readIfPresent<OptionalTexts>(j, "grps");
  r.crossLOC = readIfPresent<OptionalTexts>(j, "cross_loc");
  r.crossGrp = readIfPresent<OptionalTexts>(j, "cross_grp");
  return r;
}

OrderedJson KVXSUserExtraInfo::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "time", time);
  writeIfPresent(o, "type", type);
  writeIfPresent(o, "status", status);
  writeIfPresent(o, "linking", linking);
  writeIfPresent(o, "locs", locs);
  writeIfPresent(o, "grps", grps);
  writeIfPresent(o, "cross_loc", crossLOC);
  writeIfPresent(o, "cross_grp", crossGrp);
  return o;
}

KVXUserExtraInfo KVXUserExtraInfo::fromJson(const Json& j) {
  requireObject(j);
  KVXUserExtraInfo r;
  r.userMode = readLenient<std::int64_t>(j, "userMode");
  r.endpoint = readLenient<std::string>(j, "endpoint");
  if (r.endpoint) std::erase(*r.endpoint, '-');
  r.utc = readLenient<std::int64_t>(j, "utc");
  r.userID = readLenient<std::string>(j, "userId");
  r.code = readLenient<std::string>(j, "code");
  r.createdAt = readLenient<std::string>(j, "createdAt");
  r.updatedAt = readLenient<std::string>(j, "updatedAt");
  r.extraInfo = readLenient<std::map<std::string, KVXSUserExtraInfo>>(j, "extraInfo");
  r.uuid = readLenient<std::string>(j, "uuid");
  return r;
}

OrderedJson KVXUserExtraInfo::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "userMode", userMode);
  writeIfPresent(o, "endpoint", endpoint);
  writeIfPresent(o, "utc", utc);
  writeIfPresent(o, "userId", userID);
  writeIfPresent(o, "code", code);
  writeIfPresent(o, "createdAt", createdAt);
  writeIfPresent(o, "updatedAt", updatedAt);
  writeIfPresent(o, "uuid", uuid);
  writeIfPresent(o, "extraInfo", extraInfo);
  return o;
}

KVXUser KVXUser::fromJson(const Json& j) {
  requireObject(j);
  KVXUser u;
  u.userId = readIfPresent<std::string>(j, "userId");
  u.name = readIfPresent<std::string>(j, "name");
  u.email = readIfPresent<std::string>(j, "email");
  u.phone = readIfPresent<std::string>(j, "phone");
  u.photoURL = readIfPresent<std::string>(j, "photoURL");
  u.token = readIfPresent<std::string>(j, "token");
  u.extraInfo = readIfPresent<KVXUserExtraInfo>(j, "extraInfo");
  return u;
}

OrderedJson KVXUser::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "userId", userId);
  writeIfPresent(o, "name", name);
  writeIfPresent(o, "email", email);
  writeIfPresent(o, "phone", phone);
  writeIfPresent(o, "photoURL", photoURL);
  writeIfPresent(o, "token", token);
  writeIfPresent(o, "extraInfo", extraInfo);
  return o;
}

KVXDisableAccountResponse KVXDisableAccountResponse::fromJson(const Json& j) {
  requireObject(j);
  return {readIfPresent<bool>(j, "success")};
}

OrderedJson KVXDisableAccountResponse::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "success", success);
  return o;
}

KVXActiveCode KVXActiveCode::fromJson(const Json& j) {
  requireObject(j);
  return {readIfPresent<std::string>(j, "code"), readIfPresent<std::int64_t>(j, "expireIn")};
}

OrderedJson KVXActiveCode::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "code", code);
  writeIfPresent(o, "expireIn", expireIn);
  return o;
}

KVXCustomToken KVXCustomToken::fromJson(const Json& j) {
  requireObject(j);
  return {readIfPresent<std::string>(j, "token")};
}

OrderedJson KVXCustomToken::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "token", token);
  return o;
}
