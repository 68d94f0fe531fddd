// Moving a device to a room or virtual group: lights and switches are moved on
// their hub first, then every device in the cloud and the cache.
#include <utility>

#include "dizodi/platform/log.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/home/group.h"
#include "dizodi/messages/device_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/root_exchange.h"
#include "dizodi/services/device/device_requests.h"
#include "dizodi/services/device/device_services.h"

namespace {

// The record the cloud and the cache get: the cached one in the new group,
// reached through its own root, without the cloud's times and learned codes.
KVXDevice movedRecord(const KVXDevice& cached, const std::string& groupId) {
  KVXDevice moved = cached;
  moved.groupID = groupId;
  moved.rootUuid = cached.rootUUID();
  moved.createdAt.reset();
  moved.updatedAt.reset();
  moved.learnedIrRemoteCommands.reset();
  moved.cid = 0;
  return moved;
}

// Lights and switches (by the catalogue's category) keep their group on the hub too.
bool movesOnTheHub(const KVXDevice& device) {
  const auto type = device.productType();
  if (!type) return false;
  const auto category = productCategoryType(*type);
  return category == KVXProductCategoryType::LIGHT || category == KVXProductCategoryType::SWITCH;
}

}  // namespace

void KVXDeviceServices::setGroupForDeviceWith(const std::string& deviceId, const std::string& groupId,
                                              dizodi::Completion<KVXDevice> completion) {
  const auto serviceCall = life_.call();
  auto fail = [&](KVXError error) {
    if (completion) completion(std::nullopt, std::move(error));
  };
  // The group is looked up first: an uncached group is reported even when the
  // device is not cached either.
  auto group = context_.cache.groupWithUuid(groupId);
  if (!group) return fail(KVXError::custom("Group Id not match", KVXErrorCode::unknow));
  auto cached = context_.cache.deviceWithUuid(deviceId);
  if (!cached)
    return fail(KVXError::custom("The device with the ID you just provided could not be found.", KVXErrorCode::unknow));

  const bool onHub = movesOnTheHub(*cached);
  const dizodi::device::DeviceEdit move = [groupId](KVXDevice& d) { d = movedRecord(d, groupId); };
  // The cloud step belongs to the session and the cache's order of now.
  const auto session = context_.router.sessionMark();
  const auto ticket = context_.cache.recordRequestSent(dizodi::detail::ListKind::devices);
  auto update = [context = context_, session, ticket, cached = *cached, move, onHub, resync = resync(), completion]() {
    // Built when it is sent: what other answers stored during the hub's
    // exchange is not sent back.
    auto moved = dizodi::device::editedDevice(context.cache, cached, move);
    dizodi::device::requestUpdateDevice(
        context.router, moved,
        [&cache = context.cache, ticket, moved, move, onHub, resync, completion](std::optional<KVXDevice> answer,
                                                                                 std::optional<KVXError> error) {
          if (!answer || error) {
            if (onHub) {
              // The hub has the new group; the cloud and the cache keep the old one.
              dizodi::logLine("DIZodi: device service: the hub moved device " + moved.uuid.value_or("") + " to group " +
                              moved.groupID.value_or("") + " but the cloud update failed");
            }
            if (completion) completion(std::move(answer), std::move(error));
            return;
          }
          // The cache takes the moved record before the completion runs.
          dizodi::device::storeUpdatedDevice(cache, ticket, moved, *answer, move, [&] {
            if (completion) completion(std::move(answer), std::nullopt);
          });
          resync(moved);
        },
        session);
  };
  if (!onHub) return update();
  bindDeviceToGroup(
      *cached, *group,
      [update = std::move(update), completion = std::move(completion)](bool accepted, std::optional<KVXError> error) {
        if (!error && !accepted)
          error = KVXError::custom("something wrong. please try again later", KVXErrorCode::unknow);
        if (error) {
          if (completion) completion(std::nullopt, std::move(error));
          return;
        }
        update();
      });
}

void KVXDeviceServices::bindDeviceToGroup(const KVXDevice& device, const KVXGroup& group,
                                          std::function<void(bool, std::optional<KVXError>)> completion) {
  auto done = [completion = std::move(completion)](dizodi::detail::Result<void> result) {
    if (completion) completion(result.ok(), dizodi::detail::errorOf(std::move(result)));
  };
  auto root = dizodi::hub::rootDevice(context_.cache, device);
  if (!root) return done(KVXError::custom("Cannot find root device", KVXErrorCode::bindGroupForDeviceFailed));
  auto message = KVXBindDeviceGroupMessage::make(device, group, context_.cache);
  if (!message.ok()) return done(std::move(message).error());
  dizodi::hub::askRootHub(context_, *root, message.value(), KVXIotMessageSectionCmd::Device,
                          KVXIotMessageDeviceSectionCmdExtra::DEVICE_BIND_GRP, nullptr, std::move(done));
}
