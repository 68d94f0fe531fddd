// Linking speakers of the home to the user's Spotify account: the link and
// unlink exchanges with the device through its hub, the record updates that
// follow them, and the three checks answered from the cache.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/internal/service_gone.h"
#include "dizodi/frames/spotify_linking_response.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/messages/firmware_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/cache/session_scope.h"
#include "dizodi/hub/hub_exchange.h"
#include "dizodi/hub/hub_target.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/services/camera/linking_requests.h"
#include "dizodi/services/camera/linking_services.h"
#include "dizodi/services/device/device_requests.h"

namespace {

constexpr std::int64_t kSpotify = 48;
// Applies when the caller passes no time-out of its own.
constexpr std::int64_t kDefaultTimeoutSeconds = 30;

using Resync = std::function<void(const KVXDevice&)>;

KVXError error(std::string text, KVXErrorCode code = KVXErrorCode::unknow) {
  return KVXError::custom(std::move(text), code);
}

// The first cached linking with service 48 (linkings without a service skipped).
std::optional<KVXLinkingInfo> spotifyLinking(const KVXDataManager& cache) {
  for (auto& linking : cache.userLinkings()) {
    if (linking.service == kSpotify) return linking;
  }
  return std::nullopt;
}

// Used to compare the linking id kept in a device record with a linking's uuid, so AB-1 and ab-1
// name the same linking.
bool sameIgnoringCase(const std::string& a, const std::string& b) {
  return dizodi::detail::asciiLowercased(a) == dizodi::detail::asciiLowercased(b);
}

// Accepts 0 to 65535: 65535 passes, while 65536, -1 and a missing eid do not. It must be checked
// before a command is built, because the code after it dereferences the eid.
bool fitsEid(const std::optional<std::int64_t>& eid) { return eid && *eid >= 0 && *eid <= 0xFFFF; }

// The device's answer to a link or unlink command: its transaction id and
// section Media; the hub's receipt is not the answer, any other kind is.
dizodi::hub::ReplyRule mediaAnswer(dizodi::detail::TransactionId tId) {
  return [tId](const dizodi::platform::MqttMessage&, const std::optional<KVXIotMessage>& frame) {
    // A message that could not be read as a frame arrives as none and is skipped, so the wait goes
    // on.
    if (!frame || frame->tId != tId || frame->cmdSection != KVXIotMessageSectionCmd::Media) {
      return dizodi::hub::ReplyVerdict::skip();
    }
    // The receipt can carry the same transaction id and section, hence the separate test.
    // Finishing only says that the device answered; whether it agreed is read from the payload by
    // the caller.
    if (frame->cmdType == KVXIotMessageCmdType::CONFIRM_SET_ACK_RECEIVED) return dizodi::hub::ReplyVerdict::skip();
    return dizodi::hub::ReplyVerdict::finish();
  };
}

// Sends `command` to the device's command topic and waits for its answer:
// `done` gets the answer's payload, or the time-out (or the refusal of a
// device whose home is none of the user's).
void exchangeWithDevice(const dizodi::ServiceContext& context, const KVXMsgBytes& command, const KVXDevice& device,
                        std::optional<std::int64_t> timeout,
                        std::function<void(std::vector<std::uint8_t>, std::optional<KVXError>)> done) {
  // Requires a device whose eid is set, since the eid becomes a topic level in decimal: 258 gives
  // "258". Both callers check it with fitsEid first.
  auto request =
      dizodi::hub::HubRequest::forCommand(command,
                                          dizodi::hub::homeTopicLevels(context.cache, dizodi::hub::HomeTopic::device,
                                                                       device.locationID, std::to_string(*device.eid)),
                                          mediaAnswer(command.tId));
  request.streams = {dizodi::hub::HubStream::notify};
  request.timeoutKey = KVAddDeviceStatus::HUB_STATUS;
  request.timeoutSeconds = static_cast<double>(timeout.value_or(kDefaultTimeoutSeconds));
  // Shared by the two callbacks: onReply fills it and the completion below empties it. After a
  // time-out it is still empty, so `done` must look at the error before the payload.
  auto answer = std::make_shared<std::vector<std::uint8_t>>();
  request.onReply = [answer](const dizodi::platform::MqttMessage& message, const std::optional<KVXIotMessage>&) {
    *answer = message.payload;
  };
  dizodi::hub::HubExchange::start(context, std::move(request),
                                  [answer, done = std::move(done)](dizodi::detail::Result<void> result) {
                                    done(std::move(*answer), dizodi::detail::errorOf(std::move(result)));
                                  });
}

// Sends the record with its linkingSpotifyId set (or cleared), then, when the
// cloud took it, stores it in the cache and asks for a resync; `then` runs
// after the answer, whatever it was. The request is made for `call`.
void updateSpotifyRecord(const dizodi::ServiceContext& context, const KVXDevice& device,
                         std::optional<std::string> linkingSpotifyId, const Resync& resync, std::function<void()> then,
                         dizodi::detail::RequestCall call = {}) {
  // The change is kept as a function because it is needed twice: on the record to send, and again
  // in storeUpdatedDevice when the answer is stored. The id is therefore copied, not moved, on
  // each run. A record without extraInfo is left unchanged.
  const dizodi::device::DeviceEdit link = [id = std::move(linkingSpotifyId)](KVXDevice& d) {
    if (d.extraInfo) d.extraInfo->linkingSpotifyId = id;
  };
  // Built from the cache as it is after the device's exchange.
  auto linked = dizodi::device::editedDevice(context.cache, device, link);
  // Taken before the request goes out and carried by the callback, so that the store can relate
  // the answer to the moment of sending.
  const auto ticket = context.cache.recordRequestSent(dizodi::detail::ListKind::devices);
  dizodi::device::requestUpdateDevice(
      context.router, linked,
      [&cache = context.cache, ticket, linked, link, resync, then = std::move(then)](std::optional<KVXDevice> answer,
                                                                                     std::optional<KVXError> error) {
        if (answer && !error) {
          dizodi::device::storeUpdatedDevice(cache, ticket, linked, *answer, link, nullptr);
          // The resync gets the record as it was sent, not the cloud's answer.
          if (resync) resync(linked);
        }
        if (then) then();
      },
      std::move(call));
}

}  // namespace

bool KVXLinkingServices::checkAccountIsLinkingSpotify() { return spotifyLinking(context_.cache).has_value(); }

// An id in the device record is not enough: it must also match the uuid of a linking still in the
// cache, so a device whose linking was removed counts as not linked. The linking's service is not
// compared here.
bool KVXLinkingServices::checkDeviceIsLinkingSpotify(const std::string& deviceUUID) {
  auto device = context_.cache.deviceWithUuid(deviceUUID);
  if (!device || !device->extraInfo || !device->extraInfo->linkingSpotifyId) return false;
  const std::string& linked = *device->extraInfo->linkingSpotifyId;
  for (const auto& linking : context_.cache.userLinkings()) {
    // An empty id could match an empty uuid; that match is answered with false.
    if (linking.uuid && sameIgnoringCase(*linking.uuid, linked)) return !linked.empty();
  }
  return false;
}

bool KVXLinkingServices::isRequirePasswordToLinkingSpotifyForDeviceWith(const std::string& deviceUUID) {
  auto device = context_.cache.deviceWithUuid(deviceUUID);
  // Every doubtful case in this method answers true, so the user is asked for a password rather
  // than sent into a link that lacks credentials.
  if (!device) return true;
  auto needsPassword = [](const KVXLinkingInfo& linking) {
    return !linking.extraInfo || !linking.extraInfo->credentials || linking.extraInfo->credentials->empty();
  };
  const auto linkings = context_.cache.userLinkings();
  // A device that already names a linking is judged by that linking alone. If it is no longer
  // cached the answer is true, without falling back to another Spotify linking.
  if (device->extraInfo && device->extraInfo->linkingSpotifyId && !device->extraInfo->linkingSpotifyId->empty()) {
    for (const auto& linking : linkings) {
      if (linking.service == kSpotify && linking.uuid &&
          sameIgnoringCase(*linking.uuid, *device->extraInfo->linkingSpotifyId)) {
        return needsPassword(linking);
      }
    }
    return true;
  }
  // A device without a linking of its own is judged by the first Spotify linking, the one
  // linkingDeviceToSpotifyWith would use.
  auto first = spotifyLinking(context_.cache);
  return !first || needsPassword(*first);
}

// Runs in steps, each started from the answer of the one before: the exchange with the device, the
// update of its record, then, if the device returned credentials, their upload to the cloud. Only
// the exchange decides between success and failure; the later steps are reported as true even if
// the cloud refuses them.
void KVXLinkingServices::linkingDeviceToSpotifyWith(const std::string& deviceUUID,
                                                    const std::optional<std::string>& spotifyAccountPassword,
                                                    std::optional<std::int64_t> timeout, std::shared_ptr<const void>,
                                                    dizodi::Completion<bool> completion) {
  const auto serviceCall = life_.call();
  // Refers to the completion instead of owning it, so it may only be used until the completion is
  // moved into the held one below.
  auto fail = [&](KVXError e) {
    if (completion) completion(std::nullopt, std::move(e));
  };
  auto device = context_.cache.deviceWithUuid(deviceUUID);
  if (!device) return fail(error("Device not found", KVXErrorCode::deviceNotFoundOrDeleted));
  auto spotify = spotifyLinking(context_.cache);
  if (!spotify || !spotify->info || !spotify->info->id) return fail(error("Cannot get spotify account id"));
  std::optional<std::string> credentials;
  // Stored credentials are used only when no password is given. The test is for presence, so an
  // empty password still counts as given and leaves the credentials none.
  if (!spotifyAccountPassword) {
    if (spotify->extraInfo) credentials = spotify->extraInfo->credentials;
    if (!credentials || credentials->empty()) {
      return fail(error("Credential is nil, you must provide a password to link the device."));
    }
  }
  if (!fitsEid(device->eid)) return fail(error("Cannot get eid for device linking", KVXErrorCode::addDeviceFailed));
  auto command =
      KVXSpotifyLinkingDeviceMessage::make(*device->eid, *spotify->info->id, spotifyAccountPassword, credentials);
  if (!command.ok()) return fail(std::move(command).error());

  // Only the fact that a password was given goes into the callback, not the password.
  const bool withPassword = spotifyAccountPassword.has_value();
  // The link belongs to the session it starts in, also while the cloud
  // records it: a sign-out ends it at once, and nothing more is sent for it.
  const dizodi::detail::SessionScope session(context_);
  // So does the release of the service, also while the cloud records it.
  completion = dizodi::detail::heldByService(life_.mark(), context_.queue, std::move(completion));
  const dizodi::detail::SessionHeldCompletion<bool> held(session, context_.queue, std::move(completion));
  const auto end = [held](std::optional<bool> linked, std::optional<KVXError> failure) {
    // Two tests are needed: whether take() still had a completion to hand out, and whether the
    // caller passed one at all. Every outcome goes through here, so a completion already taken is
    // not run again.
    if (auto completion = held.take(); completion && *completion) (*completion)(linked, std::move(failure));
  };
  exchangeWithDevice(
      context_, command.value(), *device, timeout,
      [context = context_, resync = resync_, device = *device, spotify = *spotify, withPassword, session, held, end](
          std::vector<std::uint8_t> payload, std::optional<KVXError> failure) mutable {
        if (failure) return end(std::nullopt, std::move(failure));
        const KVXSpotifyLinkingDeviceResponse reply(payload);
        const bool returnedCredentials = reply.spotifyCredentials && !reply.spotifyCredentials->empty();
        // Without a password the notification type decides, and a refusal gives false with an
        // error. With a password the returned credentials are the proof instead: if they are
        // missing the result is none with an error, whatever the type.
        if (!withPassword && reply.cmdType != KVXIotMessageCmdType::NOTIFY_SUCESSS) {
          return end(false, error("Cannot linking device to Spotify"));
        }
        if (withPassword && !returnedCredentials) return end(std::nullopt, error("Cannot get spotify credential"));
        const std::string linkingUuid = spotify.uuid.value_or(std::string());
        auto finish = [context, session, held, end, linkingUuid,
                       credentials = returnedCredentials ? reply.spotifyCredentials : std::nullopt]() {
          // Tested again after each cloud answer, because the session or the service may have
          // ended while it was awaited.
          if (held.ended()) return;
          // The device returned no credentials, so there is nothing to upload and the link is
          // complete.
          if (!credentials) return end(true, std::nullopt);
          // The credentials the device returned go to the cloud; then the cached
          // linking is read again (without waiting for it).
          dizodi::camera::requestSyncSpotifyCredentials(
              context.router, linkingUuid, *credentials,
              [context, session, held, end, linkingUuid](std::optional<KVXLinkingInfo>, std::optional<KVXError>) {
                if (held.ended()) return;
                const auto ticket = context.cache.recordRequestSent(dizodi::detail::ListKind::linkings);
                // Tied to the session only, not to the held completion, which the end(true) below
                // uses up while this request is still under way.
                dizodi::camera::requestLinkingDetail(
                    context.router, linkingUuid,
                    [&cache = context.cache, ticket, linkingUuid](std::optional<KVXLinkingInfo> linking,
                                                                  std::optional<KVXError> error) {
                      if (!linking || error) return;
                      cache.storeRecordIfKept(ticket, linkingUuid, [&] {
                        cache.updateLinkingList(std::move(linking), linkingUuid, KVXSyncEvent::ELIEU);
                      });
                    },
                    session.call());
                // Reached whether or not the cloud took the credentials: the device is linked
                // already.
                end(true, std::nullopt);
              },
              session.call(held.callEnded()));
        };
        // Stores the linking's uuid in the device record, which is the id
        // checkDeviceIsLinkingSpotify looks for. `finish` runs even if the cloud refuses the
        // record.
        updateSpotifyRecord(context, std::move(device), spotify.uuid, resync, std::move(finish),
                            session.call(held.callEnded()));
      });
}

void KVXLinkingServices::unlinkDeviceToSpotifyWith(const std::string& deviceUUID, std::optional<std::int64_t> timeout,
                                                   std::shared_ptr<const void>, dizodi::Completion<bool> completion) {
  const auto serviceCall = life_.call();
  auto fail = [&](KVXError e) {
    if (completion) completion(std::nullopt, std::move(e));
  };
  auto device = context_.cache.deviceWithUuid(deviceUUID);
  if (!device) return fail(error("Cannot find device"));
  auto spotify = spotifyLinking(context_.cache);
  if (!spotify || !spotify->info || !spotify->info->id) return fail(error("Cannot get spotify linking info"));
  if (!fitsEid(device->eid)) return fail(error("Cannot get eid for device linking", KVXErrorCode::addDeviceFailed));
  // Unlike linking, unlinking does not insist on credentials: they are passed along when cached,
  // and otherwise the command is built without them.
  std::optional<std::string> credentials;
  if (spotify->extraInfo) credentials = spotify->extraInfo->credentials;
  auto command = KVXSpotifyUnLinkDeviceMessage::make(*device->eid, *spotify->info->id, std::nullopt, credentials);
  if (!command.ok()) return fail(std::move(command).error());

  exchangeWithDevice(context_, command.value(), *device, timeout,
                     [context = context_, resync = resync_, device = *device, completion = std::move(completion)](
                         std::vector<std::uint8_t> payload, std::optional<KVXError> failure) mutable {
                       if (failure) {
                         if (completion) completion(std::nullopt, std::move(failure));
                         return;
                       }
                       const KVXIotMessage reply(payload);
                       // Any other answer from the device is a plain refusal, reported as false
                       // without an error; errors are kept for an exchange that failed.
                       const bool confirmed = reply.cmdType == KVXIotMessageCmdType::NOTIFY_SUCESSS;
                       // The answer comes first; the record is cleared afterwards and the
                       // answer does not wait for it.
                       if (completion) completion(confirmed, std::nullopt);
                       // The none passed here clears the id. Until the cloud has taken the cleared
                       // record, checkDeviceIsLinkingSpotify can still answer true, even inside
                       // the completion that was just run.
                       if (confirmed) updateSpotifyRecord(context, std::move(device), std::nullopt, resync, nullptr);
                     });
}
