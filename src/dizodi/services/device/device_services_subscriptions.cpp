// The app's subscriptions to what hubs report about a device, and the
// requests for a fresh state report.
#include <algorithm>
#include <utility>

#include "dizodi/platform/internal/library_queue.h"
#include "dizodi/platform/log.h"
#include "dizodi/frames/device_info_messages.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/messages/device_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/device_control_helper.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/device/internal/command_target.h"
#include "dizodi/services/device/internal/device_service_state.h"
#include "dizodi/services/device/internal/hub_addressing.h"

namespace {

using dizodi::device::matchesDevice;
using Observer = dizodi::device::Observer;

// Compares ownership, not addresses: two pointers are the same observer when neither orders before
// the other. This also works after an observer has been destroyed, when locking the weak pointer
// would give null and could not tell one observer from another.
bool sameObserver(const std::weak_ptr<const void>& a, const Observer& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// A state that holds the device's own element values.
bool holdsStateOf(const KVXDeviceState& state, const KVXDevice& device) {
  // A report can name the device and yet carry no values; such a report is not treated as its
  // state.
  return !state.stateValues.empty() && matchesDevice(state.deviceUUID, state.deviceEID, device);
}

// Registers the entry of `observer` on the all-notify stream, replacing its
// earlier one, and keeps the record of which observers hold a state
// subscription (the report topic is wanted while one does).
void subscribeEntry(KVXMqttHelper& mqtt, dizodi::device::Waits& waits, const Observer& observer, bool reportsState,
                    std::function<void(const dizodi::platform::MqttMessage&)> onMessage) {
  // Erasing before adding keeps at most one record per observer: subscribing twice to states
  // removes the first record and adds one again. An observer that moves from states to settings
  // loses its record here. Expired observers are cleared on the way, so they do not count as still
  // wanting reports.
  std::erase_if(waits.stateObservers,
                [&](const std::weak_ptr<const void>& w) { return w.expired() || sameObserver(w, observer); });
  if (reportsState) {
    waits.stateObservers.push_back(observer);
    mqtt.subscribeUserReportTopic();
  }
  mqtt.allNotifyTopicDidReceiveMessage.addObserver(
      observer, {KVXObservableOptions::new_},
      [onMessage = std::move(onMessage)](const std::optional<dizodi::platform::MqttMessage>& m, KVXObservableOptions) {
        // The stream's value is optional, and an empty one is not a message.
        if (m) onMessage(*m);
      });
}

// Publishes the get-state frame for `device` on the topic its commands go to.
void requestState(const KVXDataManager& cache, KVXDeviceControlHelper& control, const KVXDevice& device,
                  bool includeSettings) {
  // The frame can fail to build. There is no completion to pass the error to, so it is logged and
  // nothing is sent.
  auto message = KVXGetDeviceStateMessage::make({device}, includeSettings);
  if (!message.ok()) {
    dizodi::logLine("DIZodi: state request dropped: " + message.error().description());
    return;
  }
  // The topic comes from the command target's location and eid, not directly from the device's own
  // fields. If no topic can be formed, the request ends without publishing.
  const auto target = dizodi::device::commandTarget(cache, device);
  auto topic = control.homeTopic("state request", dizodi::hub::HomeTopic::device, target.locationId, target.topicEid);
  if (topic) control.publish(*topic, message->payloadData);
}

}  // namespace

// The device is looked up when the queued work runs. If it is not cached then, nothing is
// registered and the handler is not told. Once registered, the handler receives states alone; this
// method passes it no errors. The cache is captured by reference and has to outlive the
// subscription, while the MQTT helper and the waits are captured as pointers.
void KVXDeviceServices::subscribeStateChangeOfDeviceWith(const std::string& deviceUUID, Observer observer,
                                                         dizodi::Completion<KVXDeviceState> statusChangedHandler) {
  const auto serviceCall = life_.call();
  dizodi::detail::runOnQueue(
      *context_.queue, [&cache = context_.cache, mqtt = context_.hub.mqtt, waits = state_->waits,
                        observer = observerOr(observer), deviceUUID, handler = std::move(statusChangedHandler)] {
        auto device = cache.deviceWithUuid(deviceUUID);
        if (!device) return;
        subscribeEntry(*mqtt, *waits, observer, true,
                       [&cache, device = *device, handler](const dizodi::platform::MqttMessage& m) {
                         // A device no longer cached (deleted, or the user
                         // signed out) is not the one an eid names now.
                         if (!cache.deviceWithUuid(device.uuid)) return;
                         // The stream carries messages of every kind and for every device, so each
                         // one is parsed as a state and then tested for belonging to this device
                         // and having values.
                         KVXDeviceState state(m.payload, device.uuid, device.eid, &cache);
                         if (holdsStateOf(state, device) && handler) handler(std::move(state), std::nullopt);
                       });
      });
}

// Follows several devices through a single entry on the stream. A separate call per device with
// the same observer would leave just the last one, since each call replaces the observer's entry.
void KVXDeviceServices::subscribeStateChangeOf(const std::vector<KVXDevice>& devices, Observer observer,
                                               dizodi::Completion<KVXDeviceState> statusChangedHandler) {
  const auto serviceCall = life_.call();
  std::vector<std::int64_t> eids;
  for (const auto& d : devices) {
    // Matching is by eid alone, so a device without one is left out and its states will not be
    // delivered.
    if (d.eid) eids.push_back(*d.eid);
  }
  dizodi::detail::runOnQueue(*context_.queue, [&cache = context_.cache, mqtt = context_.hub.mqtt, waits = state_->waits,
                                               observer = observerOr(observer), eids = std::move(eids),
                                               handler = std::move(statusChangedHandler)] {
    subscribeEntry(*mqtt, *waits, observer, true, [&cache, eids, handler](const dizodi::platform::MqttMessage& m) {
      KVXDeviceState state(m.payload, std::nullopt, std::nullopt, &cache);
      // With eids 12 and 40, a state for 15 is dropped, and so is one that names no eid. Unlike
      // the form that takes a uuid, this neither asks whether the device is still cached nor
      // requires the state to hold values.
      if (!state.deviceEID || std::find(eids.begin(), eids.end(), *state.deviceEID) == eids.end()) return;
      if (handler) handler(std::move(state), std::nullopt);
    });
  });
}

// Ends whatever the observer listens to, not state changes alone: it is taken off all four
// streams, so its settings and event subscriptions stop as well.
void KVXDeviceServices::unSubscribeDeviceStateChangeOf(Observer observer) {
  dizodi::detail::runOnQueue(
      *context_.queue, [mqtt = context_.hub.mqtt, waits = state_->waits, observer = observerOr(observer)] {
        for (auto* stream : {&mqtt->nfyTopicDidReceiveMessage, &mqtt->evtTopicDidReceiveMessage,
                             &mqtt->allNotifyTopicDidReceiveMessage, &mqtt->rptTopicDidReceiveMessage}) {
          stream->removeObserver(observer);
        }
        // The record must go before the test below. With observers A and B, removing A leaves B
        // and the topic stays; removing B then empties the list and the topic is dropped. Expired
        // observers are cleared too, or one that was destroyed without unsubscribing would hold
        // the topic open.
        std::erase_if(waits->stateObservers,
                      [&](const std::weak_ptr<const void>& w) { return w.expired() || sameObserver(w, observer); });
        // Other observers' state subscriptions still need the reports.
        if (waits->stateObservers.empty()) mqtt->unsubscribeUserReportTopic();
      });
}

// Sends the request and does not wait for an answer; the state comes back through a subscription,
// so subscribe first. A uuid that is not cached sends nothing.
void KVXDeviceServices::requestStateOfDeviceWith(const std::string& deviceUUID) {
  dizodi::detail::runOnQueue(*context_.queue, [&cache = context_.cache, control = context_.hub.control, deviceUUID] {
    if (auto device = cache.deviceWithUuid(deviceUUID)) requestState(cache, *control, *device, false);
  });
}

// Uses the device as passed, without looking it up, and asks for the settings along with the
// state.
void KVXDeviceServices::requestStateAndSettingOf(const KVXDevice& device) {
  dizodi::detail::runOnQueue(*context_.queue, [&cache = context_.cache, control = context_.hub.control, device] {
    requestState(cache, *control, device, true);
  });
}

// Takes the observer's single place on the stream, so an earlier state subscription by the same
// observer ends here. To receive both, use subscribeStateChangeAndSettingsOf.
void KVXDeviceServices::subscribeSettingsOf(const KVXDevice& device, Observer observer,
                                            dizodi::Completion<KVXDeviceSettingResponse> statusChangedHandler) {
  const auto serviceCall = life_.call();
  dizodi::detail::runOnQueue(*context_.queue, [&cache = context_.cache, mqtt = context_.hub.mqtt, waits = state_->waits,
                                               observer = observerOr(observer), device,
                                               handler = std::move(statusChangedHandler)] {
    subscribeEntry(*mqtt, *waits, observer, false, [&cache, device, handler](const dizodi::platform::MqttMessage& m) {
      KVXDeviceSettingResponse settings(m.payload, &cache);
      // Each message is parsed as a settings response whatever its kind, and the match on uuid or
      // eid decides whether it is delivered.
      if (matchesDevice(settings.deviceUUID, settings.deviceEID, device) && handler) {
        handler(std::move(settings), std::nullopt);
      }
    });
  });
}

// Serves both handlers from one entry, because an observer has one place on the stream:
// subscribing for states and then for settings would leave just the settings.
void KVXDeviceServices::subscribeStateChangeAndSettingsOf(
    const KVXDevice& device, Observer observer, dizodi::Completion<KVXDeviceState> statusChangedHandler,
    dizodi::Completion<KVXDeviceSettingResponse> settingsResponseHandler) {
  const auto serviceCall = life_.call();
  dizodi::detail::runOnQueue(
      *context_.queue,
      [&cache = context_.cache, mqtt = context_.hub.mqtt, waits = state_->waits, observer = observerOr(observer),
       device, onState = std::move(statusChangedHandler), onSettings = std::move(settingsResponseHandler)] {
        subscribeEntry(*mqtt, *waits, observer, false,
                       [&cache, device, onState, onSettings](const dizodi::platform::MqttMessage& m) {
                         // The command section is read first so that the message is parsed as one
                         // kind or the other. Messages of other sections reach neither handler.
                         const KVXIotMessage frame(m.payload);
                         if (frame.cmdSection == KVXIotMessageSectionCmd::State) {
                           KVXDeviceState state(m.payload, std::nullopt, std::nullopt, &cache);
                           // Only the identity is tested, so a state without values is delivered
                           // here, unlike in the subscriptions that use holdsStateOf.
                           if (matchesDevice(state.deviceUUID, state.deviceEID, device) && onState)
                             onState(std::move(state), std::nullopt);
                         } else if (frame.cmdSection == KVXIotMessageSectionCmd::Setting) {
                           KVXDeviceSettingResponse settings(m.payload, &cache);
                           if (matchesDevice(settings.deviceUUID, settings.deviceEID, device) && onSettings) {
                             onSettings(std::move(settings), std::nullopt);
                           }
                         }
                       });
      });
}

// Delivers two kinds of message through one handler, as a pointer to their common base: a
// KVXDeviceState or a KVXOtaProgressInfoResponse. The receiver has to find out which one it holds.
// As with states, a device that is not cached when the work runs gets no subscription.
void KVXDeviceServices::subscribeEventChangeOfDeviceWith(const std::string& deviceUUID, Observer observer,
                                                         dizodi::device::MessageHandler statusChangedHandler) {
  const auto serviceCall = life_.call();
  dizodi::detail::runOnQueue(*context_.queue, [&cache = context_.cache, mqtt = context_.hub.mqtt, waits = state_->waits,
                                               observer = observerOr(observer), deviceUUID,
                                               handler = std::move(statusChangedHandler)] {
    auto device = cache.deviceWithUuid(deviceUUID);
    if (!device) return;
    subscribeEntry(
        *mqtt, *waits, observer, false, [&cache, device = *device, handler](const dizodi::platform::MqttMessage& m) {
          // Asked for each message, so delivery stops once the device leaves the cache even though
          // the entry stays on the stream.
          if (!cache.deviceWithUuid(device.uuid)) return;
          const KVXIotMessage frame(m.payload);
          std::shared_ptr<const KVXIotMessage> delivered;
          if (frame.cmdSection == KVXIotMessageSectionCmd::State) {
            auto state = std::make_shared<KVXDeviceState>(m.payload, device.uuid, device.eid, &cache);
            // `delivered` stays null for a state of another device or one without values, and the
            // call at the end is then skipped.
            if (holdsStateOf(*state, device)) delivered = std::move(state);
          } else if (frame.cmdSection == KVXIotMessageSectionCmd::Setting &&
                     frame.cmdSectionExtra == dizodi::detail::SectionCmdExtra(
                                                  KVXIotMessageSettingSectionCmdExtra::SETTING_OTA_PROGRESS_INFO)) {
            auto progress = std::make_shared<KVXOtaProgressInfoResponse>(m.payload);
            // Both ids are lowercased before comparing, so "AB12" in a report matches "ab12" in
            // the cache. They are compared as optionals: a progress report without an id does not
            // equal a device that has one.
            const auto own = device.uuid ? std::optional(dizodi::detail::asciiLowercased(*device.uuid)) : std::nullopt;
            const auto theirs =
                progress->deviceId ? std::optional(dizodi::detail::asciiLowercased(*progress->deviceId)) : std::nullopt;
            if (own == theirs) delivered = std::move(progress);
          }
          // The one place where the handler is called. Other sections, and settings messages that
          // are not update progress, arrive here with nothing to deliver.
          if (delivered && handler) handler(std::move(delivered), std::nullopt);
        });
  });
}
