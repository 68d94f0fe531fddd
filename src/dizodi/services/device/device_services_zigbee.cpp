// Zigbee through a hub's USB dongle: the dongles' status, pairing mode, and
// registering a paired device with the cloud.
#include <algorithm>
#include <optional>
#include <utility>

#include "dizodi/core/internal/service_gone.h"
#include "dizodi/platform/internal/library_queue.h"
#include "dizodi/platform/log.h"
#include "dizodi/frames/internal/group_address.h"
#include "dizodi/records/home/location.h"
#include "dizodi/messages/device_messages.h"
#include "dizodi/messages/join_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/cache/session_scope.h"
#include "dizodi/hub/device_control_helper.h"
#include "dizodi/hub/hub_exchange.h"
#include "dizodi/hub/hub_target.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/hub/root_exchange.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/device/internal/device_service_state.h"
#include "dizodi/services/device/internal/hub_addressing.h"
#include "dizodi/services/device/zigbee_paired_device.h"

namespace {

using dizodi::hub::HubExchange;
using dizodi::hub::HubRequest;
using dizodi::hub::HubStream;
using dizodi::hub::ReplyVerdict;

// Serves both the hub's refusal of pairing mode and a start ended by stopScanZigbeeDevice, so the
// app gets the same error for either.
KVXError pairingNotAvailable() { return KVXError::custom("Pairing mode not available", KVXErrorCode::unknow); }
// The extra code is tested only together with the Zigbee section, so an equal number under another
// section is not taken for a Zigbee command.
bool isZigbee(const KVXIotMessage& frame, KVXIotMessageZigbeeSectionCmdExtra command) {
  return frame.cmdSection == KVXIotMessageSectionCmd::Zigbee &&
         frame.cmdSectionExtra == dizodi::detail::SectionCmdExtra(command);
}

// Tells the hub about the devices that joined, on its device topic.
void publishSync(KVXDeviceControlHelper& control, const KVXDevice& hub, const std::vector<KVXDevice>& joined) {
  // One entry per joined device, in order; a device without a uuid still adds an empty text. A
  // frame that cannot be built is logged and dropped, and without a topic nothing is published, so
  // neither case turns the add that called this into a failure.
  std::vector<std::string> ids;
  for (const auto& d : joined) ids.push_back(d.uuid.value_or(""));
  auto message = KVXSyncMessage::make(ids);
  if (!message.ok()) {
    dizodi::logLine("DIZodi: Zigbee device: sync frame dropped: " + message.error().description());
    return;
  }
  auto topic = control.homeTopic("Zigbee device sync", dizodi::hub::HomeTopic::device, hub.locationID,
                                 dizodi::device::decimalOr(hub.eid));
  if (topic) control.publish(*topic, message->payloadData);
}

}  // namespace

// Asks the whole home and passes on each status as it arrives, so the completion can run several
// times with a value. The end of the exchange, or a message that could not be built, calls it
// without one.
void KVXDeviceServices::getZigbeeDongleStatus(const KVXLocation& at, dizodi::device::Observer observer,
                                              std::int64_t timeout, dizodi::Completion<KVXUsbZigbeeStatus> completion) {
  const auto serviceCall = life_.call();
  auto state = std::make_shared<dizodi::device::StatusCollection>(observer);
  // The task holds a copy of the context and a reference to the cache, but not `this`. The cache
  // has to outlive the exchange, because onReply hands its address to each status.
  dizodi::detail::runOnQueue(*context_.queue, [&cache = context_.cache, context = context_, home = at.uuid, timeout,
                                               state, completion = std::move(completion)] {
    auto message = KVXGetZigbeeStatusMessage::make();
    if (!message.ok()) {
      if (completion) completion(std::nullopt, message.error());
      return;
    }
    auto request = HubRequest::forCommand(
        message.value(),
        dizodi::hub::homeTopicLevels(cache, dizodi::hub::HomeTopic::group, home,
                                     std::to_string(dizodi::detail::kWholeHomeGroupAddress)),
        [state](const dizodi::platform::MqttMessage&, const std::optional<KVXIotMessage>& frame) {
          // The frame may be empty, so it is tested before isZigbee dereferences it. `state` is
          // shared with the end handler below, and nothing is delivered while it is not listening.
          const bool status = state->listening() && frame && frame->cmdType == KVXIotMessageCmdType::NOTIFY_MSG &&
                              isZigbee(*frame, KVXIotMessageZigbeeSectionCmdExtra::ZIGBEE_NETWORK_AVAILABLE);
          return status ? ReplyVerdict::deliver() : ReplyVerdict::skip();
        });
    request.onReply = [&cache, completion](const dizodi::platform::MqttMessage& m,
                                           const std::optional<KVXIotMessage>&) {
      if (completion) completion(KVXUsbZigbeeStatus(m.payload, &cache), std::nullopt);
    };
    request.streams = {HubStream::notify};
    request.timeoutKey = KVAddDeviceStatus::HUB_STATUS;
    request.timeoutSeconds = static_cast<double>(timeout);
    // The statuses went out through onReply, so the end carries no value, only the error if the
    // result holds one.
    HubExchange::start(context, std::move(request), [state, completion](dizodi::detail::Result<void> result) {
      state->ended = true;
      if (completion) completion(std::nullopt, dizodi::detail::errorOf(std::move(result)));
    });
  });
}

// Puts one hub into pairing mode and waits until it reports a paired device of `deviceType`. The
// same `timeout` goes into the hub's command and into the exchange. The completion gets either the
// paired list or an error, such as the hub's refusal or a stop.
void KVXDeviceServices::startScanZigbeeDevice(KVXProductType deviceType, const KVXDevice& gateWay, std::int64_t timeout,
                                              dizodi::Completion<std::vector<KVXMeshScannedDevice>> completion) {
  const auto serviceCall = life_.call();
  dizodi::detail::runOnQueue(*context_.queue, [&cache = context_.cache, context = context_, waits = state_->waits,
                                               deviceType, gateWay, timeout, completion = std::move(completion)] {
    auto message = KVXSetZigbeePairingModeMessage::make(true, deviceType, timeout, gateWay.eid);
    if (!message.ok()) {
      if (completion) completion(std::nullopt, message.error());
      return;
    }
    // Filled by the reply filter and read by the end handler, because the finish verdict carries
    // no value. It stays empty until a matching report arrives.
    auto paired = std::make_shared<std::vector<KVXMeshScannedDevice>>();
    auto request = HubRequest::forCommand(
        message.value(),
        dizodi::hub::homeTopicLevels(cache, dizodi::hub::HomeTopic::device, gateWay.locationID,
                                     dizodi::device::decimalOr(gateWay.eid)),
        [tId = message->tId, deviceType, paired](const dizodi::platform::MqttMessage& m,
                                                 const std::optional<KVXIotMessage>& frame) {
          if (!frame) return ReplyVerdict::skip();
          // Matched by tId, so a success that answers another command is not read as a refusal of
          // this one. Such a frame goes on to the next test and is skipped there, since it is no
          // NOTIFY_MSG.
          if (frame->cmdType == KVXIotMessageCmdType::NOTIFY_SUCESSS && frame->tId == tId) {
            // The hub confirms pairing mode; any other success for this
            // command means it will not pair.
            if (isZigbee(*frame, KVXIotMessageZigbeeSectionCmdExtra::ZIGBEE_PAIRING_START)) return ReplyVerdict::skip();
            return ReplyVerdict::fail(pairingNotAvailable());
          }
          if (frame->cmdType != KVXIotMessageCmdType::NOTIFY_MSG ||
              !isZigbee(*frame, KVXIotMessageZigbeeSectionCmdExtra::ZIGBEE_NEW_DEVICE_PRODUCT_PAIRED)) {
            return ReplyVerdict::skip();
          }
          KVXZigbeePairedMessage report(m.payload);
          report.parsePayload();
          // The report is not compared by tId, so the product type decides whether it belongs to
          // this scan. Only the first device is compared, and the whole list is then kept; for
          // another type the wait goes on.
          if (report.pairedDevices.empty() || report.pairedDevices.front().productType != deviceType) {
            return ReplyVerdict::skip();
          }
          *paired = std::move(report.pairedDevices);
          return ReplyVerdict::finish();
        });
    request.streams = {HubStream::notify};
    request.timeoutKey = KVAddDeviceStatus::HUB_STATUS;
    request.timeoutSeconds = static_cast<double>(timeout);

    // Listed before it starts: a start that ends at once takes itself out again.
    const auto id = waits->nextPairingId++;
    // The abort closure is listed before the exchange exists, so both share this holder and the
    // assignment below fills it.
    auto handle = std::make_shared<HubExchange>();
    waits->pairingStarts.push_back({id, gateWay.uuid.value_or(""), [handle] { handle->end(pairingNotAvailable()); }});
    *handle = HubExchange::start(
        context, std::move(request), [waits, id, paired, completion](dizodi::detail::Result<void> result) {
          // Removed by id, because other starts may have joined or left the list meanwhile and
          // shifted the positions. This comes before the completion, so an app that calls back
          // from there no longer has this start listed.
          std::erase_if(waits->pairingStarts, [id](const dizodi::device::PairingStart& p) { return p.id == id; });
          if (!completion) return;
          if (!result.ok()) return completion(std::nullopt, std::move(result).error());
          completion(std::move(*paired), std::nullopt);
        });
  });
}

// Sends the pairing command switched off, with no product type and a timeout of 0. A message or
// topic that cannot be made only prevents the publish; the starts listed under this hub's uuid are
// ended all the same.
void KVXDeviceServices::stopScanZigbeeDevice(const KVXDevice& gateWay) {
  dizodi::detail::runOnQueue(*context_.queue, [control = context_.hub.control, waits = state_->waits, gateWay] {
    auto message = KVXSetZigbeePairingModeMessage::make(false, std::nullopt, 0, gateWay.eid);
    if (!message.ok()) dizodi::logLine("DIZodi: Zigbee pairing stop dropped: " + message.error().description());
    auto topic = message.ok() ? control->homeTopic("Zigbee pairing stop", dizodi::hub::HomeTopic::device,
                                                   gateWay.locationID, dizodi::device::decimalOr(gateWay.eid))
                              : std::nullopt;
    if (topic) control->publish(*topic, message->payloadData);
    // The starts waiting on this hub end now, each once.
    const std::string hub = gateWay.uuid.value_or("");
    for (const auto& start : waits->pairingStarts) {
      if (start.hub == hub && start.abort) start.abort();
    }
  });
}

// Builds the device record from the cached catalogue, registers it through addDevicesOfFlow, then
// tells the hub. Progress is 10 at the start, 50 once the registration has answered, even with an
// error, and 70 after the sync is handed over.
void KVXDeviceServices::addZigbeeDevice(const KVXMeshScannedDevice& device, const KVXDevice& toHub,
                                        std::function<void(std::int64_t)> didUpdateProgessing,
                                        dizodi::Completion<KVXDevice> completion) {
  const auto serviceCall = life_.call();
  // Unlike the scan and status tasks, this one uses `this`, so it carries a mark of the service's
  // life and checks it before touching any member.
  dizodi::detail::runOnQueue(
      *context_.queue, [this, life = life_.mark(), device, toHub, progress = std::move(didUpdateProgessing),
                        completion = std::move(completion)]() mutable {
        // Posted: the service may have gone before it runs.
        if (life.gone()) return dizodi::detail::endGone(completion);
        auto report = [progress](std::int64_t percent) {
          if (progress) progress(percent);
        };
        auto fail = [completion](std::string text) {
          if (completion) completion(std::nullopt, KVXError::custom(std::move(text), KVXErrorCode::addDeviceFailed));
        };
        report(10);
        // Without a cached catalogue entry no record can be built, so the add fails here before
        // anything is sent. A missing endpoint or partner id does not stop it: each goes into the
        // record as an empty text.
        auto entry = dizodi::device::catalogueEntryFor(context_.cache.productList(), device.id);
        if (!entry) return fail("An error occurred, please try again later");
        auto partner = context_.cache.partnerInfo();
        auto record = dizodi::device::zigbeeDeviceRecord(
            device, toHub, *entry,
            {context_.hub.mqtt->mqttEndpoint().value_or(""), partner && partner->partnerID ? *partner->partnerID : ""});
        if (!record) return fail("An error occurred, please try again later");
        // The registration belongs to the session the add starts in: a sign-out
        // ends the add at once (its completion from a task posted right after),
        // and the registration's answer, whenever it comes, moves nothing on.
        const dizodi::detail::SessionScope session(context_);
        // The sign-out and the registration's answer both want to end this add. Whichever takes
        // the completion from `held` first ends it, so the answer below must go through take() and
        // not use the outer completion.
        const dizodi::detail::SessionHeldCompletion<KVXDevice> held(session, context_.queue, completion);
        // The service's own add: it caches the records and announces each one
        // to its hub after this completion.
        addDevicesOfFlow(
            {*record},
            [control = context_.hub.control, toHub, report, held](std::optional<std::vector<KVXDevice>> added,
                                                                  std::optional<KVXError> error) {
              auto completion = held.take();
              if (!completion) return;  // ended by the sign-out
              // Works on the completion just taken, not on the outer one. It captures that by
              // reference, so it must not be kept beyond this call.
              auto fail = [&completion](std::string text) {
                if (*completion)
                  (*completion)(std::nullopt, KVXError::custom(std::move(text), KVXErrorCode::addDeviceFailed));
              };
              // Reported only after the take succeeded, so an add ended by the sign-out shows no
              // further progress.
              report(50);
              if (error) return fail(error->errorDescription());
              if (!added || added->empty()) return fail("An error occurred, please try again later");
              // Before addDevices announces each device itself.
              publishSync(*control, toHub, *added);
              report(70);
              // One record was sent, so the first device of the answer is the one added.
              if (*completion) (*completion)(added->front(), std::nullopt);
            },
            session.call(held.callEnded()));
      });
}
