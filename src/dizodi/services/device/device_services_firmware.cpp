// Firmware of the maker's Wi-Fi+BLE devices: the version a device runs, the
// check against the cloud's latest version, and the OTA address handed to a
// device to update from.
#include <utility>

#include "dizodi/core/internal/service_gone.h"
#include "dizodi/platform/internal/library_queue.h"
#include "dizodi/frames/device_info_messages.h"
#include "dizodi/rest/api_client.h"
#include "dizodi/rest/rest_context.h"
#include "dizodi/rest/router.h"
#include "dizodi/messages/firmware_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/hub_exchange.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/hub/root_exchange.h"
#include "dizodi/services/device/device_requests.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/device/firmware_version.h"
#include "dizodi/services/device/internal/hub_addressing.h"

namespace {

using dizodi::hub::HubExchange;
using dizodi::hub::HubRequest;
using dizodi::hub::HubStream;
using dizodi::hub::ReplyVerdict;

// The limit of one exchange, not of a whole update: an update first asks for the version and then
// hands over the address, so it can wait 5 s twice.
constexpr double kAnswerSeconds = 5.0;

KVXError cannotFindTheDevice() {
  return KVXError::custom("Cannot find the device", KVXErrorCode::deviceNotFoundOrDeleted);
}
KVXError revisionMismatch() { return KVXError::custom("your request revision is not match", KVXErrorCode::unknow); }

// A frame with the request's tId, of the Setting section and `command`.
bool isAnswer(const std::optional<KVXIotMessage>& frame, dizodi::detail::TransactionId tId,
              KVXIotMessageSettingSectionCmdExtra command) {
  // The tId ties the frame to this one request, so a late answer to an earlier query of the same
  // kind is not taken for it. A message that gave no frame never matches.
  return frame && frame->tId == tId && frame->cmdSection == KVXIotMessageSectionCmd::Setting &&
         frame->cmdSectionExtra == dizodi::detail::SectionCmdExtra(command);
}

// Ends a completion with no value and the error; an empty completion is allowed. For a bool result
// this means nullopt, not false.
template <class T>
void fail(const dizodi::Completion<T>& completion, KVXError error) {
  if (completion) completion(std::nullopt, std::move(error));
}

// Hands the device its OTA address and waits for its answer.
void publishOta(const dizodi::ServiceContext& context, const std::string& deviceId,
                const std::optional<std::string>& firmwarePath, dizodi::Completion<bool> completion) {
  // The update methods have already found the device, but the version query ran in between. It is
  // therefore looked up again here, and the address is built from the record cached now.
  dizodi::detail::runOnQueue(*context.queue, [&cache = context.cache, &router = context.router, context, deviceId,
                                              firmwarePath, completion = std::move(completion)] {
    auto device = deviceId.empty() ? std::nullopt : cache.deviceWithUuid(deviceId);
    // Both fields are dereferenced for the message below, so a record lacking either is treated
    // like a missing device. This path reports false along with the error, where fail would report
    // no value.
    if (!device || !device->productID || !device->eid) {
      if (completion) completion(false, cannotFindTheDevice());
      return;
    }
    const auto& rest = router.context();
    auto message = KVXSettingOTAInfoMessage::make(
        *device->productID, *device->eid, firmwarePath, *rest.hostSettings(),
        rest.production() ? KVXNetworkEnvironment::production : KVXNetworkEnvironment::development);
    if (!message.ok()) return fail(completion, message.error());

    // Shared because the exchange outlives this task: the reply rule writes the flag and the
    // completion built by answerOrError holds the same pointer. It starts false, and only a
    // NOTIFY_SUCESSS frame makes it true.
    auto accepted = std::make_shared<bool>(false);
    auto request =
        HubRequest::forCommand(message.value(), dizodi::hub::deviceTopicLevels(cache, *device),
                               [tId = message->tId, accepted](const dizodi::platform::MqttMessage&,
                                                              const std::optional<KVXIotMessage>& frame) {
                                 if (!isAnswer(frame, tId, KVXIotMessageSettingSectionCmdExtra::SETTING_OTA_INFO))
                                   return ReplyVerdict::skip();
                                 // The device's receipt: its answer follows.
                                 if (frame->cmdType == KVXIotMessageCmdType::CONFIRM_SET_ACK_RECEIVED)
                                   return ReplyVerdict::skip();
                                 *accepted = frame->cmdType == KVXIotMessageCmdType::NOTIFY_SUCESSS;
                                 // Any matching frame other than the receipt ends the exchange, a
                                 // refusal included, which leaves the flag false. Were the receipt
                                 // not skipped above, it would end the wait as a refusal before
                                 // the real answer came.
                                 return ReplyVerdict::finish();
                               });
    request.streams = {HubStream::event};
    request.timeoutSeconds = kAnswerSeconds;
    HubExchange::start(context, std::move(request), dizodi::device::answerOrError(accepted, completion));
  });
}

}  // namespace

// Takes the context as an argument and uses no member of the service, so the queued check and
// update tasks can call it with their own copy of the context. It asks the device itself over the
// hub; the version in the cached record is not consulted.
void KVXDeviceServices::getDeviceFirmwareVersion(const dizodi::ServiceContext& context, const std::string& deviceId,
                                                 dizodi::Completion<std::string> completion) {
  dizodi::detail::runOnQueue(
      *context.queue, [&cache = context.cache, context, deviceId, completion = std::move(completion)] {
        auto device = deviceId.empty() ? std::nullopt : cache.deviceWithUuid(deviceId);
        if (!device)
          return fail(completion, KVXError::custom("Cannot find root device", KVXErrorCode::deviceNotFoundOrDeleted));
        auto message = KVXGetDeviceFirmwareVersionMessage::make(*device);
        if (!message.ok()) return fail(completion, message.error());

        // Stays empty until an answer is read, so that no answer can be told from a reported
        // version.
        auto version = std::make_shared<std::optional<std::string>>();
        auto request =
            HubRequest::forCommand(message.value(), dizodi::hub::deviceTopicLevels(cache, *device),
                                   [tId = message->tId, version](const dizodi::platform::MqttMessage& m,
                                                                 const std::optional<KVXIotMessage>& frame) {
                                     // The frame only identifies the answer; the version is parsed
                                     // from the raw payload. Unlike the OTA exchange, the command
                                     // type is not looked at, so the first matching frame ends the
                                     // wait.
                                     if (!isAnswer(frame, tId, KVXIotMessageSettingSectionCmdExtra::SETTING_VER_INFO))
                                       return ReplyVerdict::skip();
                                     *version = KVXDeviceFirmwareVersionResponse(m.payload).firmwareVersion;
                                     return ReplyVerdict::finish();
                                   });
        request.streams = {HubStream::event};
        request.timeoutSeconds = kAnswerSeconds;
        HubExchange::start(context, std::move(request), dizodi::device::answerOrError(version, completion));
      });
}

// Runs in two steps: the device is asked for its version over the hub, then the cloud for the
// latest version of that product and revision. The cloud is not asked when the first step gives no
// version.
void KVXDeviceServices::checkFirmwareIsLatestWith(const std::string& deviceId,
                                                  dizodi::Completion<dizodi::device::FirmwareCheck> completion) {
  const auto serviceCall = life_.call();
  dizodi::detail::runOnQueue(*context_.queue, [context = context_, deviceId, completion = std::move(completion)] {
    auto device = deviceId.empty() ? std::nullopt : context.cache.deviceWithUuid(deviceId);
    if (!device) return fail(completion, cannotFindTheDevice());
    // The cached firmVer only has to be present and non-empty; its value is not compared, since
    // the device is asked afresh. The productID test makes the dereference in the capture below
    // valid.
    if (!dizodi::device::isWifiBleProduct(device->productID) || !device->firmVer || device->firmVer->empty() ||
        !device->productID) {
      return fail(completion, KVXError::custom("Something is wrong", KVXErrorCode::unknow));
    }
    // The device's version and the cloud's latest belong to the session the
    // check began in: once it ends the check says so alone, with no version.
    const auto session = context.router.sessionMark();
    getDeviceFirmwareVersion(
        context, deviceId,
        [&router = context.router, session, productId = *device->productID,
         completion = dizodi::detail::withinSession(session, completion)](std::optional<std::string> version,
                                                                          std::optional<KVXError> error) {
          if (!version || error) {
            if (completion) completion(std::nullopt, std::move(error));
            return;
          }
          // The revision is taken from the version the device just reported, so the cloud's answer
          // is for the hardware revision actually in use and not for the product as a whole.
          dizodi::device::requestFirmwareLatestVersion(
              router, productId, dizodi::device::revisionOf(*version),
              [current = *version, completion](std::optional<std::string> answer, std::optional<KVXError> error) {
                if (!completion) return;
                // A check of a service that went ends with that alone.
                if (dizodi::detail::isServiceGone(error)) return completion(std::nullopt, std::move(error));
                // A failed cloud request still yields a result: the completion gets the check with
                // currentVersion filled in and the error beside it. Callers must therefore look at
                // the error even when a value is present.
                dizodi::device::FirmwareCheck check;
                check.currentVersion = current;
                // An answer that came with an error, or in which no version is found, leaves
                // latestVersion and isLastestVersion at their defaults.
                const auto latest = answer && !error ? dizodi::device::latestVersionIn(*answer) : std::nullopt;
                if (latest) {
                  check.latestVersion = latest;
                  // Only equality counts as latest: a device ahead of the cloud's version gets
                  // false just as one behind it does.
                  check.isLastestVersion = dizodi::device::compareVersions(current, *latest) == 0;
                }
                completion(std::move(check), std::move(error));
              },
              session);
        });
  });
}

// Updates without naming a firmware: the path handed over holds the revision alone. If revisionOf
// gives "2", the device receives "rev2".
void KVXDeviceServices::requestUpdateFirmwareForDeviceWith(const std::string& deviceId,
                                                           dizodi::Completion<bool> completion) {
  const auto serviceCall = life_.call();
  dizodi::detail::runOnQueue(*context_.queue, [context = context_, deviceId, completion = std::move(completion)] {
    auto device = deviceId.empty() ? std::nullopt : context.cache.deviceWithUuid(deviceId);
    if (!device) return fail(completion, cannotFindTheDevice());
    if (!dizodi::device::isWifiBleProduct(device->productID)) {
      return fail(completion, KVXError::custom("Your device does not support the OTA feature.",
                                               KVXErrorCode::deviceNotFoundOrDeleted));
    }
    getDeviceFirmwareVersion(
        context, deviceId,
        [context, deviceId, completion](std::optional<std::string> version, std::optional<KVXError> error) {
          // Without the version the device's revision is unknown: an address
          // without it could hand the device another revision's firmware.
          if (error) return fail(completion, *error);
          // Covers an exchange that ended without an error but also without a version; the
          // dereference below relies on it.
          if (!version) {
            return fail(completion,
                        KVXError::custom("The device did not report its firmware version", KVXErrorCode::unknow));
          }
          publishOta(context, deviceId, "rev" + dizodi::device::revisionOf(*version), completion);
        });
  });
}

// Updates to the firmware the caller names, but only if its revision equals that of the version
// the device reports. The query is made first, so a mismatch ends the update before any address is
// published.
void KVXDeviceServices::requestUpdateFirmwareForDeviceWith(const std::string& deviceId, const std::string& firmware,
                                                           dizodi::Completion<bool> completion) {
  const auto serviceCall = life_.call();
  dizodi::detail::runOnQueue(*context_.queue, [context = context_, deviceId, firmware,
                                               completion = std::move(completion)] {
    auto device = deviceId.empty() ? std::nullopt : context.cache.deviceWithUuid(deviceId);
    if (!device) return fail(completion, cannotFindTheDevice());
    if (!dizodi::device::isWifiBleProduct(device->productID)) {
      return fail(completion, KVXError::custom("Your device does not support the OTA feature.", KVXErrorCode::unknow));
    }
    // A version query ended by its session is no revision mismatch: the
    // update says the session ended, and sends nothing.
    getDeviceFirmwareVersion(context, deviceId,
                             [context, deviceId, firmware,
                              completion = dizodi::detail::withinSession(context.router.sessionMark(), completion)](
                                 std::optional<std::string> version, std::optional<KVXError> error) {
                               // Nor is the end of a query whose service went.
                               if (dizodi::detail::isServiceGone(error)) return fail(completion, *error);
                               const auto revision = dizodi::device::revisionOf(firmware);
                               // The order matters: the version is dereferenced only once it is
                               // known to be there. Failures not singled out above, such as a
                               // device that does not answer in time, are reported as a mismatch
                               // too, not with their own error.
                               if (!version || error || dizodi::device::revisionOf(*version) != revision) {
                                 return fail(completion, revisionMismatch());
                               }
                               // The path names the revision and then the firmware: revision "2"
                               // with firmware "abc" gives "rev2/abc".
                               publishOta(context, deviceId, "rev" + revision + "/" + firmware, completion);
                             });
  });
}

// Sends the caller's path as it is: the product is not checked for OTA support and the device is
// not asked for its version, as both update methods do first. The device still has to be cached,
// with a productID and an eid.
void KVXDeviceServices::publishOtaInfo(const std::string& deviceId, const std::optional<std::string>& firmwarePath,
                                       dizodi::Completion<bool> completion) {
  publishOta(context_, deviceId, firmwarePath, std::move(completion));
}
