/*
 * Maps the signed-in user, its extra information and three small account answers to and from JSON.
 * The user and the two extra information records are each described by a table of keys and members
 * that readFields and writeFields both take, so reading and writing share one list. The small
 * answers name their keys by hand in fromJson and again in toJson. The records nest: a user holds
 * a KVXUserExtraInfo, which holds a map of KVXSUserExtraInfo entries.
 */
#include "dizodi/records/account/user.h"

#include <string>

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::requireObject;
using dizodi::json::writeIfPresent;

// No field here is marked lenient, unlike those of KVXUserExtraInfo below. There the whole map
// sits in the one lenient field extraInfo, so an entry that fails to decode takes the map with it.
const dizodi::json::FieldTable<KVXSUserExtraInfo>& KVXSUserExtraInfo::jsonFields() {
  using X = KVXSUserExtraInfo;
  using dizodi::json::field;
  // Built on the first call and reused after that; the initialisation of a local static is
  // thread-safe. The table is allocated with new and not deleted, so it stays usable for code that
  // runs while other statics are destroyed at exit.
  static const auto& table = *new dizodi::json::FieldTable<X>("KVXSUserExtraInfo", {
                                                                                       field<&X::time>("time"),
                                                                                       field<&X::type>("type"),
                                                                                       field<&X::status>("status"),
                                                                                       field<&X::linking>("linking"),
                                                                                       field<&X::locs>("locs"),
                                                                                       field<&X::grps>("grps"),
                                                                                       field<&X::crossLOC>("cross_loc"),
                                                                                       field<&X::crossGrp>("cross_grp"),
                                                                                   });
  return table;
}

KVXSUserExtraInfo KVXSUserExtraInfo::fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }

OrderedJson KVXSUserExtraInfo::toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }

namespace {
// The endpoint is kept without its hyphens.
std::string withoutHyphens(std::string endpoint) {
  // Removes all hyphens and not just the first, so "ab-cd-ef" becomes "abcdef". The parameter is
  // taken by value, so the edit is made on the function's own copy.
  std::erase(endpoint, '-');
  return endpoint;
}
}  // namespace

// Every key is lenient: a bad value leaves its field absent. "extraInfo" is
// written after "uuid", though read before it.
const dizodi::json::FieldTable<KVXUserExtraInfo>& KVXUserExtraInfo::jsonFields() {
  using X = KVXUserExtraInfo;
  using dizodi::json::field;
  static const auto& table = *new dizodi::json::FieldTable<X>(
      "KVXUserExtraInfo", {
                              field<&X::userMode>("userMode").lenient(),
                              field<&X::endpoint, &withoutHyphens>("endpoint").lenient(),
                              field<&X::utc>("utc").lenient(),
                              field<&X::userID>("userId").lenient(),
                              field<&X::code>("code").lenient(),
                              field<&X::createdAt>("createdAt").lenient(),
                              field<&X::updatedAt>("updatedAt").lenient(),
                              field<&X::extraInfo>("extraInfo").lenient().writtenLast(),
                              field<&X::uuid>("uuid").lenient(),
                          });
  return table;
}

KVXUserExtraInfo KVXUserExtraInfo::fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }

OrderedJson KVXUserExtraInfo::toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }

// The extraInfo field is not lenient at this level, while the keys inside it are: a mistyped utc
// leaves that one member empty and the user still decodes.
const dizodi::json::FieldTable<KVXUser>& KVXUser::jsonFields() {
  using X = KVXUser;
  using dizodi::json::field;
  static const auto& table = *new dizodi::json::FieldTable<X>("KVXUser", {
                                                                             field<&X::userId>("userId"),
                                                                             field<&X::name>("name"),
                                                                             field<&X::email>("email"),
                                                                             field<&X::phone>("phone"),
                                                                             field<&X::photoURL>("photoURL"),
                                                                             field<&X::token>("token"),
                                                                             field<&X::extraInfo>("extraInfo"),
                                                                         });
  return table;
}

KVXUser KVXUser::fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }

OrderedJson KVXUser::toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }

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
  // Aggregate initialisation fills the members by position, so the values have to stand in the
  // order in which the struct declares them, code and then expireIn. A member inserted ahead of
  // them in the struct would shift both.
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
