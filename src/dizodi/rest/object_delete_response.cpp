/*
 * Converts a delete's answer between JSON and optional fields, and builds the one error that
 * stands for a refused delete.
 */
#include "dizodi/rest/object_delete_response.h"

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

KVXObjectDeleteResponse KVXObjectDeleteResponse::fromJson(const Json& j) {
  // Comes before the reads, which look up members by key and so need an object.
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

KVXError dizodi::detail::deleteRefusedError() {
  return KVXError::custom("An error occurred, please try again later", KVXErrorCode::unknow);
}
