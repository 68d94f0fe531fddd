/*
 * Copies three optional members between the token struct and a JSON object, checking with
 * requireObject that the input is an object before any key is read. Since neither direction
 * touches expiresTime, a token written out and read back loses it.
 */
#include "dizodi/records/account/google_home_graph_token.h"

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::requireObject;
using dizodi::json::writeIfPresent;

KVXGoogleHomeGraphToken KVXGoogleHomeGraphToken::fromJson(const Json& j) {
  requireObject(j);
  KVXGoogleHomeGraphToken t;
  t.accessToken = readIfPresent<std::string>(j, "access_token");
  t.expiresIn = readIfPresent<std::int64_t>(j, "expires_in");
  t.tokenType = readIfPresent<std::string>(j, "token_type");
  return t;
}

OrderedJson KVXGoogleHomeGraphToken::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "access_token", accessToken);
  writeIfPresent(o, "expires_in", expiresIn);
  writeIfPresent(o, "token_type", tokenType);
  return o;
}
