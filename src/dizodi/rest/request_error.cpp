/*
 * Decodes the error body of a REST answer into optional fields and writes them back under the same
 * keys. checkAnswer turns the decoded fields into the error a caller gets.
 */
#include "dizodi/rest/request_error.h"

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

KVXRequestError KVXRequestError::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXRequestError r;
  // May stay empty: checkAnswer then puts its default text in its place.
  r.message = readIfPresent<std::string>(j, "message");
  r.error = readIfPresent<std::string>(j, "error");
  r.path = readIfPresent<std::string>(j, "path");
  r.timestamp = readIfPresent<std::string>(j, "timestamp");
  r.statusCode = readIfPresent<std::int64_t>(j, "statusCode");
  // Kept apart from statusCode because checkAnswer prefers it, falling back to statusCode and then
  // to 0.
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
