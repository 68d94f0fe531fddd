/*
 * Ties a home to a partner camera account through the cached linking of service 64, which listing,
 * adding and unlinking look up afresh at their start instead of keeping it in a member. A missing
 * precondition ends such a call with an error before anything is sent. The answers of a refresh or
 * an unlink reach the cache through a weak pointer to the shared state, so they leave a released
 * service alone. Listing needs the customer host fixed in gBase, and the refresher puts a new
 * token into a repeated list request. Unlinking deletes the linking first and its devices
 * afterwards, one at a time.
 */
#include "dizodi/services/camera/qmx_camera_services.h"

#include <utility>

#include "dizodi/core/internal/service_gone.h"
#include "dizodi/core/library_mutex.h"
#include "dizodi/platform/log.h"
#include "dizodi/rest/api_client.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/records/home/group.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/camera/linking_requests.h"
#include "dizodi/services/camera/linking_services.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/device/internal/camera_add.h"

namespace {

// Used both to find the linking and to stamp record.link on an added camera, so lookup and stored
// records agree on one value.
constexpr std::int64_t kCameraLinkingService = 64;

// The first cached linking of service 64 (linkings without a service skipped).
std::optional<KVXLinkingInfo> cameraLinking(const KVXDataManager& cache) {
  for (auto& linking : cache.userLinkings()) {
    // The match is returned by value: callers hold a snapshot, and a token replaced in the cache
    // meanwhile does not show in it.
    if (linking.service == kCameraLinkingService) return linking;
  }
  return std::nullopt;
}

KVXError unknow(std::string text) { return KVXError::custom(std::move(text), KVXErrorCode::unknow); }

void storeRefreshedToken(KVXDataManager& cache, std::optional<KVXLinkingAuthenticateData> data,
                         std::optional<KVXError> error, const std::string& linkingUuid,
                         dizodi::Completion<KVXLinkingAuthenticateData> completion) {
  // The cache is written before the completion runs, so a caller that lists cameras from its
  // completion already finds the new token. The data is copied here because the next line moves it
  // away.
  if (data) cache.replaceLinkingInfo(linkingUuid, *data);
  if (completion) completion(std::move(data), std::move(error));
}

// Held across both the test and the assignment of gBase, so two simultaneous first calls cannot
// fix different roots.
dizodi::detail::LibraryMutex gBaseMutex;
std::optional<std::string>& gBase = *new std::optional<std::string>();  // never destroyed

}  // namespace

namespace dizodi::detail {

std::optional<std::string> qmxCameraCustomerBaseURL(const dizodi::rest::RestContext& context) {
  std::lock_guard lock(gBaseMutex);
  // Once set, the root is returned without looking at the settings again: a later change of host
  // or environment has no effect until resetQmxCameraCustomerBaseURL runs.
  if (!gBase) {
    auto hosts = context.hostSettings();
    const std::string origin =
        hostOrigin(context.production() ? hosts->qmxCameraCustomerProduction : hosts->qmxCameraCustomerStaging);
    // An empty origin is not remembered, so a host configured later is picked up by the next call.
    if (origin.empty()) return std::nullopt;
    gBase = origin + "/";
  }
  return gBase;
}

void resetQmxCameraCustomerBaseURL() {
  std::lock_guard lock(gBaseMutex);
  gBase.reset();
}

}  // namespace dizodi::detail

// shared_ copies the members, not the parameters, which have been moved from by then. This relies
// on context_ and collaborators_ being declared before shared_ in the class.
KVXQmxCameraServices::KVXQmxCameraServices(dizodi::ServiceContext context, Collaborators collaborators)
    : context_(std::move(context)),
      collaborators_(std::move(collaborators)),
      shared_(std::make_shared<Shared>(Shared{context_, collaborators_})) {}

std::optional<std::string> KVXQmxCameraServices::clientID() const {
  std::lock_guard lock(mutex_);
  return clientID_;
}

void KVXQmxCameraServices::setClientID(std::optional<std::string> clientID) {
  std::lock_guard lock(mutex_);
  clientID_ = std::move(clientID);
}

void KVXQmxCameraServices::config(const std::string& clientId) { setClientID(clientId); }

void KVXQmxCameraServices::authenticateWith(const std::string& code, dizodi::Completion<KVXLinkingInfo> completion) {
  const auto serviceCall = life_.call();
  // An empty function and a function that returns null are treated alike. The local pointer keeps
  // the linking service alive for the duration of the call.
  auto linking = collaborators_.linking ? collaborators_.linking() : nullptr;
  if (!linking) {
    if (completion) completion(std::nullopt, unknow("Linking service is not available"));
    return;
  }
  linking->addLinking(KVXLinkingServiceType::QMXCamera, code, std::move(completion));
}

void KVXQmxCameraServices::getListCamera(dizodi::Completion<std::vector<KVXQmxCameraDetail>> completion) {
  const auto serviceCall = life_.call();
  auto linking = cameraLinking(context_.cache);
  // Listing needs the access token but not the linking's uuid; adding and unlinking need the uuid
  // but not the token.
  if (!linking || !linking->info || !linking->info->accessToken) {
    if (completion) completion(std::nullopt, unknow("Cannot find linking info"));
    return;
  }
  auto base = dizodi::detail::qmxCameraCustomerBaseURL(context_.router.context());
  if (!base) {
    // The environment is tested as in qmxCameraCustomerBaseURL, so the log names the setting that
    // was found empty, while the caller gets a general message.
    dizodi::logLine(
        std::string("DIZodi: the host setting ") +
        (context_.router.context().production() ? "qmxCameraCustomerProduction" : "qmxCameraCustomerStaging") +
        " is not set (KVXApiClient::setHostSettings).");
    if (completion) completion(std::nullopt, unknow("The camera customer host is not configured"));
    return;
  }
  dizodi::Params params = dizodi::Params::object();
  // cameraListRefresher overwrites this same key when the request is repeated, so the two places
  // must use one name.
  params["token"] = *linking->info->accessToken;
  context_.router.request<KVXQmxListCameraResponse>(
      KVXApiRouter::getListQMXCamera(std::move(params), *base),
      [completion = std::move(completion)](std::optional<KVXQmxListCameraResponse> answer,
                                           std::optional<KVXError> error) {
        if (!completion) return;
        std::optional<std::vector<KVXQmxCameraDetail>> cameras;
        // Without an answer the list stays none, which keeps a failed request distinct from an
        // account that has no cameras.
        if (answer) cameras = std::move(answer->kvxQmxListCameraDetail);
        completion(std::move(cameras), std::move(error));
      });
}

void KVXQmxCameraServices::refreshTokenWith(const std::string& linkingUuid,
                                            dizodi::Completion<KVXLinkingAuthenticateData> completion) {
  const auto serviceCall = life_.call();
  dizodi::camera::requestRefreshLinkingToken(
      context_.router, linkingUuid,
      [weak = std::weak_ptr(shared_), linkingUuid, completion = std::move(completion)](
          std::optional<KVXLinkingAuthenticateData> data, std::optional<KVXError> error) mutable {
        // Locked only when the answer arrives: the pending request does not keep the service's
        // shared state alive.
        auto shared = weak.lock();
        if (!shared) return dizodi::detail::endGone(completion);
        storeRefreshedToken(shared->context.cache, std::move(data), std::move(error), linkingUuid,
                            std::move(completion));
      });
}

// Shares storeRefreshedToken with refreshTokenWith but uses the member context directly, so the
// service must be alive during the call.
void KVXQmxCameraServices::handleRefreshedToken(std::optional<KVXLinkingAuthenticateData> data,
                                                std::optional<KVXError> error, const std::string& linkingUuid,
                                                dizodi::Completion<KVXLinkingAuthenticateData> completion) {
  storeRefreshedToken(context_.cache, std::move(data), std::move(error), linkingUuid, std::move(completion));
}

void KVXQmxCameraServices::getCameraDetailWith(const KVXLinkingAuthenticateData&, const std::string&) {}

// The linking's uuid is fixed when the refresher is made. Its two functions cooperate through the
// shared token cell: refresh fills it, then updateRoute reads it.
std::optional<dizodi::rest::TokenRefresher> KVXQmxCameraServices::cameraListRefresher() {
  auto uuid = context_.cache.cameraLinkingUuid();
  if (!uuid) return std::nullopt;
  // The refreshed token, for the repeat's body and header.
  auto token = std::make_shared<std::optional<std::string>>();
  dizodi::rest::TokenRefresher refresher;
  refresher.key = "linking:" + *uuid;
  // The router may start the refresh after the service went: nothing of it is touched then.
  refresher.refresh = [this, life = life_.mark(), uuid = *uuid, token](dizodi::ErrorCompletion done) {
    if (life.gone()) {
      if (done) done(dizodi::detail::serviceGone());
      return;
    }
    refreshTokenWith(uuid, [token, done = std::move(done)](std::optional<KVXLinkingAuthenticateData> data,
                                                           std::optional<KVXError> error) {
      // An answer with neither data nor error would look like success to the waiting request, so
      // it is turned into an error.
      if (!error && !data) error = unknow("The camera linking's token could not be refreshed");
      // Filled before done runs, so updateRoute finds the token when the request is repeated.
      if (data) *token = data->accessToken;
      if (done) done(std::move(error));
    });
  };
  refresher.updateRoute = [token](KVXApiRouter& route) {
    // Without a new token, or for another route, the request stays as it was.
    if (!*token || route.caseValue() != KVXApiRouter::Case::getListQMXCamera) return;
    dizodi::Params params = route.params().is_object() ? route.params() : dizodi::Params::object();
    params["token"] = **token;
    // The other parameters and the URL are kept. Going through the factory again, instead of
    // editing the body alone, lets the header follow the new token.
    route = KVXApiRouter::getListQMXCamera(std::move(params), route.url());
  };
  return refresher;
}

void KVXQmxCameraServices::unlinkCurrentQMXCameraAccount(dizodi::Completion<bool> completion) {
  const auto serviceCall = life_.call();
  auto linking = cameraLinking(context_.cache);
  if (!linking || !linking->uuid) {
    if (completion) completion(false, unknow("Cannot find linking with QMX Camera type"));
    return;
  }
  auto linkingService = collaborators_.linking ? collaborators_.linking() : nullptr;
  if (!linkingService) {
    if (completion) completion(false, unknow("Linking service is not available"));
    return;
  }
  // Every link of the unlink belongs to the session it begins in.
  const auto session = context_.router.sessionMark();
  linkingService->deletedLinking(*linking->uuid, [weak = std::weak_ptr(shared_), session, uuid = *linking->uuid,
                                                  completion = std::move(completion)](
                                                     std::optional<bool> deleted,
                                                     std::optional<KVXError> error) mutable {
    // The session test comes before the result, even a successful one. The empty list is harmless,
    // because deleteLinkedDevices tests the session first and ends with the not-logged-in error.
    if (session.ended()) return deleteLinkedDevices(weak, session, {}, std::move(completion));
    // Both false and a missing value differ from true, so either counts as a refusal even when no
    // error came with it.
    if (error || deleted != true) {
      // Refused by the cloud: the devices stay.
      if (completion) {
        completion(false, error ? std::move(error)
                                : KVXError::custom("An error occurred, please try again later", KVXErrorCode::unknow));
      }
      return;
    }
    auto shared = weak.lock();
    if (!shared) return dizodi::detail::endGone(completion);
    std::vector<KVXDevice> linked;
    // Collected only after the linking is deleted, from the cache as it is then, so devices added
    // while the request was under way are included.
    for (auto& device : shared->context.cache.allDevices()) {
      if (device.linkID == uuid) linked.push_back(std::move(device));
    }
    deleteLinkedDevices(weak, session, std::move(linked), std::move(completion));
  });
}

// Handles one device per round and calls itself from the answer. With devices A and B it deletes
// A, continues with B, then gets an empty list and completes with true. Session and service are
// tested again in every round.
void KVXQmxCameraServices::deleteLinkedDevices(const std::weak_ptr<Shared>& weak,
                                               const dizodi::detail::SessionMark& session,
                                               std::vector<KVXDevice> devices, dizodi::Completion<bool> completion) {
  // The user who began the unlink has left: nothing more is deleted, under
  // another user's token or under none.
  if (session.ended()) {
    if (completion) completion(std::nullopt, KVXError::unAuthenticated());
    return;
  }
  auto shared = weak.lock();
  if (!shared) return dizodi::detail::endGone(completion);
  // A device without uuid cannot be named to the cloud: it is skipped.
  std::erase_if(devices, [](const KVXDevice& d) { return !d.uuid; });
  auto device = shared->collaborators.device ? shared->collaborators.device() : nullptr;
  // A missing device service also ends in true, since the linking itself is already deleted at
  // this point.
  if (devices.empty() || !device) {
    if (completion) completion(true, std::nullopt);
    return;
  }
  // Copied out before the vector is moved into the callback below.
  const std::string uuid = *devices.front().uuid;
  // The lambda refers to locals of this round, so it has to run before chainLink returns.
  dizodi::detail::chainLink(session, [&] {
    device->deleteDeviceWith(uuid,
                             [weak, session, uuid, devices = std::move(devices), completion = std::move(completion)](
                                 std::optional<KVXDevice>, std::optional<KVXError>) mutable {
                               // Runs whatever the deletion gave, so the list shrinks each round
                               // and the recursion ends. Entries sharing the uuid go together.
                               std::erase_if(devices, [&](const KVXDevice& d) { return d.uuid == uuid; });
                               deleteLinkedDevices(weak, session, std::move(devices), std::move(completion));
                             });
  });
}

void KVXQmxCameraServices::addCameraWith(const KVXQmxCameraDetail& deviceInfo, dizodi::ErrorCompletion completion) {
  const auto serviceCall = life_.call();
  auto linking = cameraLinking(context_.cache);
  if (!linking || !linking->uuid || !deviceInfo.serial) {
    if (completion) completion(unknow("Cannot find linking info"));
    return;
  }
  auto model = dizodi::detail::catalogueModel(context_.cache.productList(), KVXProductType::QMXCamera);
  auto device = collaborators_.device ? collaborators_.device() : nullptr;
  if (!model || !device) {
    // No catalogue model of the partner camera (products not fetched yet):
    // no record can be built.
    if (completion) completion(dizodi::detail::cameraAddFailed());
    return;
  }
  KVXDevice record = dizodi::detail::cameraDeviceRecord(*model, dizodi::detail::cameraDevicePlace(context_));
  record.label = deviceInfo.name;
  // The serial gets the prefix 40 and is lowercased: AB12 becomes 40ab12. The seriesNo below keeps
  // the serial as it was given.
  record.mac = dizodi::detail::asciiLowercased("40" + *deviceInfo.serial);
  // Without a group the record keeps whatever group cameraDeviceRecord gave it.
  if (deviceInfo.group) record.groupID = deviceInfo.group->uuid;
  record.link = kCameraLinkingService;
  // unlinkCurrentQMXCameraAccount finds the devices to delete by this id; a camera stored without
  // it would survive the unlink.
  record.linkID = linking->uuid;
  record.extraInfo->seriesNo = deviceInfo.serial;
  device->addDevices({std::move(record)}, dizodi::detail::cameraAddAnswer(nullptr, nullptr, std::move(completion)));
}
