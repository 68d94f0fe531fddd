/*
 * Builds a membership record from JSON and writes it back under the same seven keys, so a key
 * renamed in one direction has to be renamed in the other. Reading starts from a
 * default-constructed record, whose fields are all empty, and fills it key by key.
 */
#include "dizodi/records/home/group_member.h"

#include <utility>

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

// The initialisers follow the order in which the header declares the fields, which is the order
// C++ runs them in, so `elms` comes first here although it is the last parameter. Inside the
// parentheses each name means the parameter, not the field.
KVXGroupMember::KVXGroupMember(std::optional<std::string> userID, std::optional<std::string> deviceID,
                               std::optional<std::string> groupID, std::optional<std::string> createdAt,
                               std::optional<std::string> updatedAt, std::optional<std::string> uuid,
                               std::optional<std::vector<std::int64_t>> elms)
    : elms(std::move(elms)),
      userID(std::move(userID)),
      deviceID(std::move(deviceID)),
      groupID(std::move(groupID)),
      createdAt(std::move(createdAt)),
      updatedAt(std::move(updatedAt)),
      uuid(std::move(uuid)) {}

KVXGroupMember KVXGroupMember::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXGroupMember m;
  m.elms = readIfPresent<std::vector<std::int64_t>>(j, "elms");
  m.userID = readIfPresent<std::string>(j, "userId");
  m.deviceID = readIfPresent<std::string>(j, "deviceId");
  m.groupID = readIfPresent<std::string>(j, "groupId");
  m.createdAt = readIfPresent<std::string>(j, "createdAt");
  m.updatedAt = readIfPresent<std::string>(j, "updatedAt");
  m.uuid = readIfPresent<std::string>(j, "uuid");
  return m;
}

OrderedJson KVXGroupMember::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "elms", elms);
  writeIfPresent(o, "userId", userID);
  writeIfPresent(o, "deviceId", deviceID);
  writeIfPresent(o, "groupId", groupID);
  writeIfPresent(o, "createdAt", createdAt);
  writeIfPresent(o, "updatedAt", updatedAt);
  writeIfPresent(o, "uuid", uuid);
  return o;
}
