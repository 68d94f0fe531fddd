#pragma once
// What fits an automation: which automation kinds a set of devices can start,
// which devices fit a kind, and which event states and trigger values a device
// offers for a kind. Pure functions of the devices, the product catalogue
// (loaded by the app) and the cached product models passed in.
//
// A device's event features are the `eventFeatures` of the first product
// model, in the order given, whose `productID` equals the device's exactly
// (two absent ids are equal); a first match without features means none, even
// when a later model with the same id has some. Each feature is a
// KVXCommandType code; codes that name no command type, and command types no
// table row names, contribute nothing.
#include <optional>
#include <vector>

#include "dizodi/records/automation/automation_kinds.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/device/product_model.h"
#include "dizodi/records/smart/smart_trigger.h"

namespace dizodi::automation {

// The kinds the devices can start, each once, in the order first found.
// Lights are never asked; LuxEvent, TempEvent, HumidEvent, SelfReverse and
// DoorLock never appear.
std::vector<KVXAutomationEventType> getListAutomationSupportFor(const std::vector<KVXDevice>& devices,
                                                                const std::vector<KVXProductModel>& products);

// The devices of `from` (unchanged copies, in order, repeats kept) whose
// category fits `automationEventType` and whose model has event features.
// Lights and USB dongles never fit; HumidEvent fits nothing.
std::vector<KVXDevice> getListDevicesSupport(KVXAutomationEventType automationEventType,
                                             const std::vector<KVXDevice>& from,
                                             const std::vector<KVXProductModel>& products);

// The event states the device offers for the kind, feature by feature
// (repeats possible). The humidity states come under TempEvent.
std::vector<KVXEventStateType> getListEventStateSupportOf(const KVXDevice& device,
                                                          KVXAutomationEventType automationEventType,
                                                          const std::vector<KVXProductModel>& products);

// The trigger values the device offers for the kind, feature by feature
// (repeats possible); a presence sensor loses every ON_OFF, ON, OFF and LUX 0.
std::vector<KVXSmartTriggerEventType> getListTriggerCmdValueTypesSupportOf(
    const KVXDevice& device, KVXAutomationEventType automationEventType,
    std::optional<KVXSmartAutomationType> smartAutomationType, const std::vector<KVXProductModel>& products);

}  // namespace dizodi::automation
