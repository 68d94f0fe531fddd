#pragma once
// A room or virtual group of a home, shared by reference: the same object sits
// in the data cache's group list and in its location's `groups`, and other
// records may point to it. Its cloud fields never change; a changed group
// arrives as a new object.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/enum_table.h"
#include "dizodi/core/guarded_value.h"
#include "dizodi/core/json_fwd.h"
#include "dizodi/core/snapshot.h"
#include "dizodi/core/view_list.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/home/group_member.h"

enum class KVXGroupType : std::int64_t { Room = 0, VirtualGroup = 100 };

template <>
struct dizodi::EnumTraits<KVXGroupType> {
  using Raw = std::int64_t;
  using C = EnumCase<KVXGroupType, Raw>;
  static constexpr std::array cases{
      C{KVXGroupType::Room, 0, "Room"},
      C{KVXGroupType::VirtualGroup, 100, "VirtualGroup"},
  };
};

// Equal and hashed by `uuid` alone. The in-memory lists (`devices`,
// `groupMembers`) are filled by the data cache on the library queue and may be
// read from any thread: their getters return an immutable snapshot taken under
// the list's own lock.
class KVXGroup {
 public:
  KVXGroup(std::optional<std::string> desc, std::optional<std::int64_t> type, std::optional<std::string> label,
           std::optional<std::string> locationID, std::optional<std::string> userID,
           std::optional<std::int64_t> elementID, std::optional<std::string> createdAt,
           std::optional<std::string> updatedAt, std::optional<std::string> uuid, std::vector<KVXDevice> devices);
  KVXGroup(const KVXGroup&) = delete;
  KVXGroup& operator=(const KVXGroup&) = delete;

  const std::optional<std::string> desc;
  const std::optional<std::int64_t> type;  // 0 room, 100 virtual group; other codes are kept
  const std::optional<std::string> label;
  const std::optional<std::string> locationID;
  const std::optional<std::string> userID;
  const std::optional<std::int64_t> elementID;  // the address the group is controlled by
  const std::optional<std::string> createdAt;
  const std::optional<std::string> updatedAt;
  const std::optional<std::string> uuid;

  // Nothing when `type` is absent or neither 0 nor 100.
  std::optional<KVXGroupType> groupType() const;

  dizodi::Snapshot<KVXDevice> devices() const { return devices_.snapshot(); }
  void setDevices(std::vector<KVXDevice> devices) { devices_.set(std::move(devices)); }
  template <class F>
  void editDevices(F&& change) {
    devices_.edit(std::forward<F>(change));
  }

  // Absent until the cache fills it.
  std::optional<dizodi::Snapshot<KVXGroupMember>> groupMembers() const {
    return groupMembers_.read(
        [](const std::optional<MemberList>& l) { return l ? std::optional(l->snapshot()) : std::nullopt; });
  }
  void setGroupMembers(std::optional<std::vector<KVXGroupMember>> members);
  // `change` gets the optional list (absent until filled).
  template <class F>
  void editGroupMembers(F&& change) {
    groupMembers_.edit(std::forward<F>(change));
  }

  // A new group with an empty `devices` and no `groupMembers`.
  static std::shared_ptr<KVXGroup> fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;

  friend bool operator==(const KVXGroup& a, const KVXGroup& b) { return a.uuid == b.uuid; }

 private:
  using MemberList = dizodi::detail::ViewList<KVXGroupMember>;
  dizodi::detail::GuardedView<KVXDevice> devices_;
  dizodi::detail::GuardedValue<std::optional<MemberList>> groupMembers_;
};

template <>
struct std::hash<KVXGroup> {
  std::size_t operator()(const KVXGroup& g) const noexcept;
};
