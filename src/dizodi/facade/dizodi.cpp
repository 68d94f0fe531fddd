#include "dizodi/facade/dizodi.h"

#include <atomic>
#include <date/tz.h>
#include <utility>

#include "dizodi/core/clock.h"
#include "dizodi/platform/installation_id.h"
#include "dizodi/platform/internal/library_queue.h"
#include "dizodi/frames/msg_bytes.h"
#include "dizodi/frames/record_lookup.h"
#include "dizodi/rest/rest_context.h"
#include "dizodi/rest/router.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/device_control_helper.h"
#include "dizodi/hub/local_network_helper.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/services/account/auth_services.h"
#include "dizodi/services/account/kivo_authen_handler.h"
#include "dizodi/services/account/user_services.h"
#include "dizodi/services/automation/automation_services.h"
#include "dizodi/services/automation/scenario_services.h"
#include "dizodi/services/automation/schedule_services.h"
#include "dizodi/services/camera/internal/assistant_sync.h"
#include "dizodi/services/camera/linking_services.h"
#include "dizodi/services/camera/qmx_camera_services.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/home/group_services.h"
#include "dizodi/services/product/product_services.h"
#include "dizodi/services/smart/smart_services.h"
#include "dizodi/services/sync/sync_services.h"
#include "dizodi/facade/internal/home_loader.h"
#include "dizodi/facade/internal/messaging_hooks.h"

using dizodi::rest::TokenRefresher;

// ---- the process's objects ----

DIZodi& DIZodi::shared() {
  // A function-local static is initialised once even under concurrent first use.
  static auto* facade = [] {
    auto* f = new DIZodi();  // never released
    // What only the process's facade installs: the cache the records' own
    // look-ups and the reply parsers read, and this installation's id in
    // every frame it sends.
    dizodi::detail::setProcessRecordLookup(f->cache_);
    dizodi::setSenderIdSource(clientDeviceUUID);
    return f;
  }();
  // What calls an app's code starts once the facade exists (a hook that
  // reaches for it from there finds it), by the first caller only; a call
  // from inside that start returns at once.
  static std::atomic<bool> started{false};
  if (!started.exchange(true)) facade->start();
  return *facade;
}

KVXDataManager& KVXDataManager::shared() { return *DIZodi::shared().cache_; }
KVXApiClient& KVXApiClient::shared() { return *DIZodi::shared().apiClient_; }
std::shared_ptr<KVXMqttHelper> KVXMqttHelper::shared() { return DIZodi::shared().hub_.mqtt; }
std::shared_ptr<KVXLocalNetworkHelper> KVXLocalNetworkHelper::shared() { return DIZodi::shared().hub_.localNetwork; }
std::shared_ptr<KVXDeviceControlHelper> KVXDeviceControlHelper::shared() { return DIZodi::shared().hub_.control; }

// ---- composition ----

namespace {

// A service whose destructor ends what it has under way: deleted on the
// library queue, where that state lives, wherever its last holder (the app,
// say, on a thread of its own) lets it go. Always posted, also from the
// queue, so a service let go from inside one of its own callbacks outlives
// them. A task dropped unrun still deletes it.
template <class T, class... Args>
std::shared_ptr<T> makeReleasedOnQueue(const std::shared_ptr<dizodi::platform::Scheduler>& queue, Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [queue](T* service) {
    queue->post([owned = std::make_shared<std::unique_ptr<T>>(service)] { owned->reset(); });
  });
}

}  // namespace

// What the REST client reads of this facade: its credentials, its client's
// hosts, its cache's partner. Services may keep it past the facade; closed,
// it hands out no credentials and keeps no token.
class DIZodi::RestAccess final : public dizodi::rest::RestContext {
 public:
  RestAccess(DIZodi& facade, std::shared_ptr<KVXDataManager> cache) : facade_(&facade), cache_(std::move(cache)) {}
  void attach(const KVXApiClient& client) { client_ = &client; }
  void close() { facade_ = nullptr; }

  bool production() const override { return client_->environmentByte() != 0; }
  std::shared_ptr<const dizodi::HostSettings> hostSettings() const override { return client_->hostSettings(); }
  std::optional<std::string> appKey() const override { return facade_ ? facade_->appKey() : std::nullopt; }
  std::optional<std::string> appSecret() const override { return facade_ ? facade_->appSecret() : std::nullopt; }
  std::optional<std::string> accessToken() const override { return facade_ ? facade_->accessToken() : std::nullopt; }
  void setAccessToken(std::optional<std::string> token) override {
    if (facade_) facade_->setAccessToken(std::move(token));
  }
  Credentials credentials() const override {
    if (!facade_) return {};
    std::lock_guard lock(facade_->mutex_);
    return {facade_->appKey_, facade_->appSecret_, facade_->accessToken_};
  }
  std::optional<std::string> partnerEndpoint() const override {
    auto partner = cache_->partnerInfo();
    return partner ? partner->firstEndpointURL() : std::nullopt;
  }
  std::optional<std::string> installationId() const override { return clientDeviceUUID(); }

 private:
  DIZodi* facade_;  // null once closed
  const std::shared_ptr<KVXDataManager> cache_;
  const KVXApiClient* client_ = nullptr;  // the client this context serves, which keeps it
};

DIZodi::DIZodi()
    : cache_(std::make_shared<KVXDataManager>()),
      restContext_(std::make_shared<RestAccess>(*this, cache_)),
      apiClient_(new KVXApiClient(*restContext_), [context = restContext_](KVXApiClient* client) { delete client; }) {
  restContext_->attach(*apiClient_);
  hub_.mqtt = KVXMqttHelper::make(
      *cache_, [this] { return apiClient_->hostSettings(); }, true);
  hub_.localNetwork = KVXLocalNetworkHelper::make([this] { return apiClient_->hostSettings(); });
  hub_.control = std::make_shared<KVXDeviceControlHelper>(
      hub_.mqtt, hub_.localNetwork, *cache_,
      [this] {
        auto service = auth();
        return service && service->isAuthenticated();
      },
      [this] { return std::optional(apiClient_->router().sessionMark()); });
  // The services' context keeps the cache and the REST client past this facade.
  struct KeptForServices {
    std::shared_ptr<KVXDataManager> cache;
    std::shared_ptr<KVXApiClient> apiClient;
  };
  auto kept = std::make_shared<const KeptForServices>(KeptForServices{cache_, apiClient_});
  context_ = std::make_unique<dizodi::ServiceContext>(
      dizodi::ServiceContext{apiClient_->router(), *cache_, hub_, dizodi::platform::libraryQueue(), std::move(kept)});
  homeLoader_ = std::make_unique<dizodi::detail::HomeLoader>(*this, *context_);

  // What the services ask of this facade, answered while it exists: nothing
  // (no neighbour, no resync) once it is gone.
  auto whileHere = [alive = std::weak_ptr<const void>(alive_)](auto ask) {
    return [alive, ask](auto&&... args) {
      using Answer = decltype(ask(args...));
      if (alive.expired()) return Answer();
      return ask(std::forward<decltype(args)>(args)...);
    };
  };

  // The services are made in a fixed order, each exactly once.
  const dizodi::ServiceContext& context = *context_;
  user_ = std::make_shared<KVXUserServices>(context);
  product_ = std::make_shared<KVXProductServices>(context);
  auto devices = makeReleasedOnQueue<KVXDeviceServices>(context.queue, context);
  // Resyncs are asked for once the post-sign-in load has made the sync service.
  auto resyncActive = whileHere([this] { return syncHelper() != nullptr; });
  auto resyncRequest = whileHere([this](const KVXDevice& device) {
    dizodi::detail::requestAssistantSyncIfNeeded(apiClient_->router(), *cache_, device);
  });
  devices->setAssistantSync({resyncActive, resyncRequest});
  device_ = std::move(devices);
  scenario_ = std::make_shared<KVXScenarioServices>(context);
  schedule_ = std::make_shared<KVXScheduleServices>(context);
  // The automation service reaches the smart service through the facade.
  automation_ = std::make_shared<KVXAutomationServices>(context, whileHere([this] { return smart(); }));
  smart_ = std::make_shared<KVXSmartServices>(
      context,
      KVXSmartServices::Neighbours{whileHere([this] { return schedule(); }), whileHere([this] { return scenario(); }),
                                   whileHere([this] { return automation(); })});
  group_ = std::make_shared<KVXGroupServices>(context);
  qmxCamera_ = std::make_shared<KVXQmxCameraServices>(
      context, KVXQmxCameraServices::Collaborators{whileHere([this] { return linking(); }),
                                                   whileHere([this] { return device(); })});
  linking_ = std::make_shared<KVXLinkingServices>(context, [resyncActive, resyncRequest](const KVXDevice& device) {
    if (resyncActive()) resyncRequest(device);
  });

  dizodi::detail::installMessagingHooks(*cache_, hub_);
  // The cache's device reload fetches through whichever device service the facade holds.
  cache_->setDeviceListFetch([this](dizodi::ErrorCompletion done) {
    auto service = device();
    if (!service) {
      if (done) done(KVXError::custom("The device service is not available", KVXErrorCode::unknow));
      return;
    }
    service->getAllDevices(
        [done = std::move(done)](std::optional<std::vector<KVXDevice>>, std::optional<KVXError> error) {
          if (done) done(std::move(error));
        });
  });

  // A 401 is repaired by refreshing the user's token; the partner camera list's
  // by refreshing the camera linking's token while the camera service is ours.
  KVXRouter& router = apiClient_->router();
  router.setDefaultRefresher([this]() -> std::optional<TokenRefresher> {
    auto service = auth();
    return service ? service->userRefresher() : std::nullopt;
  });
  router.setRefresher(KVXApiRouter::Case::getListQMXCamera, [this]() -> std::optional<TokenRefresher> {
    auto camera = std::dynamic_pointer_cast<KVXQmxCameraServices>(qmxCamera());
    if (!camera) return std::nullopt;
    auto refresher = camera->cameraListRefresher();
    // The service stays alive until its refresh completes.
    if (refresher) {
      refresher->refresh = [camera, refresh = std::move(refresher->refresh)](dizodi::ErrorCompletion done) {
        refresh(std::move(done));
      };
    }
    return refresher;
  });
}

void DIZodi::start() { hub_.mqtt->startAnnouncements(); }

DIZodi::~DIZodi() {
  alive_.reset();
  // Services the app keeps hold the REST client: from here on its every
  // request and every answer still under way ends as a transport failure,
  // and it reads nothing of this facade.
  apiClient_->router().close();
  restContext_->close();
  // They hold the hub link too: it stops here and reads nothing of this
  // facade afterwards. MQTT first, so that a local exchange ended here falls
  // back to nothing.
  hub_.mqtt->shutDown();
  hub_.localNetwork->shutDown();
  hub_.control->shutDown();
  // And the cache, which keeps nothing of the user and fetches nothing more.
  cache_->setDeviceListFetch(nullptr);
  cache_->clearUserData();
}

namespace {

// A replaced value is released unlocked, where the caller is.
template <class T>
void release(T) {}

// A replaced service is released on the library queue, where its state
// lives: its destructor ends what it has under way there. Always posted, also
// from the queue: a service replaced from inside one of its own callbacks
// outlives them. The task holds the service alone, nothing of the facade.
template <class T>
void release(std::shared_ptr<T> service) {
  if (!service) return;
  dizodi::platform::libraryQueue()->post([service = std::move(service)]() mutable { service.reset(); });
}

}  // namespace

#define DIZODI_FIELD_ACCESSORS(Type, getter, setter, field) \
  Type DIZodi::getter() const {                             \
    std::lock_guard lock(mutex_);                           \
    return field;                                           \
  }                                                         \
  void DIZodi::setter(Type v) {                             \
    std::unique_lock lock(mutex_);                          \
    std::swap(field, v);                                    \
    lock.unlock();                                          \
    release(std::move(v));                                  \
  }

DIZODI_FIELD_ACCESSORS(std::shared_ptr<KVXAuthServices>, auth, setAuth, auth_)
DIZODI_FIELD_ACCESSORS(std::shared_ptr<KVXiUserServices>, user, setUser, user_)
DIZODI_FIELD_ACCESSORS(std::shared_ptr<KVXiProductServices>, product, setProduct, product_)
DIZODI_FIELD_ACCESSORS(std::shared_ptr<KVXiDeviceServices>, device, setDevice, device_)
DIZODI_FIELD_ACCESSORS(std::shared_ptr<KVXiScenarioServices>, scenario, setScenario, scenario_)
DIZODI_FIELD_ACCESSORS(std::shared_ptr<KVXiScheduleServices>, schedule, setSchedule, schedule_)
DIZODI_FIELD_ACCESSORS(std::shared_ptr<KVXiAutomationServices>, automation, setAutomation, automation_)
DIZODI_FIELD_ACCESSORS(std::shared_ptr<KVXiSmartServices>, smart, setSmart, smart_)
DIZODI_FIELD_ACCESSORS(std::shared_ptr<KVXiGroupServices>, group, setGroup, group_)
DIZODI_FIELD_ACCESSORS(std::shared_ptr<KVXiSyncServices>, syncHelper, setSyncHelper, syncHelper_)
DIZODI_FIELD_ACCESSORS(std::shared_ptr<KVXiQmxCameraServices>, qmxCamera, setQmxCamera, qmxCamera_)
DIZODI_FIELD_ACCESSORS(std::shared_ptr<KVXiLinkingServices>, linking, setLinking, linking_)
DIZODI_FIELD_ACCESSORS(std::optional<std::string>, accessToken, setAccessToken, accessToken_)
DIZODI_FIELD_ACCESSORS(KVXSystemTarget, systemTarget, setSystemTarget, systemTarget_)

#undef DIZODI_FIELD_ACCESSORS

std::optional<std::string> DIZodi::appKey() const {
  std::lock_guard lock(mutex_);
  return appKey_;
}

std::optional<std::string> DIZodi::appSecret() const {
  std::lock_guard lock(mutex_);
  return appSecret_;
}

void DIZodi::setAppCredentials(std::optional<std::string> appKey, std::optional<std::string> appSecret) {
  std::lock_guard lock(mutex_);
  appKey_ = std::move(appKey);
  appSecret_ = std::move(appSecret);
}

void DIZodi::setCustomAuthenticate(KVXAuthMethod authMethod, std::shared_ptr<KVXiAuth> customAuth) {
  if (authMethod.is<KVXAuthMethod::withKivoAuthenticate>()) {
    customAuth = std::make_shared<KVXKivoAuthenHandler>(apiClient_->router());
  }
  // The hooks reach this facade only while it exists.
  const std::weak_ptr<const void> alive = alive_;
  KVXAuthServices::Session session{[this, alive](dizodi::ErrorCompletion done) {
                                     if (alive.expired()) {
                                       if (done) done(KVXAuthServices::instanceGone());
                                       return;
                                     }
                                     homeLoader_->loadAccountData(std::move(done));
                                   },
                                   [this, alive] {
                                     if (alive.expired()) return;
                                     homeLoader_->signedOut();
                                     // An app may still hold the sync service: it
                                     // keeps no token of the user.
                                     if (auto sync = std::dynamic_pointer_cast<KVXSyncServices>(syncHelper())) {
                                       sync->setGaAccessToken(std::nullopt);
                                     }
                                     setSyncHelper(nullptr);
                                   },
                                   alive};
  setAuth(
      std::make_shared<KVXAuthServices>(*context_, std::move(customAuth), std::move(authMethod), std::move(session)));
}

void DIZodi::setTargetEnviroment(KVXNetworkEnvironment environment) { apiClient_->setEnvironment(environment); }

void DIZodi::config(std::string appKey, std::string appSecret, ConfigCompletion completion) {
  setAppCredentials(std::move(appKey), std::move(appSecret));
  apiClient_->router().request<KVXPartnerBaseInfo>(
      KVXApiRouter::getBaseInfo(), [this, completion = std::move(completion)](std::optional<KVXPartnerBaseInfo> info,
                                                                              std::optional<KVXError> error) {
        if (info && !error) {
          cache_->setPartnerInfo(std::move(info));
          if (completion) completion(true, std::nullopt);
          return;
        }
        if (completion) completion(false, std::move(error));
      });
}

namespace {
bool partnerInfoComplete(const std::optional<KVXPartnerBaseInfo>& info) {
  return info && info->partnerID && info->firstEndpointURL();
}
}  // namespace

void DIZodi::refreshUserData(dizodi::ErrorCompletion completion) {
  dizodi::detail::runOnLibraryQueue([this, completion = std::move(completion)]() mutable {
    // The reload belongs to the session it began in: once that ends, no
    // further step goes out and the completion says so.
    const auto session = apiClient_->router().sessionMark();
    completion = dizodi::detail::withinSession(session, std::move(completion));
    if (partnerInfoComplete(cache_->partnerInfo())) {
      reloadUserData(std::move(completion));
      return;
    }
    apiClient_->router().request<KVXPartnerBaseInfo>(
        KVXApiRouter::getBaseInfo(),
        [this, session, completion](std::optional<KVXPartnerBaseInfo> info, std::optional<KVXError> error) mutable {
          if (info && !error && !session.ended()) {
            cache_->setPartnerInfo(std::move(info));
            reloadUserData(std::move(completion));
            return;
          }
          if (completion) completion(std::move(error));
        },
        session);
  });
}

void DIZodi::reloadUserData(dizodi::ErrorCompletion completion) {
  // Each step goes on only in the session the reload began in.
  const auto session = apiClient_->router().sessionMark();
  auto service = auth();
  auto handler = service ? service->customAuth() : nullptr;
  if (!handler) {
    // No declared method, or a method without a handler: nothing to reload with.
    if (completion) completion(KVXError::undefinedAuthMethod());
    return;
  }
  handler->getAccessToken(
      service->authMethod(),
      dizodi::detail::onLibraryQueueOnce<std::optional<std::string>, std::optional<KVXError>>(
          [this, service, session, completion](std::optional<std::string>, std::optional<KVXError> error) {
            if (error || session.ended()) {
              if (completion) completion(std::move(error));
              return;
            }
            service->getUserInfo([this, session, completion](std::optional<KVXError> error) {
              if (error || session.ended()) {
                if (completion) completion(std::move(error));
                return;
              }
              homeLoader_->loadAccountData(completion);
            });
          }));
}

void DIZodi::applicationWillEnterForeground() {
  dizodi::detail::runOnLibraryQueue([] {
    dizodi::platform::NotificationCenter::defaultCenter()->post(
        std::string(dizodi::detail::kWillEnterForegroundNotification));
  });
}

std::string DIZodi::version() const {
  const auto local = dizodi::userTimeZone()->to_local(std::chrono::floor<std::chrono::seconds>(dizodi::wallNow()));
  const date::year_month_day ymd{date::floor<date::days>(local)};
  return dizodi::detail::versionText(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                     static_cast<unsigned>(ymd.day()));
}

namespace dizodi::detail {
std::string versionText(int year, unsigned month, unsigned day) {
  return "1.0.2 (" + std::to_string(year) + "." + std::to_string(month) + "." + std::to_string(day) + ")";
}
}  // namespace dizodi::detail
