#pragma once
// The group service: the user's rooms and virtual groups and their members in
// the cloud, kept in step with the data cache's group and member lists (and
// through them each home's groups and each group's devices and members), and
// binding device elements to groups on the home's hub.
//
// It keeps no state of its own. Completions are optional and run once, on the
// library queue.
//  - Lists: a fetched list enters the cache before the completion; a failed
//    fetch keeps the cached list and completes with (empty list, the error).
//  - Create, update, delete: the completion runs first, then the cache's
//    notification "kivo.base.updated.group" is posted (only when the cache
//    changed).
//  - Member binding and removal: the hub is asked first (group_services_hub.cpp);
//    only after it confirms does the cloud record the change; then the cache
//    changes, "kivo.base.updated.groupmember" is posted and the completion
//    runs.
//  - A request that cannot be built (an id of "." or "..") completes at once
//    with "Please check your network connection." and sends nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/service_context.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/home/group.h"
#include "dizodi/records/home/group_member.h"

class KVXApiRouter;
class KVXLocation;
namespace dizodi::detail {
class SessionMark;
struct RecordTicket;
}  // namespace dizodi::detail

namespace dizodi {
using GroupCompletion = dizodi::Completion<std::shared_ptr<KVXGroup>>;
using GroupsCompletion = std::function<void(std::vector<std::shared_ptr<KVXGroup>>, std::optional<KVXError>)>;
using GroupMemberCompletion = dizodi::Completion<KVXGroupMember>;
using GroupMembersCompletion = std::function<void(std::vector<KVXGroupMember>, std::optional<KVXError>)>;
using GroupDeleteCompletion = std::function<void(bool, std::optional<KVXError>)>;
}  // namespace dizodi

class KVXiGroupServices {
 public:
  virtual ~KVXiGroupServices() = default;

  virtual void getUserGroups(dizodi::GroupsCompletion completion) = 0;
  virtual void getUserGroupDetailWith(const std::string& groupdId, dizodi::GroupCompletion completion) = 0;
  virtual void createGroup(const std::string& label, const std::string& desc, KVXGroupType type,
                           const std::string& locationId, dizodi::GroupCompletion completion) = 0;
  virtual void updateGroup(const std::string& id, const std::string& label, const std::string& desc,
                           dizodi::GroupCompletion completion) = 0;
  virtual void deletedGroup(const std::string& id, dizodi::GroupDeleteCompletion completion) = 0;
  virtual void getAllUserGroupMember(dizodi::GroupMembersCompletion completion) = 0;
  virtual void updateGroupMemberElement(const std::vector<std::int64_t>& elementIds, const std::string& ofDeviceWith,
                                        const std::string& toGroupdWith, std::shared_ptr<const void> observer,
                                        dizodi::GroupMemberCompletion completion) = 0;
  virtual void getGroupMemberDetailWith(const std::string& groupMemberUuid,
                                        dizodi::GroupMemberCompletion completion) = 0;
  virtual void removeGroupMember(const std::string& deviceWithUUID, const std::string& fromGroupWith,
                                 std::shared_ptr<const void> observer, dizodi::GroupMemberCompletion completion) = 0;
};

class KVXGroupServices : public KVXiGroupServices {
 public:
  // What a hub exchange completes with: accepted, or the error that ended it.
  using BindCompletion = std::function<void(bool, std::optional<KVXError>)>;

  explicit KVXGroupServices(dizodi::ServiceContext context) : context_(std::move(context)) {}

  // Replaces the cached group list with the fetched one.
  void getUserGroups(dizodi::GroupsCompletion completion) override;
  // The group as fetched ("group/get/<id>", "uuid" in the query); the cache is
  // not touched.
  void getUserGroupDetailWith(const std::string& groupdId, dizodi::GroupCompletion completion) override;
  // Sends "label", "desc", "type" (0 or 100), "locationId" and "extraInfo"
  // {"elementId": 1}; the answer replaces the cached group with its uuid or is
  // appended.
  void createGroup(const std::string& label, const std::string& desc, KVXGroupType type, const std::string& locationId,
                   dizodi::GroupCompletion completion) override;
  // The answer replaces the cached group with its uuid (keeping that group's
  // members); an uncached group changes nothing and posts nothing.
  void updateGroup(const std::string& id, const std::string& label, const std::string& desc,
                   dizodi::GroupCompletion completion) override;
  // The group the answer names leaves the cache (true, none). An answer
  // refused with "success": false, or without "uuid", completes with (false,
  // "something wrong. please try again later") and keeps the cache.
  void deletedGroup(const std::string& id, dizodi::GroupDeleteCompletion completion) override;
  // Replaces the cached member list with the fetched one.
  void getAllUserGroupMember(dizodi::GroupMembersCompletion completion) override;
  // The members of one home ("locationId": its uuid, "" without one); the
  // cache is not touched.
  void getAllGroupMemberAt(const KVXLocation& location, dizodi::GroupMembersCompletion completion);
  // The observer of the two operations below is any object of the app's: it
  // is kept alive until the hub exchange ends (it does not key the exchange's
  // listener, so exchanges never end one another).
  //
  // Binds the elements on the device's hub, then records the member in the
  // cloud ("groupmember/update") and in the cache.
  void updateGroupMemberElement(const std::vector<std::int64_t>& elementIds, const std::string& ofDeviceWith,
                                const std::string& toGroupdWith, std::shared_ptr<const void> observer,
                                dizodi::GroupMemberCompletion completion) override;
  // The member as fetched; the cache is not touched.
  void getGroupMemberDetailWith(const std::string& groupMemberUuid, dizodi::GroupMemberCompletion completion) override;
  // Unbinds the device on its hub, then deletes its cached member of the group
  // in the cloud ("groupmember/delete") and in the cache. The member is looked
  // up before anything is published.
  void removeGroupMember(const std::string& deviceWithUUID, const std::string& fromGroupWith,
                         std::shared_ptr<const void> observer, dizodi::GroupMemberCompletion completion) override;

 protected:
  // The hub exchanges (group_services_hub.cpp): publish the bind or unbind
  // frame on the root device's topic and wait 5.0 s for the hub's answer
  // (hub/root_exchange.h). Before anything is published: a root device that
  // is not cached gives (false, "Cannot find root device",
  // bindGroupForDeviceFailed); an element id, eid or group elementID the frame
  // cannot carry gives (false, the frame builder's refusal).
  void bindElements(const std::vector<std::int64_t>& elementIds, const KVXDevice& device, const KVXGroup& group,
                    std::shared_ptr<const void> observer, BindCompletion completion);
  void unbindDevice(const KVXDevice& device, const KVXGroup& group, std::shared_ptr<const void> observer,
                    BindCompletion completion);

  dizodi::ServiceContext context_;
  // Made with the service and gone with it: its release ends every call of it.
  dizodi::detail::ServiceLife life_{context_};

 private:
  // `uuid` is the group updated (unused when `create`): the answer must be it.
  void storeGroup(KVXApiRouter route, bool create, const std::string& uuid, dizodi::GroupCompletion completion);
};

namespace dizodi::home {

// The REST steps after the hub confirmed: "groupmember/update" {"groupId",
// "deviceId", "elms"} puts the answered member into the cache (which posts
// "kivo.base.updated.groupmember") before the completion; "groupmember/delete"
// {"uuid"} removes the member with that uuid from the cache unless the request
// failed, then completes with the answer. Both belong to the call begun in
// `session`: once it has ended nothing is sent and the completion gets
// KVXError::unAuthenticated(). The update's answer keeps the cache's order
// from `ticket`, taken when the call began.
void requestMemberUpdate(const ServiceContext& context, const KVXGroup& group, const KVXDevice& device,
                         const std::vector<std::int64_t>& elementIds, const dizodi::detail::SessionMark& session,
                         const dizodi::detail::RecordTicket& ticket, dizodi::GroupMemberCompletion completion);
void requestMemberDelete(const ServiceContext& context, const std::string& memberUuid,
                         const dizodi::detail::SessionMark& session, dizodi::GroupMemberCompletion completion);

}  // namespace dizodi::home
