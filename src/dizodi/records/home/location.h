#pragma once
// A home as the cloud delivers it, shared by reference: the data cache's
// location list and its selected location hold the same object. Its cloud
// fields never change (a changed home arrives as a new object); its in-memory
// lists are filled by the data cache.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/json_fwd.h"
#include "dizodi/core/snapshot.h"
#include "dizodi/core/view_list.h"
#include "dizodi/rest/request_call.h"

class KVXRouter;
#include "dizodi/records/automation/automation.h"
#include "dizodi/records/automation/scenario.h"
#include "dizodi/records/automation/schedule.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/home/group.h"
#include "dizodi/records/home/group_member.h"
#include "dizodi/records/smart/smart.h"

// The home's Bluetooth Mesh keys, passed on as the cloud gives them.
struct KVXbleMeshInfo {
  std::optional<std::string> uuid;
  std::optional<std::vector<std::string>> networkKeys;
  std::optional<std::vector<std::string>> appKeys;

  static KVXbleMeshInfo fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

// One fixed key of the cloud; every other key inside "groupElementIds" is ignored.
struct KVXGroupElementIDS {
  std::optional<std::int64_t> the61174692Cd3Cbe815D9A819A;  // "61174692cd3cbe815d9a819a"

  static KVXGroupElementIDS fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

struct KVXLocationExtraInfo {
  std::optional<KVXbleMeshInfo> bleMesh;
  std::optional<KVXGroupElementIDS> groupElementIds;

  static KVXLocationExtraInfo fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

// Equal and hashed by `uuid` alone. The seven lists are never coded; the data
// cache writes them on the library queue (edit...() changes one in place), and
// any thread may read them: each getter returns an immutable snapshot of the
// whole list, taken under the list's own lock.
class KVXLocation {
 public:
  KVXLocation(std::optional<std::string> label, std::optional<std::string> desc, std::optional<std::string> userID,
              std::optional<KVXLocationExtraInfo> extraInfo, std::optional<std::string> createdAt,
              std::optional<std::string> updatedAt, std::optional<std::string> uuid);
  KVXLocation(const KVXLocation&) = delete;
  KVXLocation& operator=(const KVXLocation&) = delete;

  const std::optional<std::string> label;
  const std::optional<std::string> desc;
  const std::optional<std::string> userID;
  const std::optional<KVXLocationExtraInfo> extraInfo;
  const std::optional<std::string> createdAt;
  const std::optional<std::string> updatedAt;
  const std::optional<std::string> uuid;

  dizodi::Snapshot<std::shared_ptr<KVXGroup>> groups() const { return groups_.snapshot(); }
  void setGroups(std::vector<std::shared_ptr<KVXGroup>> v) { groups_.set(std::move(v)); }
  template <class F>
  void editGroups(F&& change) {
    groups_.edit(std::forward<F>(change));
  }

  dizodi::Snapshot<KVXDevice> allDevicesInLocation() const { return devices_.snapshot(); }
  void setAllDevicesInLocation(std::vector<KVXDevice> v) { devices_.set(std::move(v)); }
  template <class F>
  void editAllDevicesInLocation(F&& change) {
    devices_.edit(std::forward<F>(change));
  }

  dizodi::Snapshot<KVXAutomation> allAutomationsInLocation() const { return automations_.snapshot(); }
  void setAllAutomationsInLocation(std::vector<KVXAutomation> v) { automations_.set(std::move(v)); }
  template <class F>
  void editAllAutomationsInLocation(F&& change) {
    automations_.edit(std::forward<F>(change));
  }

  dizodi::Snapshot<KVXScenario> allScenarioInLocation() const { return scenarios_.snapshot(); }
  void setAllScenarioInLocation(std::vector<KVXScenario> v) { scenarios_.set(std::move(v)); }
  template <class F>
  void editAllScenarioInLocation(F&& change) {
    scenarios_.edit(std::forward<F>(change));
  }

  dizodi::Snapshot<KVXSchedule> allScheduleInLocation() const { return schedules_.snapshot(); }
  void setAllScheduleInLocation(std::vector<KVXSchedule> v) { schedules_.set(std::move(v)); }
  template <class F>
  void editAllScheduleInLocation(F&& change) {
    schedules_.edit(std::forward<F>(change));
  }

  dizodi::Snapshot<KVXGroupMember> allGroupMemberInLocation() const { return groupMembers_.snapshot(); }
  void setAllGroupMemberInLocation(std::vector<KVXGroupMember> v) { groupMembers_.set(std::move(v)); }
  template <class F>
  void editAllGroupMemberInLocation(F&& change) {
    groupMembers_.edit(std::forward<F>(change));
  }

  dizodi::Snapshot<KVXSmart> allSmartInLocation() const { return smarts_.snapshot(); }
  void setAllSmartInLocation(std::vector<KVXSmart> v) { smarts_.set(std::move(v)); }
  template <class F>
  void editAllSmartInLocation(F&& change) {
    smarts_.edit(std::forward<F>(change));
  }

  // The unicast address the home's next new mesh node should get: the larger
  // of the cached devices' proposal + 1 (the highest address or element id of
  // the home's Wi-Fi+BLE mesh devices, 2 at least) and the cloud's number
  // ("location/getmeshaddr" {"uuidLoc": uuid or ""}).
  // A failed request still gives the proposal + 1, with the error. When the
  // proposal is the largest 64-bit address: (none, "No free mesh address",
  // meshInvalidUnicastAddress). `call`, when given, tells whether the call
  // asking has ended another way (then the request is not sent again after a
  // token refresh) and the session it began in: once that has ended nothing
  // is sent and the completion gets KVXError::unAuthenticated() alone
  // (dizodi::detail::RequestCall).
  void getNextMeshAddress(KVXRouter& router, dizodi::Completion<std::int64_t> completion,
                          dizodi::detail::RequestCall call = {}) const;

  // A new location with all seven lists empty (keys named like the lists are
  // ignored).
  static std::shared_ptr<KVXLocation> fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;

  friend bool operator==(const KVXLocation& a, const KVXLocation& b) { return a.uuid == b.uuid; }

 private:
  dizodi::detail::GuardedView<std::shared_ptr<KVXGroup>> groups_;
  dizodi::detail::GuardedView<KVXDevice> devices_;
  dizodi::detail::GuardedView<KVXAutomation> automations_;
  dizodi::detail::GuardedView<KVXScenario> scenarios_;
  dizodi::detail::GuardedView<KVXSchedule> schedules_;
  dizodi::detail::GuardedView<KVXGroupMember> groupMembers_;
  dizodi::detail::GuardedView<KVXSmart> smarts_;
};

template <>
struct std::hash<KVXLocation> {
  std::size_t operator()(const KVXLocation& l) const noexcept;
};
