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
#include "dizodi/home/group.h"
#include "dizodi/home/group_member.h"
#include "dizodi/model/device.h"

class KVXApiRouter;
class KVXLocation;

using KVXGroupCompletion = KVXCompletion<std::shared_ptr<KVXGroup>>;
using KVXGroupsCompletion = std::function<void(std::vector<std::shared_ptr<KVXGroup>>, std::optional<KVXError>)>;
using KVXGroupMemberCompletion = KVXCompletion<KVXGroupMember>;
using KVXGroupMembersCompletion = std::function<void(std::vector<KVXGroupMember>, std::optional<KVXError>)>;
using KVXGroupDeleteCompletion = std::function<void(bool, std::optional<KVXError>)>;

class KVXiGroupServices {
 public:
  virtual ~KVXiGroupServices() = default;

  virtual void getUserGroups(KVXGroupsCompletion completion) = 0;
  virtual void getUserGroupDetailWith(const std::string& groupdId, KVXGroupCompletion completion) = 0;
  virtual void createGroup(const std::string& label, const std::string& desc, KVXGroupType type,
                           const std::string& locationId, KVXGroupCompletion completion) = 0;
  virtual void updateGroup(const std::string& id, const std::string& label, const std::string& desc,
                           KVXGroupCompletion completion) = 0;
  virtual void deletedGroup(const std::string& id, KVXGroupDeleteCompletion completion) = 0;
  virtual void getAllUserGroupMember(KVXGroupMembersCompletion completion) = 0;
  virtual void getGroupMemberDetailWith(const std::string& groupMemberUuid, KVXGroupMemberCompletion completion) = 0;
};

class KVXGroupServices : public KVXiGroupServices {
 public:
  explicit KVXGroupServices(dizodi::ServiceContext context) : context_(std::move(context)) {}

  // Replaces the cached group list with the fetched one.
  void getUserGroups(KVXGroupsCompletion completion) override;
  // The group as fetched ("group/get/<id>", "uuid" in the query); the cache is
  // not touched.
  void getUserGroupDetailWith(const std::string& groupdId, KVXGroupCompletion completion) override;
  // Sends "label", "desc", "type" (0 or 100), "locationId" and "extraInfo"
  // {"elementId": 1}; the answer replaces the cached group with its uuid or is
  // appended.
  void createGroup(const std::string& label, const std::string& desc, KVXGroupType type,
                   const std::string& locationId, KVXGroupCompletion completion) override;
  // The answer replaces the cached group with its uuid (keeping that group's
  // members); an uncached group changes nothing and posts nothing.
  void updateGroup(const std::string& id, const std::string& label, const std::string& desc,
                   KVXGroupCompletion completion) override;
  // The group the answer names leaves the cache (true, none). An answer
  // refused with "success": false, or without "uuid", completes with (false,
  // "something wrong. please try again later") and keeps the cache.
  void deletedGroup(const std::string& id, KVXGroupDeleteCompletion completion) override;
  // Replaces the cached member list with the fetched one.
  void getAllUserGroupMember(KVXGroupMembersCompletion completion) override;
  // The members of one home ("locationId": its uuid, "" without one); the
  // cache is not touched.
  void getAllGroupMemberAt(const KVXLocation& location, KVXGroupMembersCompletion completion);
  // The member as fetched; the cache is not touched.
  void getGroupMemberDetailWith(const std::string& groupMemberUuid, KVXGroupMemberCompletion completion) override;

 protected:
  dizodi::ServiceContext context_;

 private:
  void storeGroup(KVXApiRouter route, bool create, KVXGroupCompletion completion);
};
