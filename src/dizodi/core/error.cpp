#include "dizodi/core/error.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

std::string KVXError::description() const {
  switch (kind_) {
    case Kind::custom:
      return message_;
    case Kind::undefinedAuthMethod:
      return {};
    case Kind::unAuthenticated:
      return "You are not logged in";
  }
  return {};
}

KVXRequestError KVXRequestError::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXRequestError r;
  r.message = readIfPresent<std::string>(j, "message");
  r.error = readIfPresent<std::string>(j, "error");
  r.path = readIfPresent<std::string>(j, "path");
  r.timestamp = readIfPresent<std::string>(j, "timestamp");
  r.statusCode = readIfPresent<std::int64_t>(j, "statusCode");
  r.errorCode = readIfPresent<std::int64_t>(j, "errorCode");
  r.status = readIfPresent<std::string>(j, "status");
  return r;
}

OrderedJson KVXRequestError::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "message", message);
  writeIfPresent(o, "error", error);
  writeIfPresent(o, "path", path);
  writeIfPresent(o, "timestamp", timestamp);
  writeIfPresent(o, "statusCode", statusCode);
  writeIfPresent(o, "errorCode", errorCode);
  writeIfPresent(o, "status", status);
  return o;
}

KVXObjectDeleteResponse KVXObjectDeleteResponse::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXObjectDeleteResponse r;
  r.success = readIfPresent<bool>(j, "success");
  r.uuid = readIfPresent<std::string>(j, "uuid");
  return r;
}

OrderedJson KVXObjectDeleteResponse::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "success", success);
  writeIfPresent(o, "uuid", uuid);
  return o;
}
