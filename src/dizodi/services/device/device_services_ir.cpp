// The device service's infrared remotes: the remote catalogue, verify
// commands, hub availability, learning mode and adding catalogue remotes.
// (Learned fan remotes are in ir_fan_remote.cpp.)
#include <algorithm>
#include <utility>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/internal/library_queue.h"
#include "dizodi/platform/log.h"
#include "dizodi/records/home/group.h"
#include "dizodi/records/home/location.h"
#include "dizodi/records/ir/ac_state_word.h"
#include "dizodi/messages/device_messages.h"
#include "dizodi/messages/ir_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/device_control_helper.h"
#include "dizodi/hub/hub_target.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/device/internal/device_service_state.h"
#include "dizodi/services/device/ir_remote_records.h"
#include "dizodi/services/device/ir_requests.h"

namespace {

using dizodi::hub::HubExchange;
using dizodi::hub::HubRequest;
using dizodi::hub::HubStream;
using dizodi::hub::ReplyVerdict;

// The entry under this key is not a command: zipFrame puts it as the header in front of the code
// of every key it sends.
constexpr std::int64_t kSharedKey = 65534;
// Used with kPowerOffKey when a verify command sets the power and nothing else; other AC
// combinations get a computed key.
constexpr std::int64_t kPowerOnKey = 65535;
constexpr std::int64_t kPowerOffKey = 0;
constexpr const char* kIrGroupAddress = "49152";

void irLog(const std::string& text) { dizodi::logLine("DIZodi: IR: " + text); }

// Used for eids in topics: an absent one becomes an empty level, and it is left to the topic code
// to deal with it.
std::string decimalOr(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : std::string(); }

// "[18, 52]". Appended piece by piece: GCC 12 at -O2 warns (wrongly) of
// overlapping copies for "[" + std::to_string(...).
std::string tIdText(const dizodi::detail::TransactionId& tId) {
  std::string text = "[";
  text += std::to_string(tId[0]);
  text += ", ";
  text += std::to_string(tId[1]);
  text += ']';
  return text;
}
// A reply's tId [18, 52] is logged as "Optional([18, 52])", a missing one as "nil".
std::string optionalTIdText(const std::optional<dizodi::detail::TransactionId>& tId) {
  return tId ? "Optional(" + tIdText(*tId) + ")" : std::string("nil");
}

// For failures found before a request has started. They are handed to the library queue, so the
// methods here do not call the completion directly from their own body. The completion is copied
// because the caller's reference may be gone when the queue gets to it.
template <class T>
void completeOnQueue(dizodi::platform::Scheduler& queue, const dizodi::Completion<T>& completion, KVXError error) {
  if (!completion) return;
  dizodi::detail::runOnQueue(queue, [completion, error = std::move(error)] { completion(std::nullopt, error); });
}

// The code-set entry of `key`: the first entry with that key decides.
std::optional<std::string> codeOf(const std::vector<KVXIrRemoteCmdZipData>& codes, std::int64_t key) {
  // A linear search, so the code set may be in any order.
  auto it = std::find_if(codes.begin(), codes.end(), [key](const auto& c) { return c.key == key; });
  if (it == codes.end()) return std::nullopt;
  return it->ird;
}

// The zipped-code frame of `key` and the shared entry, or nothing (logged).
std::optional<KVXIrRemoteZipControlMessage> zipFrame(const KVXIrRemoteInfo& remote, std::int64_t key) {
  // Reports its own failures to the log and returns nothing, so callers just skip the sending. An
  // absent code set and an empty one are treated alike.
  if (!remote.remoteCmdData || remote.remoteCmdData->empty()) {
    irLog("verify command not sent: the remote has no codes");
    return std::nullopt;
  }
  // Both entries are required: the code of the key itself and the shared one under 65534. Either
  // one missing stops the command.
  auto data = codeOf(*remote.remoteCmdData, key);
  auto header = codeOf(*remote.remoteCmdData, kSharedKey);
  if (!data || !header) {
    irLog("verify command not sent: no code for key " + std::to_string(key) + (header ? "" : " or no shared entry"));
    return std::nullopt;
  }
  auto frame = KVXIrRemoteZipControlMessage::make(*header, *data);
  // Two different failures: make() can refuse the codes, or succeed with a message that holds no
  // code. ok() has to be tested first, since the frame can be read only when it succeeded, and the
  // log text below makes the same distinction.
  if (!frame.ok() || !frame->hasCode()) {
    irLog("verify command not sent: " +
          (frame.ok() ? std::string("the codes are not hex") : frame.error().description()));
    return std::nullopt;
  }
  return std::move(frame).value();
}

}  // namespace

// ---- the catalogue ----

void KVXDeviceServices::getListIrRemotesInfoOf(KVXManufacturer manufacturer, KVXProductCategoryType deviceType,
                                               dizodi::Completion<std::vector<KVXIrRemoteInfo>> completion) {
  const auto serviceCall = life_.call();
  dizodi::ir::requestIrRemoteInfo(
      context_.router, manufacturer, deviceType,
      [manufacturer, deviceType, completion = std::move(completion)](std::optional<dizodi::ir::RemoteInfoAnswer> answer,
                                                                     std::optional<KVXError> error) {
        // The built-in protocol families are listed whether or not the request succeeded. A failed
        // request therefore still gives a list, together with the error, and a caller should look
        // at both.
        std::vector<KVXIrRemoteInfo> list;
        for (auto family : getListProtocolOf(manufacturer, deviceType)) {
          list.push_back(dizodi::ir::protocolRemoteInfo(family));
        }
        std::vector<KVXIrRemoteInfo> catalogue;
        if (answer) {
          for (auto& [name, info] : *answer) catalogue.push_back(std::move(info));
        }
        // Remote ids 7, absent and 3 come out as absent, 3, 7, because a missing id counts as 0.
        // The stable sort keeps equal ids in the order of the answer.
        std::stable_sort(catalogue.begin(), catalogue.end(),
                         [](const auto& a, const auto& b) { return a.rid.value_or(0) < b.rid.value_or(0); });
        // The protocol entries stay in front, in their own order; the sort covered the catalogue
        // part alone.
        list.insert(list.end(), std::make_move_iterator(catalogue.begin()), std::make_move_iterator(catalogue.end()));
        if (completion) completion(std::move(list), std::move(error));
      });
}

void KVXDeviceServices::getIrRemoteInfoDetailOf(const KVXDevice& device,
                                                dizodi::Completion<KVXIrRemoteInfo> completion) {
  const auto serviceCall = life_.call();
  // A remote's network address is hex text, and the request below wants the same number in
  // decimal: "0101" becomes "257".
  auto address = device.nwkAddr ? hexStringToBytes(*device.nwkAddr) : std::nullopt;
  std::optional<KVXManufacturer> brand;
  if (device.productInfos && !device.productInfos->empty()) {
    // The brand is read from the first product info. The emptiness test above guards front(), and
    // a value that is no known manufacturer leaves the brand unset.
    brand = dizodi::fromRawValue<KVXManufacturer>(device.productInfos->front());
  }
  auto type = getProductTypeBy(device.productID.value_or(""));
  // Address, brand and type are all needed for the request. Whichever is missing, the caller gets
  // the same error text.
  if (!address || !brand || !type) {
    completeOnQueue(*context_.queue, completion, KVXError::custom("Cannot get address", KVXErrorCode::unknow));
    return;
  }
  dizodi::ir::requestIrRemoteDetail(
      context_.router, std::to_string(bytesToUInt16(*address)), *brand, productCategoryType(*type),
      [completion = std::move(completion)](std::optional<dizodi::ir::RemoteInfoAnswer> answer,
                                           std::optional<KVXError> error) {
        // Only the first entry of the answer is used. An answer without entries and without an
        // error leaves both completion arguments empty, so a caller must not assume that one of
        // them is set.
        std::optional<KVXIrRemoteInfo> first;
        if (answer && !answer->empty()) first = std::move(answer->begin()->second);
        if (completion) completion(std::move(first), std::move(error));
      });
}

void KVXDeviceServices::getIrRemoteCommandDataOf(KVXManufacturer manufacturer, KVXProductCategoryType deviceType,
                                                 std::int64_t remoteId,
                                                 dizodi::Completion<std::vector<KVXIrRemoteCmdZipData>> completion) {
  const auto serviceCall = life_.call();
  // The answer is converted and passed on together with the error; unlike the learned codes below,
  // these are not stored in the cache here.
  dizodi::ir::requestIrRemoteCmd(context_.router, manufacturer, deviceType, remoteId,
                                 [completion = std::move(completion)](std::optional<dizodi::ir::CodeAnswer> answer,
                                                                      std::optional<KVXError> error) {
                                   if (completion) completion(dizodi::ir::codesOf(std::move(answer)), std::move(error));
                                 });
}

void KVXDeviceServices::getLearnedIrRemoteCommandDataOf(
    const KVXDevice& device, dizodi::Completion<std::vector<KVXIrRemoteCmdZipData>> completion) {
  const auto serviceCall = life_.call();
  // The uuid and mac are copied because the device reference may be gone when the answer comes.
  // The cache is held by reference and must outlive the request.
  dizodi::ir::requestIrRemoteRawData(
      context_.router, device.uuid.value_or(""),
      [&cache = context_.cache, uuid = device.uuid, mac = device.mac, completion = std::move(completion)](
          std::optional<dizodi::ir::CodeAnswer> answer, std::optional<KVXError> error) {
        // The cache is written before the completion runs, so a completion that reads the cache
        // finds the new codes. It gets a copy, since the codes are moved to the caller afterwards.
        auto codes = dizodi::ir::codesOf(std::move(answer));
        // A failed fetch is not an empty code set: the cached codes stay.
        if (!error) cache.setLearnedIrRemoteCommands(uuid, mac, codes);
        if (completion) completion(std::move(codes), std::move(error));
      });
}

// ---- verify commands ----

void KVXDeviceServices::sendVerifyIrAcRemoteCommand(const KVXDevice& hub, std::optional<bool> isSetPowerOn,
                                                    std::optional<KVXIrAcModeType> mode,
                                                    std::optional<std::int64_t> temperature,
                                                    std::optional<KVXIrAcFanType> fanSpeed,
                                                    const KVXIrRemoteInfo& remoteInfo) {
  // A remote described by an AC protocol needs no code set: its frame is built from the wanted
  // state. Other remotes, and AC ones without a protocol, go through the key lookup below. The
  // method returns nothing, so a failure shows up in the log alone.
  if (remoteInfo.protocolCtlType == KVXIrProtocolCtlType::KVIrPrtcAc && remoteInfo.acProtocol) {
    auto frame =
        KVIrRemoteAcProtocolCmdMessage::make(*remoteInfo.acProtocol, isSetPowerOn, mode, temperature, fanSpeed);
    if (!frame.ok()) {
      irLog("verify command not sent: " + frame.error().description());
      return;
    }
    return sendIrVerifyFrame(hub, frame.value());
  }
  std::int64_t key = 0;
  // Power on by itself gives key 65535 and power off gives 0. Power on with a temperature of 24 is
  // no longer power alone, so the key is the state word built from all four values; the same
  // happens when none of them is set.
  if (isSetPowerOn && !mode && !temperature && !fanSpeed) {
    key = *isSetPowerOn ? kPowerOnKey : kPowerOffKey;
  } else {
    key = dizodi::ir::buildIrAcStateWord(isSetPowerOn, mode, temperature, fanSpeed);
  }
  if (auto frame = zipFrame(remoteInfo, key)) sendIrVerifyFrame(hub, *frame);
}

void KVXDeviceServices::sendVerifyIrTVCommand(const KVXDevice& hub, KVXIrRemoteCmdType commandValue,
                                              const KVXIrRemoteInfo& remoteInfo) {
  // The command's raw value is itself the key in the code set, so no state word is needed.
  if (auto frame = zipFrame(remoteInfo, dizodi::rawValue(commandValue))) sendIrVerifyFrame(hub, *frame);
}

void KVXDeviceServices::sendIrVerifyFrame(const KVXDevice& hub, const KVXMsgBytes& frame) {
  // Hub and payload are copied into the queued work, so the caller may drop both at once. The
  // command is published without waiting for an answer.
  dizodi::detail::runOnQueue(
      *context_.queue, [&cache = context_.cache, control = context_.hub.control, hub, payload = frame.payloadData] {
        // The hub's root device (two absent ids never match), else the hub itself.
        const auto targetId = hub.rootUuid ? hub.rootUuid : hub.uuid;
        // Stays empty when there is no id to look up, the cache does not know the device, or that
        // device has no eid. In these cases the hub's own eid is used.
        std::optional<std::int64_t> eid;
        if (targetId) {
          if (auto root = cache.deviceWithUuid(targetId)) eid = root->eid;
        }
        if (!eid) eid = hub.eid;
        auto topic =
            control->homeTopic("IR verify command", dizodi::hub::HomeTopic::device, hub.locationID, decimalOr(eid));
        // homeTopic may return no topic, and then nothing is published.
        if (topic) control->publish(*topic, payload);
      });
}

// ---- hub availability ----

void KVXDeviceServices::getIRHubAvailable(const std::shared_ptr<const void>& observer, std::int64_t timeout,
                                          dizodi::Completion<KVXNetworkStatusMessage> completion) {
  const auto serviceCall = life_.call();
  auto request = KVXGetIRAvailableInfoMessage::make();
  if (!request.ok()) {
    completeOnQueue(*context_.queue, completion, request.error());
    return;
  }
  // The hubs of the selected home are asked as a group. The home is read now, so a later change of
  // selection does not move this request.
  auto selected = context_.cache.selectedLocation();
  auto levels = dizodi::hub::homeTopicLevels(context_.cache, dizodi::hub::HomeTopic::group,
                                             selected ? selected->uuid : std::nullopt, kIrGroupAddress);
  // Deliveries stop once the observer is gone; the time-out still comes.
  const std::weak_ptr<const void> owner = observer ? observer : std::shared_ptr<const void>(serviceObserver_);
  // Carries the parsed answer from the rule to onReply, which spares a second parse.
  auto status = std::make_shared<std::optional<KVXNetworkStatusMessage>>();
  auto rule = [&cache = context_.cache, tId = request->tId, owner, status](const dizodi::platform::MqttMessage& message,
                                                                           const std::optional<KVXIotMessage>& frame) {
    // The presence tests have to stay ahead of the reads of the same fields. Besides the tId, an
    // answer must be an IR notification whose first data value is 2; anything else leaves the wait
    // open.
    if (owner.expired() || !frame || frame->tId != tId || frame->cmdSection != KVXIotMessageSectionCmd::IR ||
        frame->cmdType != KVXIotMessageCmdType::NOTIFY_MSG || !frame->cmdData || (*frame->cmdData)[0] != 2) {
      return ReplyVerdict::skip();
    }
    KVXNetworkStatusMessage reply(message.payload, &cache);
    // One id that the cache can resolve is enough. An answer from a hub that is not in the cache
    // is skipped, so the caller is not told of hubs the app does not hold.
    const bool known = (reply.uuid && cache.deviceWithUuid(reply.uuid)) ||
                       (reply.eid && cache.deviceWithEid(*reply.eid)) || (reply.mac && cache.deviceWithMac(*reply.mac));
    if (!known) return ReplyVerdict::skip();
    *status = std::move(reply);
    // Delivered, not finished: other hubs may still answer until the time-out.
    return ReplyVerdict::deliver();
  };
  HubRequest r = HubRequest::forCommand(request.value(), std::move(levels), std::move(rule));
  r.streams = {HubStream::allNotify};
  r.timeoutKey = KVAddDeviceStatus::HUB_STATUS;
  r.timeoutSeconds = static_cast<double>(timeout);
  r.onReply = [status, completion](const dizodi::platform::MqttMessage&, const std::optional<KVXIotMessage>&) {
    // The status is moved out and the slot then cleared, so the next hub's answer starts from an
    // empty one.
    if (completion && *status) completion(std::move(**status), std::nullopt);
    status->reset();
  };
  // Comes after any number of answers, none included. This call has no status, so the caller can
  // tell it from an answer and treat it as the end.
  HubExchange::start(context_, std::move(r), [completion](dizodi::detail::Result<void> result) {
    if (completion) completion(std::nullopt, dizodi::detail::errorOf(std::move(result)));
  });
}

// ---- learning mode ----

dizodi::device::ServiceState::~ServiceState() {
  // The waits are swapped into a local list under the lock and ended after it is released.
  // Whatever end() sets off may then take the mutex itself.
  std::vector<std::pair<std::weak_ptr<const void>, HubExchange>> waits;
  {
    std::lock_guard lock(mutex_);
    waits.swap(learningWaits_);
  }
  for (auto& wait : waits) wait.second.end();
}

// Keeps at most one learning wait per observer: a new one ends the old one of the same observer.
// Entries whose observer is gone are cleared on the way, so the list does not grow with dead ones.
void dizodi::device::ServiceState::replaceLearningWait(const std::shared_ptr<const void>& observer,
                                                       HubExchange exchange) {
  std::vector<HubExchange> ended;
  {
    std::lock_guard lock(mutex_);
    // Two pointers belong to the same owner when neither comes before the other in owner order.
    // This needs no lock() and does not depend on the address held. With entries for A and for a
    // vanished B, a new wait for A ends both.
    auto same = [&](const auto& entry) {
      return entry.first.expired() || (!entry.first.owner_before(observer) && !observer.owner_before(entry.first));
    };
    // The exchanges are copied out first because the erase below destroys the entries that hold
    // them.
    for (auto& entry : learningWaits_) {
      if (same(entry)) ended.push_back(entry.second);
    }
    std::erase_if(learningWaits_, same);
    // Added after the erase; the new entry has the same observer and would otherwise be removed
    // with the old ones.
    learningWaits_.emplace_back(observer, std::move(exchange));
  }
  // Ended outside the lock, as in the destructor. By now the new exchange has been started by the
  // caller and is on the list.
  for (auto& e : ended) e.end();
}

void KVXDeviceServices::setIRRemoteLearningModeFor(KVXProductCategoryType deviceType, const KVXDevice& hub,
                                                   const std::shared_ptr<const void>& observer, bool isEnable,
                                                   dizodi::Completion<dizodi::ir::LearningResult> completion) {
  const auto serviceCall = life_.call();
  const bool ac = deviceType == KVXProductCategoryType::AC;
  if (!ac && deviceType != KVXProductCategoryType::FAN) {
    completeOnQueue(*context_.queue, completion,
                    KVXError::custom("This product is not support for IR Learning feature", KVXErrorCode::unknow));
    return;
  }
  // Switching off takes the same path as switching on: it sends a command and registers a wait,
  // which ends the earlier wait of the same observer.
  auto command = KVXSetIRLearningModeMessage::make(isEnable);
  if (!command.ok()) {
    completeOnQueue(*context_.queue, completion, command.error());
    return;
  }
  dizodi::logLine("tid =. " + tIdText(command->tId));
  const std::shared_ptr<const void> owner = observer ? observer : std::shared_ptr<const void>(serviceObserver_);
  using Outcome = std::pair<std::optional<dizodi::ir::LearningResult>, std::optional<KVXError>>;
  // The outer optional tells whether there is something to report; the pair inside holds either a
  // result or an error. The rule fills it and onReply empties it.
  auto outcome = std::make_shared<std::optional<Outcome>>();
  auto hubFailure = [] { return KVXError::custom("something wrong. please try again later", KVXErrorCode::unknow); };
  auto rule = [ac, tId = command->tId, weakOwner = std::weak_ptr<const void>(owner), outcome, hubFailure](
                  const dizodi::platform::MqttMessage& message, const std::optional<KVXIotMessage>& frame) {
    // Checked when a message arrives, so a vanished observer is noticed at the next message and
    // not at the moment it goes. The rule holds the observer weakly, since a strong pointer would
    // keep it alive for as long as the wait.
    if (weakOwner.expired()) return ReplyVerdict::finish();  // the observer is gone: the wait ends quietly
    const std::optional<dizodi::detail::TransactionId> replyTId = frame ? frame->tId : std::nullopt;
    if (ac) dizodi::logLine("AC - tid =. " + optionalTIdText(replyTId));
    // An absent tId never equals the request's, so a frame without one is skipped here as well.
    if (!frame || replyTId != tId || frame->cmdSection != KVXIotMessageSectionCmd::IR) {
      if (ac) dizodi::logLine("return - AC - tid =. " + optionalTIdText(replyTId));
      return ReplyVerdict::skip();
    }
    if (ac) {
      // A hub error is delivered and does not finish the wait: the caller hears of it, and a later
      // detection with the same tId can still be reported.
      if (frame->cmdType == KVXIotMessageCmdType::NOTIFY_ERROR) {
        dizodi::logLine("NOTIFY_ERROR - AC - tid =. " + optionalTIdText(replyTId));
        *outcome = Outcome{std::nullopt, hubFailure()};
        return ReplyVerdict::deliver();
      }
      if (frame->cmdType != KVXIotMessageCmdType::NOTIFY_MSG) return ReplyVerdict::skip();
      KVXIrProtocolDetectedInfoMessage detected(message.payload);
      // A notification without a recognised protocol is passed over in silence and the wait goes
      // on. A fan notification without data is reported as an error instead.
      if (!detected.irProtocol) return ReplyVerdict::skip();
      *outcome =
          Outcome{dizodi::ir::detectedRemoteInfo(*detected.irProtocol, detected.rawProtocolValue, detected.features),
                  std::nullopt};
      return ReplyVerdict::deliver();
    }
    dizodi::logLine("FAN - tid =. " + optionalTIdText(replyTId));
    if (frame->cmdType == KVXIotMessageCmdType::NOTIFY_MSG) {
      // Held by shared pointer because the learning result for a fan carries the whole message,
      // not a remote info as for AC.
      auto learned = std::make_shared<KVXIrFanRemoteInfoMessage>(message.payload);
      if (learned->irCmdHex && !learned->irCmdHex->empty()) {
        *outcome = Outcome{dizodi::ir::LearningResult(std::move(learned)), std::nullopt};
      } else {
        dizodi::logLine("Raw data invalid");
        *outcome = Outcome{std::nullopt, KVXError::custom("Raw data is invalid.", KVXErrorCode::unknow)};
      }
      return ReplyVerdict::deliver();
    }
    if (frame->cmdType == KVXIotMessageCmdType::NOTIFY_ERROR) {
      dizodi::logLine("NOTIFY_ERROR - FAN - tid");
      *outcome = Outcome{std::nullopt, hubFailure()};
      return ReplyVerdict::deliver();
    }
    // Other command types with this tId are neither a result nor an error, so they leave the wait
    // open.
    return ReplyVerdict::skip();
  };
  HubRequest r = HubRequest::forCommand(
      command.value(),
      dizodi::hub::homeTopicLevels(context_.cache, dizodi::hub::HomeTopic::device, hub.locationID, decimalOr(hub.eid)),
      std::move(rule));
  // Learning answers are awaited on the event stream, whereas the availability request listens to
  // allNotify.
  r.streams = {HubStream::event};
  // Without a time-out the wait lasts until it is replaced, its observer goes or the service state
  // is destroyed.
  r.timed = false;
  r.onReply = [outcome, completion](const dizodi::platform::MqttMessage&, const std::optional<KVXIotMessage>&) {
    // Taking the outcome leaves the slot empty, so one result cannot be reported twice while the
    // wait stays open for the next.
    auto taken = std::exchange(*outcome, std::nullopt);
    if (completion && taken) completion(std::move(taken->first), std::move(taken->second));
  };
  // The wait ends quietly when it is replaced or its observer goes; an
  // exchange that cannot start (no MQTT, a topic level it refuses) reports.
  state_->replaceLearningWait(
      owner, HubExchange::start(context_, std::move(r), [completion](dizodi::detail::Result<void> result) {
        // An end without an error says nothing to the caller. This differs from the availability
        // request, whose completion is always told of the end.
        auto error = dizodi::detail::errorOf(std::move(result));
        if (completion && error) completion(std::nullopt, std::move(error));
      }));
}

// ---- adding a catalogue remote ----

void KVXDeviceServices::addIrRemote(KVXIrProtocolCtlType protocolType, const KVXIrRemoteInfo& remoteInfo,
                                    KVXManufacturer manufacturer, const std::string& label, KVXProductType productType,
                                    const std::shared_ptr<KVXGroup>& group, const KVXDevice& toHub,
                                    dizodi::Completion<KVXDevice> completion) {
  const auto serviceCall = life_.call();
  auto models = getProductInfosOf(productType, context_.cache.productList());
  // Must come before models.front() below, which is undefined on an empty list.
  if (models.empty()) {
    completeOnQueue(*context_.queue, completion,
                    KVXError::custom("An error occurred, please try again later", KVXErrorCode::addDeviceFailed));
    return;
  }
  // The first matching model is the one recorded. A null group is allowed and gives a record
  // without a group id.
  auto record =
      dizodi::ir::buildIrRemoteRecord(protocolType, remoteInfo, manufacturer, label, productType, models.front(),
                                      group ? group->uuid : std::nullopt, toHub, irRecordState());
  if (!record.ok()) {
    completeOnQueue(*context_.queue, completion, record.error());
    return;
  }
  // The remote is saved through the general path for adding devices, as a list of one, and the
  // completion is adapted from a list to a single device.
  addDevices(
      {std::move(record).value()},
      [completion = std::move(completion)](std::optional<std::vector<KVXDevice>> added, std::optional<KVXError> error) {
        if (!completion) return;
        // The description of the original error is kept but its code is replaced, so callers find
        // addDeviceFailed whatever went wrong in this step.
        if (error)
          return completion(std::nullopt, KVXError::custom(error->description(), KVXErrorCode::addDeviceFailed));
        // Success without a device counts as a failure; this also guards front() below.
        if (!added || added->empty()) {
          return completion(std::nullopt, KVXError::custom("An error occurred, please try again later",
                                                           KVXErrorCode::addDeviceFailed));
        }
        completion(std::move(added->front()), std::nullopt);
      });
}

// Gathers what a new record needs from the current state of the app, read at the moment of the
// call. The location id stays at its default when no home is selected, and the endpoint and
// partner id become empty strings when they are not known, so building the record has to cope with
// these gaps.
dizodi::ir::RecordState KVXDeviceServices::irRecordState() const {
  dizodi::ir::RecordState state;
  if (auto selected = context_.cache.selectedLocation()) state.locationId = selected->uuid;
  state.endpoint = context_.hub.mqtt ? context_.hub.mqtt->mqttEndpoint().value_or("") : std::string();
  auto partner = context_.cache.partnerInfo();
  state.partnerId = partner && partner->partnerID ? *partner->partnerID : std::string();
  // Whole seconds, with the fraction cut off: 12.9 seconds give 12.
  state.unixSeconds = std::chrono::duration_cast<std::chrono::seconds>(dizodi::wallNow().time_since_epoch()).count();
  return state;
}
