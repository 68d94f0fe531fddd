// Activation codes: a code the cloud binds to a home, typed on a device that
// then registers itself, and the wait for the cloud's announcement of that
// device.
#include <utility>

#include "dizodi/core/internal/service_gone.h"
#include "dizodi/core/utf8.h"
#include "dizodi/platform/internal/library_queue.h"
#include "dizodi/frames/mqtt_evt_message.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/cache/session_scope.h"
#include "dizodi/cache/sync_event.h"
#include "dizodi/hub/device_control_helper.h"
#include "dizodi/hub/hub_exchange.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/services/device/device_requests.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/device/internal/hub_addressing.h"

namespace {

using dizodi::hub::HubExchange;
using dizodi::hub::HubRequest;
using dizodi::hub::HubStream;
using dizodi::hub::ReplyVerdict;

// As long as the code lives ("expireIn" of the request).
constexpr double kActivationSeconds = 120.0;

using DeviceFetch = std::function<void(const std::string& uuid, const dizodi::detail::SessionScope& session,
                                       dizodi::Completion<KVXDevice> completion)>;

// The id of a device another installation created or updated, from a change
// event of the cloud.
std::optional<std::string> announcedDevice(const dizodi::platform::MqttMessage& message,
                                           const std::string& ownInstallation) {
  auto text = dizodi::detail::utf8Text(message.payload);
  if (!text) return std::nullopt;
  auto event = KVXMqttEvtMessage::decode(*text);
  if (!event || !event->event) return std::nullopt;
  auto kind = dizodi::fromRawValue<KVXSyncEvent>(*event->event);
  if (kind != KVXSyncEvent::EDC && kind != KVXSyncEvent::EDU) return std::nullopt;
  if (event->fromid &&
      dizodi::detail::asciiLowercased(*event->fromid) == dizodi::detail::asciiLowercased(ownInstallation)) {
    return std::nullopt;
  }
  return event->id.value_or("");
}

// Waits up to 120 s for a device of `locationId` to be announced: each
// announced device is fetched (in the wait's session); the first of the home
// ends the wait. A sign-out ends the wait at once with "You are not logged
// in": nothing is fetched for it afterwards.
void awaitActivatedDevice(const dizodi::ServiceContext& context, const dizodi::detail::SessionScope& session,
                          const std::string& locationId, DeviceFetch fetch, dizodi::Completion<KVXDevice> completion) {
  struct Wait {
    HubExchange exchange;
    std::optional<KVXDevice> device;
  };
  auto wait = std::make_shared<Wait>();
  const auto own = KVXDeviceControlHelper::deviceUUID();
  HubRequest request;
  request.streams = {HubStream::event};
  request.session = session;
  request.rule = [own](const dizodi::platform::MqttMessage& m, const std::optional<KVXIotMessage>&) {
    return announcedDevice(m, own) ? ReplyVerdict::deliver() : ReplyVerdict::skip();
  };
  request.onReply = [own, locationId, fetch, session, weak = std::weak_ptr<Wait>(wait)](
                        const dizodi::platform::MqttMessage& m, const std::optional<KVXIotMessage>&) {
    fetch(*announcedDevice(m, own), session,
          [locationId, weak](std::optional<KVXDevice> device, std::optional<KVXError> error) {
            auto wait = weak.lock();
            if (!wait) return;
            if (error) return wait->exchange.end(std::move(error));
            if (!device || device->locationID != locationId) return;  // another home's device
            wait->device = std::move(device);
            wait->exchange.end();
          });
  };
  request.timeoutSeconds = kActivationSeconds;
  wait->exchange =
      HubExchange::start(context, std::move(request), [wait, completion](dizodi::detail::Result<void> result) mutable {
        auto device = std::move(wait->device);
        wait.reset();
        if (!completion) return;
        if (!result.ok()) return completion(std::nullopt, std::move(result).error());
        completion(std::move(device), std::nullopt);
      });
}

// The code request after the custom token, both in the activation's session.
using CodeRequest = std::function<void(const std::string& token, const dizodi::detail::SessionScope& session,
                                       dizodi::Completion<KVXActiveCode> completion)>;

void requestCode(const dizodi::detail::SessionScope& session, CodeRequest codeRequest,
                 dizodi::Completion<KVXActiveCode> completion) {
  auto scope = session;
  auto* router = scope.router();
  if (!router) {
    if (completion) completion(std::nullopt, dizodi::detail::SessionScope::endedError());
    return;
  }
  router->request<KVXCustomToken>(
      KVXApiRouter::getCustomToken(),
      [session, codeRequest, completion](std::optional<KVXCustomToken> answer, std::optional<KVXError> error) {
        if (answer && answer->token && !session.ended()) return codeRequest(*answer->token, session, completion);
        if (!completion) return;
        if (session.ended()) return completion(std::nullopt, dizodi::detail::SessionScope::endedError());
        completion(std::nullopt,
                   error ? std::move(*error)
                         : KVXError::custom("An error occurred, please try again later", KVXErrorCode::unknow));
      },
      session.call());
}

}  // namespace

void KVXDeviceServices::generateZumboxActiveCode(const std::string& locationId,
                                                 dizodi::Completion<KVXActiveCode> didGetCodeCompletion,
                                                 dizodi::Completion<KVXDevice> didAddDeviceCompletion) {
  const auto serviceCall = life_.call();
  startActivation(
      locationId,
      [&router = context_.router, &cache = context_.cache, locationId](const std::string& token,
                                                                       const dizodi::detail::SessionScope& session,
                                                                       dizodi::Completion<KVXActiveCode> completion) {
        dizodi::device::requestTvBoxCloudConfig(router, cache, token, locationId, std::move(completion),
                                                session.call());
      },
      std::move(didGetCodeCompletion), std::move(didAddDeviceCompletion));
}

void KVXDeviceServices::generateDeviceActiveCode(const std::string& locationId,
                                                 const std::optional<std::string>& verifyId,
                                                 dizodi::Completion<KVXActiveCode> didGetCodeCompletion,
                                                 dizodi::Completion<KVXDevice> didAddDeviceCompletion) {
  const auto serviceCall = life_.call();
  startActivation(
      locationId,
      [&router = context_.router, &cache = context_.cache, locationId, verifyId](
          const std::string& token, const dizodi::detail::SessionScope& session,
          dizodi::Completion<KVXActiveCode> completion) {
        dizodi::device::requestDeviceCloudConfig(router, cache, token, verifyId, locationId, std::move(completion),
                                                 session.call());
      },
      std::move(didGetCodeCompletion), std::move(didAddDeviceCompletion));
}

// The service is released on the library queue, where these tasks run: a
// task that finds its state gone finds the service gone, and ends its
// completions once with the gone-service error instead of reaching it.
void KVXDeviceServices::startActivation(const std::string& locationId, ActivationCodeRequest codeRequest,
                                        dizodi::Completion<KVXActiveCode> didGet,
                                        dizodi::Completion<KVXDevice> didAdd) {
  dizodi::detail::runOnQueue(*context_.queue,
                             [this, alive = std::weak_ptr(state_), locationId, codeRequest = std::move(codeRequest),
                              didGet = std::move(didGet), didAdd = std::move(didAdd)]() mutable {
                               if (alive.expired()) {
                                 dizodi::detail::endGone(didGet);
                                 return dizodi::detail::endGone(didAdd);
                               }
                               // The code and the wait belong to the session they start in.
                               const dizodi::detail::SessionScope session(context_);
                               requestCode(session, std::move(codeRequest), std::move(didGet));
                               awaitActivatedDevice(
                                   context_, session, locationId,
                                   [this, alive](const std::string& uuid, const dizodi::detail::SessionScope& session,
                                                 dizodi::Completion<KVXDevice> c) {
                                     if (alive.expired()) return dizodi::detail::endGone(c);
                                     getDeviceIn(uuid, session, std::move(c));
                                   },
                                   std::move(didAdd));
                             });
}

void KVXDeviceServices::removeZumboxActiveCode(const std::string& code, dizodi::Completion<bool> completion) {
  const auto serviceCall = life_.call();
  dizodi::device::requestRemoveCloudConfigCode(context_.router, code, std::move(completion));
}
