/*
 * Delivers a certificate to a device in numbered parts, sending each further part only after the
 * previous one is acknowledged. Over MQTT this is a chain of hub exchanges, where each success
 * starts the next. Over Bluetooth the adapter's callbacks drive it: scan, connect, find the
 * characteristics, ask for the device's information, compare its MAC, then write the parts. A
 * stored didCompletedHandler_ marks a run in progress, and end() alone takes it out, so later
 * callbacks find it empty and a run reports once.
 */
#include "dizodi/services/ble/sarn_certificate_update.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/messages/firmware_messages.h"
#include "dizodi/messages/sarn_requests.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/hub_exchange.h"
#include "dizodi/hub/hub_target.h"
#include "dizodi/services/ble/scan_rules.h"

using dizodi::ble::bleLog;
namespace pble = dizodi::platform::ble;
namespace sarn = dizodi::ble::sarn;
using Setting = KVXIotMessageSettingSectionCmdExtra;

namespace dizodi::ble {

void sendCertificateViaMqtt(const dizodi::ServiceContext& context, const dizodi::detail::SessionScope& session,
                            const KVXDevice& device, std::string certificate, std::int64_t index,
                            dizodi::Completion<bool> completion) {
  const auto count = sarn::certificatePartCount(certificate.size());
  const auto part = sarn::certificatePart(index, count, sarn::kCertificatePartSize, certificate);
  const auto message = KVXUpdateCertificateMessage::make(KVXCertificateType::https, count, index,
                                                         part.value_or(std::vector<std::uint8_t>{}));
  // A message that cannot be built ends the chain here, before any exchange is started.
  if (!message.ok()) {
    if (completion) completion(false, message.error());
    return;
  }
  // Only the success of this part (its tId, Setting, the certificate command)
  // answers it; anything else waits out the time limit.
  hub::ReplyRule rule = [tId = message->tId](const dizodi::platform::MqttMessage&,
                                             const std::optional<KVXIotMessage>& frame) {
    const auto command = dizodi::detail::SectionCmdExtra{Setting::SETTING_HTTPS_CERT};
    // The tId ties the reply to this very message, so a late success carrying another tId does not
    // move the chain on.
    if (frame && frame->tId == tId && frame->cmdSection == KVXIotMessageSectionCmd::Setting &&
        frame->cmdSectionExtra == command && frame->cmdType == KVXIotMessageCmdType::NOTIFY_SUCESSS) {
      return hub::ReplyVerdict::finish();
    }
    return hub::ReplyVerdict::skip();
  };
  auto request = hub::HubRequest::forCommand(
      message.value(), hub::elementTopicLevels(context.cache, device.locationID, device.eid), std::move(rule));
  request.streams = {hub::HubStream::event};
  // The limit counts for one part, not for the whole certificate: 10 parts may take close to 30 s
  // together.
  request.timeoutSeconds = 3.0;
  request.session = session;
  // The closure owns copies of the context, session and device because the reply comes after this
  // call has returned. It is mutable so that the certificate and the completion can be moved on to
  // the next part.
  hub::HubExchange::start(
      context, std::move(request),
      [context, session, device, certificate = std::move(certificate), index, count,
       completion = std::move(completion)](detail::Result<void> result) mutable {
        if (!result.ok()) {
          if (completion) completion(false, std::move(result).error());
          return;
        }
        bleLog("did sendCertficateToDevice " + std::to_string(index) + " / " + std::to_string(count));
        // With count 3, the successes of parts 1 and 2 send parts 2 and 3, and the success of part
        // 3 completes with true.
        if (index >= count) {
          if (completion) completion(true, std::nullopt);
          return;
        }
        sendCertificateViaMqtt(context, session, device, std::move(certificate), index + 1, std::move(completion));
      });
}

}  // namespace dizodi::ble

// The cache is held by reference and must outlive the helper.
KVXSarnBleUpdateCertificateHelper::KVXSarnBleUpdateCertificateHelper(std::shared_ptr<KVXBleInstance> ble,
                                                                     KVXDataManager& cache,
                                                                     std::shared_ptr<dizodi::platform::Scheduler> queue)
    : ble_(std::move(ble)), cache_(cache), queue_(std::move(queue)) {}

KVXSarnBleUpdateCertificateHelper::~KVXSarnBleUpdateCertificateHelper() {
  // The timer's closure holds only a weak pointer, so cancelling merely drops a task that would
  // find nothing to do.
  timer_.cancel();
  bleLog("deinit: KVXSarnBleUpdateCertificateHelper");
}

// The helper must already be owned by a shared_ptr: without one, weak_from_this() is empty and the
// run would never get past the wait for the adapter's state.
void KVXSarnBleUpdateCertificateHelper::startUpdateCertificate(std::int64_t timeout, bool clearIgnoredPeripherals,
                                                               std::string certificate,
                                                               std::optional<std::string> productId,
                                                               std::optional<std::string> macAddress,
                                                               dizodi::Completion<bool> completion) {
  // Ends the older run before its fields are overwritten, so its own completion gets the error.
  // With no run going this does nothing.
  end(std::nullopt, KVXError::custom("The certificate update was replaced by a newer one", KVXErrorCode::unknow));
  step_.reset();
  targetProductId_ = std::move(productId);
  targetMacAddress_ = std::move(macAddress);
  // Without this flag, devices passed over in earlier runs stay passed over in this one.
  if (clearIgnoredPeripherals) listIgnorePeripheral_.clear();
  certificate_ = std::move(certificate);
  didCompletedHandler_ = std::move(completion);
  // Lets the state callback of a replaced run do nothing: if run 1 still waits when run 2 starts,
  // its captured 1 no longer equals run_.
  const auto run = ++run_;
  // The time-out counts from here, also while the backend's first state is awaited.
  const auto limit = dizodi::platform::secondsToDuration(static_cast<double>(timeout));
  const auto deadline = queue_->now() + limit;
  dizodi::ble::withKnownState(*queue_, ble_->centralManager(), limit,
                              [weak = weak_from_this(), run, deadline](dizodi::platform::BluetoothState state) {
                                auto self = weak.lock();
                                if (self && self->run_ == run && self->didCompletedHandler_) {
                                  self->startWhen(state, deadline);
                                }
                              });
}

void KVXSarnBleUpdateCertificateHelper::startWhen(dizodi::platform::BluetoothState state,
                                                  dizodi::platform::Scheduler::Clock::time_point deadline) {
  if (state != dizodi::platform::BluetoothState::poweredOn) {
    end(std::nullopt, dizodi::ble::bluetoothUnavailableError(state));
    return;
  }
  // The delegate is set before the scan starts, so that the first discovery already reaches this
  // object.
  ble_->centralManager()->setDelegate(shared_from_this());
  scan();
  // Only the time left is armed: with a timeout of 30 s and a state known after 4 s, the timer
  // gets 26 s. It needs no run number, because end() cancels it before a newer run can begin.
  timer_ = queue_->postAfter(deadline - queue_->now(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->end(std::nullopt, KVXError::custom("Timeout for request status", KVXErrorCode::unknow));
    }
  });
}

void KVXSarnBleUpdateCertificateHelper::scan() {
  if (const auto central = ble_->centralManager()) {
    central->scanForPeripherals({std::string(sarnServiceUUID), std::string(pble::kMeshProxyService)});
  }
}

// Taking the handler out first makes any second call return at once. The completion runs last,
// after the timer, scan and connection are cleared, so it may start a new run from inside.
void KVXSarnBleUpdateCertificateHelper::end(std::optional<bool> done, std::optional<KVXError> error) {
  auto completion = std::exchange(didCompletedHandler_, nullptr);
  if (!completion) return;
  timer_.cancel();
  if (const auto central = ble_->centralManager()) {
    central->stopScan();
    central->clearDelegate(this);
  }
  reset();
  if (error) bleLog("the certificate update ended: " + error->description());
  completion(done, std::move(error));
}

// The delegate is removed before disconnecting, so the disconnection is not reported back here.
// The characteristics must go too: left over, they would let didDiscoverCharacteristics write to
// the next device before its own were found.
void KVXSarnBleUpdateCertificateHelper::reset() {
  if (targetPeripheral_) {
    targetPeripheral_->clearDelegate(this);
    if (const auto central = ble_->centralManager()) central->cancelPeripheralConnection(targetPeripheral_);
  }
  targetPeripheral_.reset();
  writeCharacteristic_.reset();
  notifyCharacteristic_.reset();
}

void KVXSarnBleUpdateCertificateHelper::didDiscover(const std::shared_ptr<pble::Peripheral>& peripheral,
                                                    const pble::Advertisement& advertisement, std::int64_t) {
  // One device is tried at a time; advertisements seen while a target is set are ignored.
  if (!didCompletedHandler_ || targetPeripheral_) return;
  // Only a local name gives an id here.
  const auto id = dizodi::ble::advertisedId(advertisement, {});
  if (!id) return;
  if (targetProductId_) {
    bool known = false;
    // The advertised id must be in the product list, and the first entry equal to it, ignoring
    // case, decides. Advertised "AB12" passes for target "ab12" if the list holds "Ab12"; an id
    // missing from the list is passed over.
    for (const KVXProductModel& m : cache_.productList()) {
      if (m.productID && dizodi::detail::asciiUppercased(*m.productID) == dizodi::detail::asciiUppercased(*id)) {
        known = dizodi::detail::asciiLowercased(*m.productID) == dizodi::detail::asciiLowercased(*targetProductId_);
        break;
      }
    }
    if (!known) return;
  }
  if (std::find(listIgnorePeripheral_.begin(), listIgnorePeripheral_.end(), peripheral) !=
      listIgnorePeripheral_.end()) {
    return;
  }
  const auto central = ble_->centralManager();
  central->stopScan();
  targetPeripheral_ = peripheral;
  peripheral->setDelegate(shared_from_this());
  central->connect(peripheral);
}

void KVXSarnBleUpdateCertificateHelper::didConnect(const std::shared_ptr<pble::Peripheral>& peripheral) {
  // A late connection of a peripheral already forgotten is ignored.
  if (peripheral == targetPeripheral_) peripheral->discoverServices();
}

void KVXSarnBleUpdateCertificateHelper::didDiscoverServices(pble::Peripheral& peripheral,
                                                            const std::optional<std::string>& error) {
  // The run is not ended here; it stays open until the time-out or a cancel.
  if (error) {
    bleLog("Error discovering services: " + *error);
    return;
  }
  for (const auto& service : peripheral.services()) peripheral.discoverCharacteristics(service);
}

void KVXSarnBleUpdateCertificateHelper::didDiscoverCharacteristics(pble::Peripheral& peripheral,
                                                                   const std::string& service,
                                                                   const std::optional<std::string>&) {
  // Called once per service, so the two characteristics may arrive in separate calls; the first
  // request waits until both are known.
  dizodi::ble::takeSarnCharacteristics(peripheral, service, writeCharacteristic_, notifyCharacteristic_);
  if (!didCompletedHandler_ || !writeCharacteristic_ || !notifyCharacteristic_) return;
  step_ = KVXSarnConfigurationStep::step_1_request_sarn_info;
  bleLog("----sendRequestSarnInfoMessage)");
  peripheral.writeValue(sarn::infoRequest()->payload, *writeCharacteristic_, pble::WriteType::withResponse);
}

void KVXSarnBleUpdateCertificateHelper::didUpdateValue(pble::Peripheral&, const std::string&,
                                                       const pble::Bytes& value) {
  if (!didCompletedHandler_) return;
  // Handling the value can end the run, and its completion may release the last outside owner;
  // this keeps the object alive until the call returns.
  const auto keep = shared_from_this();
  handleReceived(KVXSarnBaseMessage(value));
}

// Part numbers start at 1. A frame that cannot be built ends the run, while a missing connection
// only returns false. sent_ records the part whose acknowledgement is now expected.
bool KVXSarnBleUpdateCertificateHelper::sendPart(std::int64_t number) {
  const auto part = sarn::certificatePart(number, parts_, sarn::kCertificatePartSize, certificate_);
  const auto frame = sarn::certificatePartRequest(parts_, number, part.value_or(std::vector<std::uint8_t>{}),
                                                  dizodi::rawValue(Setting::SETTING_HTTPS_CERT));
  if (!frame.ok()) {
    end(std::nullopt, frame.error());
    return false;
  }
  if (!targetPeripheral_ || !writeCharacteristic_) return false;
  bleLog("----sendSetingCertificateMessage)");
  targetPeripheral_->writeValue(frame->payload, *writeCharacteristic_, pble::WriteType::withResponse);
  sent_ = number;
  return true;
}

void KVXSarnBleUpdateCertificateHelper::handleReceived(const KVXSarnBaseMessage& m) {
  if (step_ == KVXSarnConfigurationStep::step_16_request_set_https_certificate) {
    if (m.section != KVXIotMessageSectionCmd::Setting || !m.isCommand(Setting::SETTING_HTTPS_CERT)) return;
    const std::int64_t total = m.cmdData[0];
    const std::int64_t current = m.cmdData[1];
    bleLog("+++step_16_request_set_https_certificate  - receive info: current part = " + std::to_string(current) +
           ",  total part = " + std::to_string(total));
    // Only the acknowledgement of the part last written counts. With 5 parts and part 3 sent, (5,
    // 3) sends part 4; a repeated (5, 3) then differs from sent_ and is dropped.
    if (total != parts_ || current != sent_) return;
    if (current == total) {
      end(true, std::nullopt);
    } else {
      sendPart(current + 1);
    }
    return;
  }
  // Until the device is identified, a message without a MAC block is ignored and the wait goes on.
  const auto* mac = m.firstBlockData(KVXBlockDataType::BLOCK_MAC_HEX);
  if (!mac) return;
  const auto text = bytesToHexString(*mac);
  bleLog("+++step_1_request_sarn_info - deviceMacHex: " + text);
  if (targetMacAddress_ && dizodi::detail::asciiLowercased(*targetMacAddress_) == text) {
    // The step changes before the first part is written, so the answer is read as an
    // acknowledgement. No part is sent before the MAC has matched.
    step_ = KVXSarnConfigurationStep::step_16_request_set_https_certificate;
    parts_ = sarn::certificatePartCount(certificate_.size());
    sendPart(1);
    return;
  }
  // Another device: disconnected, passed over from now on, and the scan goes on.
  if (targetPeripheral_) listIgnorePeripheral_.push_back(targetPeripheral_);
  // Must come after the peripheral is listed, as it forgets the pointer, and before the scan, as
  // didDiscover ignores every device while a target is set.
  reset();
  scan();
}
