// The device service's control and setting commands.
#include <algorithm>

#include "dizodi/platform/internal/library_queue.h"
#include "dizodi/platform/log.h"
#include "dizodi/frames/internal/group_address.h"
#include "dizodi/records/automation/scenario_target.h"
#include "dizodi/messages/device_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/device_control_helper.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/device/internal/command_target.h"

namespace {

// One line per dropped command: the operation and why (never the frame).
void dropped(std::string_view operation, std::string_view reason) {
  dizodi::logLine("DIZodi: " + std::string(operation) + ": command dropped: " + std::string(reason));
}

// `rootUuid` unless it is blank (spaces and tabs), else `uuid`, else empty.
std::string simulatorTarget(const KVXDevice& device) {
  // An empty string counts as blank too, since all_of is true for an empty range.
  const auto blank = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
  };
  if (device.rootUuid && !blank(*device.rootUuid)) return *device.rootUuid;
  // A device with neither id yields an empty string, and the command is still sent with it.
  return device.uuid.value_or("");
}

}  // namespace

// The device is looked up when the queued task runs, not when this is called, so the cache of that
// moment decides. The caller gets no result: a command that cannot be built ends as one log line.
void KVXDeviceServices::sendControlDeviceMessageWith(const std::string& targetId, std::shared_ptr<KVXCmdValue> value,
                                                     const std::vector<std::int64_t>& elements) {
  dizodi::detail::runOnQueue(*context_.queue, [&cache = context_.cache, control = context_.hub.control, targetId,
                                               value = std::move(value), elements] {
    constexpr std::string_view op = "device control";
    auto device = cache.deviceWithUuid(targetId);
    if (!device) return dropped(op, "no cached device " + targetId);
    KVXTargetCtl target(*device);
    // The caller's elements replace whatever the constructor took from the record.
    target.elements = elements;
    auto message = KVXCommandControl::make(std::move(target), value, 0, getProductTypeOf(*device));
    if (!message.ok()) return dropped(op, message.error().description());
    control->sendControlCommand(dizodi::device::commandTarget(cache, *device), message.value());
  });
}

// The product category comes from the caller, where the single-device command derives it from the
// cached device. The message is built before the location and address are checked, so a value the
// message refuses is the reason logged even when the group has no location either.
void KVXDeviceServices::sendControlGroupMessageWith(const std::string& targetId, KVXProductCategoryType productType,
                                                    std::shared_ptr<KVXCmdValue> value) {
  dizodi::detail::runOnQueue(*context_.queue, [&cache = context_.cache, control = context_.hub.control, targetId,
                                               productType, value = std::move(value)] {
    constexpr std::string_view op = "group control";
    auto group = cache.groupWithUuid(targetId);
    if (!group) return dropped(op, "no cached group " + targetId);
    auto message = KVXCommandControl::make(KVXTargetCtl(*group), value, 0, productType);
    if (!message.ok()) return dropped(op, message.error().description());
    auto locationId = group->locationID;
    // The group's own home wins over the selected one: a group of home A is commanded in A while B
    // is selected, and only a group without a home goes to B. With neither, the command is
    // dropped.
    if (!locationId) {
      auto selected = cache.selectedLocation();
      if (selected) locationId = selected->uuid;
    }
    if (!locationId) return dropped(op, "no location for group " + targetId);
    // Checked here because sendLocationCommand also takes an empty address, as the whole-home
    // command passes it.
    if (!group->elementID) return dropped(op, "group " + targetId + " has no address");
    control->sendLocationCommand(*locationId, group->elementID, &message.value(), {}, false);
  });
}

void KVXDeviceServices::sendControlLocationMessageWith(const std::string& targetId, KVXProductCategoryType productType,
                                                       std::shared_ptr<KVXCmdValue> value) {
  dizodi::detail::runOnQueue(*context_.queue, [&cache = context_.cache, control = context_.hub.control, targetId,
                                               productType, value = std::move(value)] {
    constexpr std::string_view op = "home control";
    auto location = KVXDataManager::findLocation(cache.locationList(), targetId);
    if (!location) return dropped(op, "no cached location " + targetId);
    // The whole home: every device answers the address 49152 (0xC000).
    constexpr std::int64_t kWholeHome = dizodi::detail::kWholeHomeGroupAddress;
    // Filled by hand from the location: 49152 goes into eid, srcAddr and elements alike, so the
    // three fields agree on the address.
    KVXTargetCtl target;
    target.id = location->uuid;
    target.eid = kWholeHome;
    target.srcAddr = kWholeHome;
    target.elements = {kWholeHome};
    target.protocol = 2;
    target.cinf = KVXScenarioTarget::cinfOfLocation();
    auto message = KVXCommandControl::make(std::move(target), value, 0, productType);
    if (!message.ok()) return dropped(op, message.error().description());
    // The address argument stays empty where a group passes its elementID; 49152 travels inside
    // the message's target.
    control->sendLocationCommand(location->uuid.value_or(""), std::nullopt, &message.value(), {}, false);
  });
}

// The device is the caller's copy and is not looked up in the cache, so one that is not cached can
// be commanded too.
void KVXDeviceServices::sendRemoteSimulatorControlMessage(const KVXDevice& device,
                                                          std::shared_ptr<KVXValueSimulateRemoteDevice> value) {
  dizodi::detail::runOnQueue(*context_.queue, [control = context_.hub.control, device, value = std::move(value)] {
    constexpr std::string_view op = "remote simulator";
    if (!value) return dropped(op, "no key");
    const auto code = static_cast<std::uint16_t>(dizodi::rawValue(value->remote));  // every key code fits
    const auto tId = dizodi::nextTransactionId();
    // The key code and the transaction id are both written high byte first: a value of 300
    // (0x012C) becomes 0x01, 0x2C.
    auto frame = KVXMsgBytes::buildHeader(
        KVXIotMessageCmdType::SET_ACK, KVXIotMessageSectionCmd::Android,
        dizodi::rawValue(KVXIotMessageAndroidSectionCmdExtra::ANDROID_SIMULATE_KEY),
        {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xFF)},
        {static_cast<std::uint8_t>(tId >> 8), static_cast<std::uint8_t>(tId & 0xFF)}, KVXIotMessageSenderFrom::IOS);
    if (!frame) return dropped(op, "the sender id does not fit the header");
    control->sendSimulatorCommand(simulatorTarget(device), *frame);
  });
}

// Works from the caller's record; the cache serves only to find where the command is sent.
void KVXDeviceServices::sendDeviceSettingMessage(const KVXDevice& device, std::shared_ptr<KVXCmdValue> value) {
  dizodi::detail::runOnQueue(
      *context_.queue, [&cache = context_.cache, control = context_.hub.control, device, value = std::move(value)] {
        constexpr std::string_view op = "device setting";
        KVXTargetCtl target(device);
        // Only a missing list becomes {0}; a list that is present but empty is passed on empty.
        target.elements = device.elementIDS.value_or(std::vector<std::int64_t>{0});
        auto message = KVXCommandSetting::make(std::move(target), value);
        if (!message.ok()) return dropped(op, message.error().description());
        control->sendSettingCommand(dizodi::device::commandTarget(cache, device), message.value());
      });
}
