/*
 * Decodes partner answers and their nested error body from JSON, and writes them back. Decoding
 * also folds the outcome into `code`, so toJson of a decoded answer shows the derived values, not
 * always those received.
 */
#include "dizodi/rest/partner_authen_response.h"

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::readLenient;
using dizodi::json::writeIfPresent;

KVXPartnerAuthenResponseErr KVXPartnerAuthenResponseErr::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXPartnerAuthenResponseErr r;
  r.code = readIfPresent<std::string>(j, "code");
  r.message = readIfPresent<std::string>(j, "message");
  return r;
}

OrderedJson KVXPartnerAuthenResponseErr::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "code", code);
  writeIfPresent(o, "message", message);
  return o;
}

// Keys are read in the order "code", "e", "msg", "error", "loginToken": the
// error member's message and the login token each override the code, the
// login token last.
KVXPartnerAuthenResponse KVXPartnerAuthenResponse::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXPartnerAuthenResponse r;
  r.code = readLenient<std::int64_t>(j, "code");
  r.e = readLenient<std::string>(j, "e");
  r.msg = readLenient<std::string>(j, "msg");
  r.errorObj = readLenient<KVXPartnerAuthenResponseErr>(j, "error");
  // An error without a message changes nothing. With one, code 5, msg "a" and error message "b"
  // become code -1 and msg "b"; an empty message counts too.
  if (r.errorObj && r.errorObj->message) {
    r.msg = r.errorObj->message;
    r.code = -1;
  }
  r.loginToken = readLenient<std::string>(j, "loginToken");
  // Must stay after the error block: when both a message and a token arrive, code ends as 202
  // while msg keeps the error's text.
  if (r.loginToken && !r.loginToken->empty()) r.code = 202;
  return r;
}

OrderedJson KVXPartnerAuthenResponse::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "code", code);
  writeIfPresent(o, "e", e);
  writeIfPresent(o, "msg", msg);
  writeIfPresent(o, "error", errorObj);
  writeIfPresent(o, "loginToken", loginToken);
  return o;
}
