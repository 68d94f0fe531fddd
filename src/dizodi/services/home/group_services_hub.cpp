// Binding device elements to a group and removing a device from a group: the
// home's hub first, then the cloud and the cache.
#include <utility>

#include "dizodi/rest/router.h"
#include "dizodi/messages/join_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/root_exchange.h"
#include "dizodi/services/home/group_services.h"

namespace {

using Section = KVXIotMessageSectionCmd;
using DeviceExtra = KVXIotMessageDeviceSectionCmdExtra;

// Ends an operation without a member. A caller that passed no completion is simply not told.
void fail(const dizodi::GroupMemberCompletion& completion, KVXError error) {
  if (completion) completion(std::nullopt, std::move(error));
}

// What the app's completion gets when the hub did not confirm; nothing when it did.
std::optional<KVXError> hubOutcome(bool accepted, std::optional<KVXError> error) {
  // An error outweighs the flag: accepted together with an error still counts as a failure. A
  // refusal that brings no error gets the general one below, so each failure has an error to show.
  if (error) return error;
  if (!accepted) return KVXError::custom("something wrong. please try again later", KVXErrorCode::unknow);
  return std::nullopt;
}

// The exchange with `device`'s root hub of the command `build` makes (or its
// refusal).
template <class Build>
void askHub(const dizodi::ServiceContext& context, const KVXDevice& device, Build build, DeviceExtra command,
            std::shared_ptr<const void> observer, const KVXGroupServices::BindCompletion& completion) {
  // The three ways out, no root device, a refused message and the end of the hub exchange, all go
  // through this function, so the caller gets the same pair of flag and error each time. It holds
  // its own copy of the completion because the exchange outlives this call.
  auto done = [completion](dizodi::detail::Result<void> result) {
    if (completion) completion(result.ok(), dizodi::detail::errorOf(std::move(result)));
  };
  auto root = dizodi::hub::rootDevice(context.cache, device);
  // Checked before the message is built, so with both a missing root and values the frame cannot
  // carry, the missing root is what gets reported.
  if (!root) return done(KVXError::custom("Cannot find root device", KVXErrorCode::bindGroupForDeviceFailed));
  // The builders passed in hold their arguments by reference. That works because they are called
  // here, while the caller's arguments still exist; a builder must not be kept for the exchange.
  auto message = build();
  if (!message.ok()) return done(std::move(message).error());
  dizodi::hub::askRootHub(context, *root, message.value(), Section::Device, command, std::move(observer),
                          std::move(done));
}

}  // namespace

// Runs in a chain: cache lookups, hub, cloud, cache. Each step starts only if the one before it
// succeeded, and a failed lookup completes before anything is published.
void KVXGroupServices::updateGroupMemberElement(const std::vector<std::int64_t>& elementIds,
                                                const std::string& ofDeviceWith, const std::string& toGroupdWith,
                                                std::shared_ptr<const void> observer,
                                                dizodi::GroupMemberCompletion completion) {
  const auto serviceCall = life_.call();
  auto device = context_.cache.deviceWithUuid(ofDeviceWith);
  if (!device) return fail(completion, KVXError::custom("Device not found", KVXErrorCode::unknow));
  auto group = context_.cache.groupWithUuid(toGroupdWith);
  if (!group) return fail(completion, KVXError::custom("Group not found", KVXErrorCode::unknow));
  // The cloud step belongs to the session and the cache's order of now.
  const auto session = context_.router.sessionMark();
  // Taken before the hub is asked and not when the cloud request is made: a member deleted while
  // the hub has yet to answer is then not put back by the late answer.
  const auto ticket = context_.cache.recordRequestSent(dizodi::detail::ListKind::groupMembers);
  // The callback owns what the cloud step needs: copies of the context, the element ids and the
  // device, and a share in the group. It does not capture the service itself.
  bindElements(elementIds, *device, *group, std::move(observer),
               [context = context_, session, ticket, elementIds, device = *device, group,
                completion = std::move(completion)](bool accepted, std::optional<KVXError> error) {
                 // Without the hub's confirmation the chain stops here, and the cloud is not
                 // asked.
                 if (auto e = hubOutcome(accepted, std::move(error))) return fail(completion, std::move(*e));
                 dizodi::home::requestMemberUpdate(context, *group, device, elementIds, session, ticket, completion);
               });
}

void KVXGroupServices::removeGroupMember(const std::string& deviceWithUUID, const std::string& fromGroupWith,
                                         std::shared_ptr<const void> observer,
                                         dizodi::GroupMemberCompletion completion) {
  const auto serviceCall = life_.call();
  auto device = context_.cache.deviceWithUuid(deviceWithUUID);
  if (!device) return fail(completion, KVXError::custom("Device not found", KVXErrorCode::unknow));
  auto group = context_.cache.groupWithUuid(fromGroupWith);
  if (!group) return fail(completion, KVXError::custom("Group not found", KVXErrorCode::unknow));
  // The cloud's record of the membership is found first: without it the hub
  // is not changed either.
  std::optional<std::string> memberUuid;
  // Both ids have to match, since either one alone could pick the membership of another group or
  // another device. The first match ends the search.
  for (const auto& m : context_.cache.allGroupMembers()) {
    if (m.deviceID == device->uuid && m.groupID == group->uuid) {
      memberUuid = m.uuid;
      break;
    }
  }
  if (!memberUuid)
    return fail(completion, KVXError::custom("something wrong. please try again later", KVXErrorCode::unknow));
  // The session mark is taken while the callback is made, so before the hub is asked. The uuid
  // found above is kept with it, and the cloud step deletes that member even if the cached list
  // changes meanwhile. No ticket is needed, as no record will be stored.
  unbindDevice(*device, *group, std::move(observer),
               [context = context_, session = context_.router.sessionMark(), memberUuid = *memberUuid,
                completion = std::move(completion)](bool accepted, std::optional<KVXError> error) {
                 if (auto e = hubOutcome(accepted, std::move(error))) return fail(completion, std::move(*e));
                 dizodi::home::requestMemberDelete(context, memberUuid, session, completion);
               });
}

void KVXGroupServices::bindElements(const std::vector<std::int64_t>& elementIds, const KVXDevice& device,
                                    const KVXGroup& group, std::shared_ptr<const void> observer,
                                    BindCompletion completion) {
  // The message is passed as a function so that askHub can build it after it has found the root
  // device.
  askHub(
      context_, device, [&] { return KVXBindDeviceElemenetToGorupMessage::make(elementIds, device, group); },
      DeviceExtra::DEVICE_BIND_GRP_ELMS, std::move(observer), completion);
}

void KVXGroupServices::unbindDevice(const KVXDevice& device, const KVXGroup& group,
                                    std::shared_ptr<const void> observer, BindCompletion completion) {
  // The message takes no element ids: the request is about the device as a whole, unlike the bind.
  askHub(
      context_, device, [&] { return KVXUnBoundDeviceFromGroupMemberMessage::make(device, group); },
      DeviceExtra::DEVICE_UNBOUND_GRP, std::move(observer), completion);
}
