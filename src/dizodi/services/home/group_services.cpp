/*
 * Sends the requests for groups and group members to the cloud and carries the answers into the
 * data cache. A list fetch or a write of one record takes a ticket from the cache before the
 * request goes out and hands it back with the answer, so the cache can tell whether that answer
 * may still be stored. Detail lookups and the member list of one home go to the completion alone.
 * The two functions at the end are the cloud steps that follow a hub exchange; they use only the
 * context they are given, so they need no service object.
 */
#include "dizodi/services/home/group_services.h"

#include "dizodi/platform/log.h"
#include "dizodi/rest/object_delete_response.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/cache/list_kind.h"

using dizodi::detail::ListKind;

namespace {

using Groups = std::vector<std::shared_ptr<KVXGroup>>;
using Members = std::vector<KVXGroupMember>;

// Stands in where the router reported no error but the answer still cannot count as a success.
KVXError somethingWrong() { return KVXError::custom("something wrong. please try again later", KVXErrorCode::unknow); }

}  // namespace

// The fetched list is offered to the cache first and moved into the completion last; the other way
// round the cache would read an emptied list.
void KVXGroupServices::getUserGroups(dizodi::GroupsCompletion completion) {
  // Named so that it lasts until the method returns and so spans the request made below; a
  // temporary would be gone at the end of this line.
  const auto serviceCall = life_.call();
  // Taken before the request is made: it marks the moment of asking, so of two overlapping fetches
  // the later asked one counts as newer, whichever answer arrives first.
  auto ticket = context_.cache.listRequestSent(ListKind::groups);
  context_.router.request<Groups>(KVXApiRouter::getGroups(),
                                  [&cache = context_.cache, ticket, completion = std::move(completion)](
                                      std::optional<Groups> list, std::optional<KVXError> error) {
                                    // The answer's groups are new objects: they show the cached members
                                    // of their groups, as a group replaced by a change event does.
                                    cache.storeIfNewest(ticket, list, [&](const Groups& all) {
                                      // Has to come before the member step, which fills the groups
                                      // the cache holds at that moment; the other way round it
                                      // would fill the groups about to be replaced.
                                      cache.setGroupList(all);
                                      cache.updateGroupMembersInGroups();
                                    });
                                    // The caller gets an empty list with a failure.
                                    if (completion) completion(list ? std::move(*list) : Groups{}, std::move(error));
                                  });
}

// The answer must be the group asked for; one with another uuid ends as an error. The completion
// goes straight to the router, with no cache step in between.
void KVXGroupServices::getUserGroupDetailWith(const std::string& groupdId, dizodi::GroupCompletion completion) {
  const auto serviceCall = life_.call();
  context_.router.requestRecord<std::shared_ptr<KVXGroup>>(KVXApiRouter::getGroupDetail({{"uuid", groupdId}}),
                                                           dizodi::detail::ExpectedRecord::named(groupdId),
                                                           std::move(completion));
}

// The uuid is not known until the cloud answers, so storeGroup gets an empty one, which it does
// not read when it creates.
void KVXGroupServices::createGroup(const std::string& label, const std::string& desc, KVXGroupType type,
                                   const std::string& locationId, dizodi::GroupCompletion completion) {
  const auto serviceCall = life_.call();
  // The type travels as its raw number, and extraInfo is a nested object whose elementId is 1
  // whatever the type.
  dizodi::Params params{{"label", label},
                        {"desc", desc},
                        {"type", dizodi::rawValue(type)},
                        {"locationId", locationId},
                        {"extraInfo", {{"elementId", 1}}}};
  storeGroup(KVXApiRouter::createGroup(std::move(params)), true, std::string(), std::move(completion));
}

// Sends only the label and the description besides the uuid. The id serves twice: it names the
// group in the request and is the uuid the answer has to carry.
void KVXGroupServices::updateGroup(const std::string& id, const std::string& label, const std::string& desc,
                                   dizodi::GroupCompletion completion) {
  const auto serviceCall = life_.call();
  storeGroup(KVXApiRouter::updateGroup({{"uuid", id}, {"label", label}, {"desc", desc}}), false, id,
             std::move(completion));
}

// The common path of createGroup and updateGroup. The create flag decides two things that must
// agree: which answer is accepted, and whether the cache adds the group or only replaces one it
// has.
void KVXGroupServices::storeGroup(KVXApiRouter route, bool create, const std::string& uuid,
                                  dizodi::GroupCompletion completion) {
  // An answer that is not the group written (or names none) is a decode
  // failure: the cache stays; so does an answer that comes after the
  // group's deletion.
  const auto ticket = context_.cache.recordRequestSent(ListKind::groups);
  context_.router.requestRecord<std::shared_ptr<KVXGroup>>(
      std::move(route),
      create ? dizodi::detail::ExpectedRecord::created() : dizodi::detail::ExpectedRecord::named(uuid),
      [&cache = context_.cache, create, ticket, completion = std::move(completion)](
          std::optional<std::shared_ptr<KVXGroup>> answer, std::optional<KVXError> error) {
        // The optional may be empty and the pointer inside it may be null. Both end here, so the
        // code below can dereference the group.
        if (!answer || !*answer) {
          if (completion) completion(std::nullopt, std::move(error));
          return;
        }
        auto group = *answer;
        // Passed on twice: to the cache step as its completion, and to storeRecordIfKept for an
        // answer that is not stored. The caller thus learns of the cloud's success in either case.
        const KVXDataManager::Completion done = [completion, group, error] {
          if (completion) completion(group, error);
        };
        // The uuid of the answer is what the cache checks against deletions since the ticket. The
        // inner function holds locals of this callback by reference, so it may run only during
        // this call.
        cache.storeRecordIfKept(
            ticket, group->uuid, [&] { create ? cache.addGroup(group, done) : cache.replaceGroup(group, done); }, done);
      });
}

void KVXGroupServices::deletedGroup(const std::string& id, dizodi::GroupDeleteCompletion completion) {
  const auto serviceCall = life_.call();
  context_.router.request<KVXObjectDeleteResponse>(
      KVXApiRouter::deleteGroup({{"uuid", id}}),
      [&cache = context_.cache, completion = std::move(completion)](std::optional<KVXObjectDeleteResponse> answer,
                                                                    std::optional<KVXError> error) {
        // Tested from left to right: the answer is read only once it is known to exist, and its
        // uuid must be present because it is dereferenced below. A router error is passed on as it
        // is.
        if (error || !answer || !answer->uuid || answer->success == false) {
          // A refusal, or an answer that names no group, keeps the cache.
          if (completion) completion(false, error ? std::move(error) : somethingWrong());
          return;
        }
        // The cloud reports which group went; that is the one removed.
        cache.removeGroup(*answer->uuid, [completion] {
          // Runs as the completion of the removal, so success is reported by way of the cache and
          // not directly on the cloud's answer.
          if (completion) completion(true, std::nullopt);
        });
      });
}

// Works as getUserGroups does, but under the list kind of the members, so its ticket is one for
// the member list.
void KVXGroupServices::getAllUserGroupMember(dizodi::GroupMembersCompletion completion) {
  const auto serviceCall = life_.call();
  auto ticket = context_.cache.listRequestSent(ListKind::groupMembers);
  context_.router.request<Members>(KVXApiRouter::getAllGroupMember(),
                                   [&cache = context_.cache, ticket, completion = std::move(completion)](
                                       std::optional<Members> list, std::optional<KVXError> error) {
                                     cache.storeIfNewest(ticket, list, [&](const Members& all) {
                                       cache.setAllGroupMembers(all);
                                       // The group objects carry their members themselves, so a
                                       // new member list has to be spread over them; without this
                                       // step they would go on showing the earlier members.
                                       cache.updateGroupMembersInGroups();
                                     });
                                     // The caller gets an empty list with a failure.
                                     if (completion) completion(list ? std::move(*list) : Members{}, std::move(error));
                                   });
}

// Takes no ticket and stores nothing: this is the list of one home, and storing it as the full
// list would drop the members of the other homes.
void KVXGroupServices::getAllGroupMemberAt(const KVXLocation& location, dizodi::GroupMembersCompletion completion) {
  context_.router.request<Members>(
      KVXApiRouter::getAllGroupMember({{"locationId", location.uuid.value_or(std::string())}}),
      [completion = std::move(completion)](std::optional<Members> list, std::optional<KVXError> error) {
        if (completion) completion(list ? std::move(*list) : Members{}, std::move(error));
      });
}

void KVXGroupServices::getGroupMemberDetailWith(const std::string& groupMemberUuid,
                                                dizodi::GroupMemberCompletion completion) {
  const auto serviceCall = life_.call();
  context_.router.requestRecord<KVXGroupMember>(
      KVXApiRouter::getGroupMemberDetail({{"groupMemberUuid", groupMemberUuid}}),
      dizodi::detail::ExpectedRecord::named(groupMemberUuid), std::move(completion));
}
namespace dizodi::home {

// Called once the hub has confirmed. The ticket is from before the hub exchange, so the cache
// check also covers the time spent waiting for the hub.
void requestMemberUpdate(const ServiceContext& context, const KVXGroup& group, const KVXDevice& device,
                         const std::vector<std::int64_t>& elementIds, const dizodi::detail::SessionMark& session,
                         const dizodi::detail::RecordTicket& ticket, dizodi::GroupMemberCompletion completion) {
  dizodi::Params params{{"groupId", group.uuid.value_or(std::string())},
                        {"deviceId", device.uuid.value_or(std::string())},
                        {"elms", elementIds}};
  // The cloud names the member it recorded (a new one or the one it had):
  // an answer naming none is a decode failure and caches nothing.
  context.router.requestRecord<KVXGroupMember>(
      KVXApiRouter::updateGroupMember(std::move(params)), dizodi::detail::ExpectedRecord::created(),
      [&cache = context.cache, ticket, deviceUuid = device.uuid, groupUuid = group.uuid,
       completion = std::move(completion)](std::optional<KVXGroupMember> member, std::optional<KVXError> error) {
        // Nothing is undone on the hub here: the mismatch is logged, and the error still reaches
        // the completion below.
        if (error) {
          // The hub already binds the elements; the cloud does not know.
          dizodi::logLine("DIZodi: group service: the hub bound device " + deviceUuid.value_or("") + " to group " +
                          groupUuid.value_or("") + " but the cloud did not record the member");
        }
        // The cache and its notification come before the completion.
        if (member) cache.storeRecordIfKept(ticket, member->uuid, [&] { cache.addGroupMember(*member); });
        // The member is moved out only now, because the cache step above reads it by reference.
        if (completion) completion(std::move(member), std::move(error));
      },
      session);
}

void requestMemberDelete(const ServiceContext& context, const std::string& memberUuid,
                         const dizodi::detail::SessionMark& session, dizodi::GroupMemberCompletion completion) {
  context.router.request<KVXGroupMember>(
      KVXApiRouter::deleteGroupMember({{"uuid", memberUuid}}),
      [&cache = context.cache, memberUuid, completion = std::move(completion)](std::optional<KVXGroupMember> member,
                                                                               std::optional<KVXError> error) {
        // The absence of an error is the only condition. The member removed is the one the request
        // named, so an answer that carries another uuid does not change which one goes.
        if (!error) cache.removeGroupMember(memberUuid);
        if (completion) completion(std::move(member), std::move(error));
      },
      session);
}

}  // namespace dizodi::home
