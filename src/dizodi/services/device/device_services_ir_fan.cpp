// The device service's learned fan remotes: the record built from the
// learned buttons (raw captures archived), its registration ("device/addir"),
// and the announcement to the hub with the wait for its answer.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "dizodi/platform/internal/library_queue.h"
#include "dizodi/platform/log.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/home/group.h"
#include "dizodi/records/ir/ir_raw_archive.h"
#include "dizodi/messages/join_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/hub_exchange.h"
#include "dizodi/hub/root_exchange.h"
#include "dizodi/services/device/device_requests.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/device/ir_remote_records.h"

namespace {

using dizodi::hub::HubExchange;
using dizodi::hub::HubRequest;
using dizodi::hub::HubStream;
using dizodi::hub::ReplyVerdict;
using Buttons = std::vector<std::shared_ptr<KVXIrFanRemoteInfoMessage>>;

// Replaces the protocol number of a remote in which at least one button is raw. Its two bytes are
// both 0xFF, the same pair isRaw looks for at the head of a button's command data.
constexpr std::uint16_t kRawProtocol = 0xFFFF;
constexpr std::uint16_t kDefaultProtocol = 3;
constexpr std::int64_t kProtocolCtlRawZip = 10;
// Stands in for a model whose second base value is 0. A raw remote overrides it with
// kProtocolCtlRawZip.
constexpr std::int64_t kProtocolCtlByProtocol = 8;
// The brand entry of the product infos when the first button names no manufacturer.
constexpr std::int64_t kNoBrand = 255;
// Seconds the hub has to answer the join message before the exchange ends with the time-out error.
constexpr double kJoinTimeout = 10.0;

// Null entries and buttons without a command never match, because an empty optional is unequal to
// any command.
bool hasButton(const Buttons& buttons, KVXIrLearningCmdType cmd) {
  return std::any_of(buttons.begin(), buttons.end(), [cmd](const auto& b) { return b && b->remoteCmdType == cmd; });
}

// Both leading bytes must be 0xFF. A button without command data counts as not raw.
bool isRaw(const KVXIrFanRemoteInfoMessage& b) {
  return b.cmdData && (*b.cmdData)[0] == 0xFF && (*b.cmdData)[1] == 0xFF;
}

// The captures of the raw path by button key; a button with an odd byte
// count drops any capture stored under its key.
dizodi::ir::CaptureSet captureSetOf(const Buttons& buttons) {
  dizodi::ir::CaptureSet set;
  for (const auto& b : buttons) {
    // Such a button is passed over and leaves an earlier capture under the same key alone, unlike
    // the odd count below. The pointers are not checked here: addIrFanRemote has already dropped
    // the null ones.
    if (!b->remoteCmdType || !b->irCmdBytes) continue;
    const auto key = dizodi::rawValue(*b->remoteCmdType);
    if (auto durations = dizodi::ir::durationsOf(*b->irCmdBytes)) {
      // A later button with the same key replaces the earlier capture. With three buttons of key 5
      // whose counts are even, odd, even, the first is stored, the second erases it and the third
      // is stored again.
      set[key] = std::move(*durations);
    } else {
      dizodi::logLine("Số lượng phần tử không phù hợp, phải là số chẵn.");
      set.erase(key);
    }
  }
  return set;
}

// Each archive entry goes to the first button with its key, or to a new
// button (TO_BE_DETERMINE for a key that names no command).
void mergeArchive(Buttons& buttons, const std::map<std::int64_t, std::string>& archive) {
  for (const auto& entry : archive) {
    const std::int64_t key = entry.first;
    const std::string& text = entry.second;
    // The search also covers buttons appended in earlier rounds of this loop. Buttons without a
    // command cannot match, so their own code text stays as it was.
    auto it = std::find_if(buttons.begin(), buttons.end(), [key](const auto& b) {
      return b->remoteCmdType && dizodi::rawValue(*b->remoteCmdType) == key;
    });
    // Where several buttons share a key, the first takes the archive text and the others keep what
    // they had.
    if (it != buttons.end()) {
      (*it)->irCmdHex = text;
      continue;
    }
    // Starts from an empty byte span and is then filled by hand. The byte list is set to present
    // but empty, since this button comes from the archive and has no capture of its own.
    auto added = std::make_shared<KVXIrFanRemoteInfoMessage>(std::span<const std::uint8_t>{});
    added->remoteCmdType =
        dizodi::fromRawValue<KVXIrLearningCmdType>(key).value_or(KVXIrLearningCmdType::TO_BE_DETERMINE);
    added->irCmdHex = text;
    added->irCmdBytes = std::vector<std::uint8_t>{};
    buttons.push_back(std::move(added));
  }
}

// Builds one code entry of the request. The key is a number when the button has a command and an
// empty string otherwise, so its JSON type varies. A missing code text is sent as an empty string.
dizodi::Params codeEntry(const KVXIrFanRemoteInfoMessage& b, const std::string& userId) {
  dizodi::Params entry;
  entry["ird"] = b.irCmdHex.value_or("");
  if (b.remoteCmdType) {
    entry["key"] = dizodi::rawValue(*b.remoteCmdType);
  } else {
    entry["key"] = "";
  }
  entry["userId"] = userId;
  return entry;
}

// The announcement of a new IR remote to its hub and the wait for the hub's
// answer: accepted, the record is cached and a resync asked for; refused, it
// is deleted from the cloud again; after 10 s of silence it stays in the
// cloud and the caller hears of the time-out. `ticket` is that of the request
// that made the record: one removed meanwhile is not cached again. `session`
// is the session the add began in: a refusal heard after it ended deletes
// nothing under another user's token.
void syncToHub(dizodi::ServiceContext context, const KVXDataManager::RecordTicket& ticket,
               std::function<void(const KVXDevice&)> resync, std::optional<KVXDevice> device,
               std::optional<KVXError> error, std::optional<KVXManufacturer> manufacturer,
               const dizodi::detail::SessionMark& session, dizodi::Completion<KVXDevice> completion) {
  // Holds completion by reference, so it serves the early returns of this function and nothing
  // later. Once completion is moved into the exchange's callback below, finish must not be called
  // any more.
  auto finish = [&completion](std::optional<KVXDevice> d, std::optional<KVXError> e) {
    if (completion) completion(std::move(d), std::move(e));
  };
  // A registration error keeps its description but gets the addDeviceFailed code, so the caller
  // sees one code for whatever stopped the registration.
  if (error) return finish(std::nullopt, KVXError::custom(error->description(), KVXErrorCode::addDeviceFailed));
  if (!device)
    return finish(std::nullopt,
                  KVXError::custom("An error occurred, please try again later", KVXErrorCode::addDeviceFailed));
  auto& cache = context.cache;
  KVXDevice record = std::move(*device);
  // Whatever product info the answer carried is dropped and taken from the cached product list
  // instead. A product id that the list lacks leaves the field empty.
  record.productInfo.reset();
  if (record.productID) {
    for (auto& m : cache.productList()) {
      if (m.productID == record.productID) {
        record.productInfo = std::move(m);
        break;
      }
    }
  }
  // The root uuid names the hub when there is one; otherwise the record's own uuid is looked up.
  // The hub must be in the cache, since its eid and topic levels are needed for the message.
  const auto hubId = record.rootUuid ? record.rootUuid : record.uuid;
  auto hub = hubId ? cache.deviceWithUuid(hubId) : std::nullopt;
  if (!hub) return finish(std::nullopt, KVXError::custom("Cannot find root device", KVXErrorCode::addDeviceFailed));
  // A manufacturer passed in wins, as with OTHER for raw remotes. Without one it is derived from
  // the record.
  if (!manufacturer) manufacturer = dizodi::ir::joinManufacturer(record);
  auto join = KVXSynNewDeviceJoinMessage::make(record, manufacturer, hub->eid, cache);
  if (!join.ok()) return finish(std::nullopt, join.error());

  // Shared by the reply rule and the final callback. A time-out and a refusal both arrive there as
  // errors, and this flag tells them apart, so that the remote is deleted again after a refusal
  // but not after silence.
  auto refused = std::make_shared<bool>(false);
  auto rule = [tId = join->tId, refused](const dizodi::platform::MqttMessage&,
                                         const std::optional<KVXIotMessage>& frame) {
    const dizodi::detail::SectionCmdExtra joined = KVXIotMessageDeviceSectionCmdExtra::DEVICE_SYNC_DEV_JOINED;
    // Frames of other transactions, sections or commands are skipped and the wait goes on. So is
    // the mere receipt of the command, which says nothing yet about whether the hub took the
    // remote. Any other matching frame that is not an error counts as acceptance.
    if (!frame || frame->tId != tId || frame->cmdSection != KVXIotMessageSectionCmd::Device ||
        frame->cmdSectionExtra != joined || frame->cmdType == KVXIotMessageCmdType::CONFIRM_SET_ACK_RECEIVED) {
      return ReplyVerdict::skip();
    }
    if (frame->cmdType == KVXIotMessageCmdType::NOTIFY_ERROR) {
      *refused = true;
      return ReplyVerdict::fail(KVXError::custom(
          "The device is unable to perform this task. Your remote code might not be supported", KVXErrorCode::unknow));
    }
    return ReplyVerdict::finish();
  };
  HubRequest r = HubRequest::forCommand(join.value(), dizodi::hub::deviceTopicLevels(cache, *hub), std::move(rule));
  r.streams = {HubStream::allNotify};
  r.timeoutKey = KVAddDeviceStatus::DEVICE_SCAN;
  r.timeoutSeconds = kJoinTimeout;
  r.timeoutError = KVXError::custom("Timeout for request add device", KVXErrorCode::unknow);
  // Cache and router are captured by reference and must outlive the exchange. The record, ticket
  // and session are copies, so the callback judges the state from when the add was made.
  HubExchange::start(context, std::move(r),
                     [&cache, &router = context.router, ticket, record, refused, session, resync = std::move(resync),
                      completion = std::move(completion)](dizodi::detail::Result<void> result) {
                       if (!result.ok()) {
                         // A refused remote is deleted again; after a time-out the record stays.
                         if (*refused) dizodi::device::requestDeleteDevice(router, record, nullptr, session);
                         if (completion) completion(std::nullopt, std::move(result).error());
                         return;
                       }
                       // The ticket decides whether the record still goes into the cache. The
                       // resync and the completion below run in either case, because the hub has
                       // accepted the remote.
                       cache.storeRecordIfKept(ticket, record.uuid, [&] {
                         cache.updateDeviceList(record, std::nullopt, KVXSyncEvent::EDC);
                       });
                       resync(record);
                       if (completion) completion(record, std::nullopt);
                     });
}

}  // namespace

// Works in two stages. It first builds the record and its codes from the learned buttons and posts
// them to the cloud, then hands the created record to syncToHub, which tells the hub and ends the
// add. Problems with the buttons or the archive end it before anything is sent.
void KVXDeviceServices::addIrFanRemote(const std::vector<std::shared_ptr<KVXIrFanRemoteInfoMessage>>& remoteInfos,
                                       const std::string& label, const std::shared_ptr<KVXGroup>& group,
                                       const KVXDevice& toHub, dizodi::Completion<KVXDevice> completion) {
  const auto serviceCall = life_.call();
  const auto session = context_.router.sessionMark();
  // Replaced before fail and the request callbacks copy it, so each end of this add passes through
  // the session wrapper.
  completion = dizodi::detail::withinSession(session, std::move(completion));
  // Delivers an early failure through the library queue instead of calling the completion
  // directly. It captures locals by reference and is meant for use within this function.
  auto fail = [&](KVXError error) {
    if (!completion) return;
    dizodi::detail::runOnQueue(*context_.queue,
                               [completion, error = std::move(error)] { completion(std::nullopt, error); });
  };
  // The merge works on copies: the app's buttons stay as they were.
  Buttons buttons;
  // Dropping null entries here is what lets the helpers above dereference the buttons without a
  // check.
  for (const auto& b : remoteInfos) {
    if (b) buttons.push_back(std::make_shared<KVXIrFanRemoteInfoMessage>(*b));
  }
  // The first fan remote product of the cached list serves as the model. Without one the record is
  // still built, but with no product id, no product infos and, unless the remote is raw, no
  // protocol control value.
  auto models = getProductInfosOf(KVXProductType::IR_Fan_Remote, context_.cache.productList());
  const std::optional<KVXProductModel> model =
      models.empty() ? std::nullopt : std::optional<KVXProductModel>(std::move(models.front()));

  // Two commands are present in any case; swing and speed depend on the learned buttons. This runs
  // before mergeArchive, so buttons that the archive adds do not extend the features.
  std::vector<std::int64_t> features{dizodi::rawValue(KVXCommandType::IR_SE), dizodi::rawValue(KVXCommandType::ONOFF)};
  if (hasButton(buttons, KVXIrLearningCmdType::SWING)) features.push_back(dizodi::rawValue(KVXCommandType::FAN_SWING));
  if (hasButton(buttons, KVXIrLearningCmdType::FAN_SPEED)) {
    features.push_back(dizodi::rawValue(KVXCommandType::FAN_SPEED));
  }

  // The first button speaks for the whole remote. If it has no protocol, or UNKNOWN or OTHER, the
  // default of 3 stays.
  std::uint16_t protocol = kDefaultProtocol;
  if (!buttons.empty() && buttons.front()->irProtocol && *buttons.front()->irProtocol != KVXIrProtocolType::UNKNOWN &&
      *buttons.front()->irProtocol != KVXIrProtocolType::OTHER) {
    protocol = static_cast<std::uint16_t>(dizodi::rawValue(*buttons.front()->irProtocol));
  }
  std::optional<std::int64_t> protocolCtl;
  if (model && model->baseInfo && model->baseInfo->size() >= 2) {
    // A second base value of 5 is used as it is, while 0 becomes 8. Fewer than two base values
    // leave the control value unset.
    protocolCtl = (*model->baseInfo)[1] != 0 ? (*model->baseInfo)[1] : kProtocolCtlByProtocol;
  }
  std::optional<KVXManufacturer> joinBrand;
  // One raw button turns the whole remote raw: the captures of all buttons that have a command and
  // bytes are then archived, not just those of the raw ones.
  if (std::any_of(buttons.begin(), buttons.end(), [](const auto& b) { return isRaw(*b); })) {
    // mergeArchive gives this command to archive keys that name no command. A learned button
    // already using it could not be told from those, so the add is refused.
    if (hasButton(buttons, KVXIrLearningCmdType::TO_BE_DETERMINE)) {
      return fail(KVXError::custom("Learned command key 65534 is reserved", KVXErrorCode::addDeviceFailed));
    }
    auto archive = dizodi::ir::archiveLearnedCaptures(captureSetOf(buttons));
    if (!archive) return fail(KVXError::custom("The learned codes cannot be archived", KVXErrorCode::addDeviceFailed));
    mergeArchive(buttons, *archive);
    // Set after the archive succeeded, these override the values taken from the first button and
    // the model.
    protocol = kRawProtocol;
    protocolCtl = kProtocolCtlRawZip;
    joinBrand = KVXManufacturer::OTHER;
  }

  KVXDeviceElementInfo first;
  // A copy, because the features themselves are moved into the record parts further down.
  first.attrs = features;
  first.deviceType = 0;
  first.attrInfos = std::vector<std::vector<std::int64_t>>{};
  auto elements = dizodi::ir::remoteElements(model, first);

  std::vector<std::int64_t> productInfos;
  if (model) {
    const auto brand =
        !buttons.empty() && buttons.front()->manufacturer ? dizodi::rawValue(*buttons.front()->manufacturer) : kNoBrand;
    const auto& category = model->categoryInfo;
    // Holds the brand and two category numbers, with 0 for a missing one. No manufacturer and
    // category {4, 7} give {255, 4, 7}; an empty category gives {255, 0, 0}.
    productInfos = {brand, category && !category->empty() ? (*category)[0] : 0,
                    category && category->size() > 1 ? (*category)[1] : 0};
  }
  KVXDevice record = dizodi::ir::newRemoteRecord(
      dizodi::ir::RemoteRecordParts{label, std::move(features), std::move(elements), std::move(productInfos),
                                    model ? model->productID : std::nullopt, group ? group->uuid : std::nullopt,
                                    protocol, protocolCtl},
      toHub, irRecordState());
  if (model && model->kvxProductExtraInfo) record.extraInfo->eventSupport = model->kvxProductExtraInfo->eventFeatures;

  auto user = context_.cache.userInfo();
  const std::string userId = user && user->userId ? *user->userId : std::string();
  dizodi::Params body;
  body["device"] = nlohmann::ordered_json(record.toJson());
  body["irdatas"] = nlohmann::ordered_json::array();
  // Includes the buttons that mergeArchive appended, so a raw remote can send more codes than the
  // app passed in.
  for (const auto& b : buttons) body["irdatas"].push_back(codeEntry(*b, userId));

  // Taken before the request leaves, so that a removal while the answer is on its way still counts
  // when syncToHub wants to cache the record.
  const auto ticket = context_.cache.recordRequestSent(dizodi::detail::ListKind::devices);
  context_.router.send(
      KVXApiRouter::addFanRemote(std::move(body)),
      [context = context_, ticket, resync = resync(), joinBrand, session,
       completion](dizodi::platform::HttpResult result) {
        // An answer that names no new record goes no further than the caller.
        dizodi::detail::complete<KVXDevice>(
            [&](std::optional<KVXDevice> device, std::optional<KVXError> error) {
              // Called for failures as well: syncToHub turns an error or a missing device into the
              // failed add.
              syncToHub(context, ticket, resync, std::move(device), std::move(error), joinBrand, session, completion);
            },
            dizodi::detail::decodeRecord<KVXDevice>(result, dizodi::detail::ErrorBodyKind::platform,
                                                    dizodi::detail::ExpectedRecord::created()));
      },
      [completion](KVXNetworkError) {
        // Without an answer there is no record to announce, so the hub is not contacted.
        if (completion) completion(std::nullopt, dizodi::detail::networkConnectionError());
      });
}

// Runs the same hub announcement for a record the caller already has. Ticket and session are taken
// at this call, so a removal or a session end is measured from here and not from the request that
// created the record.
void KVXDeviceServices::syncIrDeviceToHub(std::optional<KVXDevice> device, std::optional<KVXError> error,
                                          std::optional<KVXManufacturer> manufacturer,
                                          dizodi::Completion<KVXDevice> completion) {
  const auto session = context_.router.sessionMark();
  syncToHub(context_, context_.cache.recordRequestSent(dizodi::detail::ListKind::devices), resync(), std::move(device),
            std::move(error), manufacturer, session, dizodi::detail::withinSession(session, std::move(completion)));
}
