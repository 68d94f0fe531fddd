#pragma once
// One membership record: which elements of which device belong to which group.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/json_fwd.h"

struct KVXGroupMember {
  std::optional<std::vector<std::int64_t>> elms;  // element ids of the device in the group
  std::optional<std::string> userID;
  std::optional<std::string> deviceID;
  std::optional<std::string> groupID;
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;
  std::optional<std::string> uuid;

  KVXGroupMember() = default;
  // Every field, with `elms` last.
  KVXGroupMember(std::optional<std::string> userID, std::optional<std::string> deviceID,
                 std::optional<std::string> groupID, std::optional<std::string> createdAt,
                 std::optional<std::string> updatedAt, std::optional<std::string> uuid,
                 std::optional<std::vector<std::int64_t>> elms);

  static KVXGroupMember fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};
