#include "dizodi/facade/dizodi.h"

#include "dizodi/account/kivo_authen_handler.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/core/clock.h"
#include "dizodi/frames/msg_bytes.h"
#include "dizodi/platform/installation_id.h"
#include "dizodi/platform/library_queue.h"
#include "dizodi/rest/router.h"

#include <utility>

#include <date/tz.h>

DIZodi& DIZodi::shared() {
  // A function-local static is initialised once even under concurrent first use.
  static auto* facade = new DIZodi();  // never released
  return *facade;
}

// The services are made in a fixed order, each exactly once.
DIZodi::DIZodi()
    : user_(std::make_shared<KVXUserServices>()),
      product_(std::make_shared<KVXProductServices>()),
      device_(std::make_shared<KVXDeviceServices>()),
      scenario_(std::make_shared<KVXScenarioServices>()),
      schedule_(std::make_shared<KVXScheduleServices>()),
      automation_(std::make_shared<KVXAutomationServices>()),
      smart_(std::make_shared<KVXSmartServices>()),
      group_(std::make_shared<KVXGroupServices>()),
      qmxCamera_(std::make_shared<KVXQmxCameraServices>()),
      linking_(std::make_shared<KVXLinkingServices>()) {
  // Every frame the library builds carries this installation's id.
  dizodi::setSenderIdSource(clientDeviceUUID);
}

#define DIZODI_FIELD_ACCESSORS(Type, getter, setter, field) \
  Type DIZodi::getter() const {                             \
    std::lock_guard lock(mutex_);                           \
    return field;                                           \
  }                                                         \
  void DIZodi::setter(Type v) {                             \
    std::unique_lock lock(mutex_);                          \
    std::swap(field, v);                                    \
    lock.unlock(); /* the old value is released unlocked */ \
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
    customAuth = std::make_shared<KVXKivoAuthenHandler>();
  }
  setAuth(std::make_shared<KVXAuthServices>(std::move(customAuth), std::move(authMethod)));
}

void DIZodi::setTargetEnviroment(KVXNetworkEnvironment environment) {
  KVXApiClient::shared().setEnvironment(environment);
}

void DIZodi::config(std::string appKey, std::string appSecret, KVXConfigCompletion completion) {
  setAppCredentials(std::move(appKey), std::move(appSecret));
  KVXApiClient::shared().router().request<KVXPartnerBaseInfo>(
      KVXApiRouter::getBaseInfo(),
      [completion = std::move(completion)](std::optional<KVXPartnerBaseInfo> info, std::optional<KVXError> error) {
        if (info && !error) {
          KVXDataManager::shared().setPartnerInfo(std::move(info));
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

void DIZodi::refreshUserData(KVXErrorCompletion completion) {
  dizodi::detail::runOnLibraryQueue([this, completion = std::move(completion)]() mutable {
    if (partnerInfoComplete(KVXDataManager::shared().partnerInfo())) {
      reloadUserData(std::move(completion));
      return;
    }
    KVXApiClient::shared().router().request<KVXPartnerBaseInfo>(
        KVXApiRouter::getBaseInfo(),
        [this, completion = std::move(completion)](std::optional<KVXPartnerBaseInfo> info,
                                                   std::optional<KVXError> error) mutable {
          if (info && !error) {
            KVXDataManager::shared().setPartnerInfo(std::move(info));
            reloadUserData(std::move(completion));
            return;
          }
          if (completion) completion(std::move(error));
        });
  });
}

void DIZodi::reloadUserData(KVXErrorCompletion completion) {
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
          [this, service, completion](std::optional<std::string>, std::optional<KVXError> error) {
            if (error) {
              if (completion) completion(std::move(error));
              return;
            }
            service->getUserInfo([this, completion](std::optional<KVXError> error) {
              if (error) {
                if (completion) completion(std::move(error));
                return;
              }
              user()->getUserExtraInfo(
                  dizodi::detail::onLibraryQueueOnce<std::optional<KVXUserExtraInfo>, std::optional<KVXError>>(
                      [completion](std::optional<KVXUserExtraInfo> info, std::optional<KVXError> error) {
                        KVXDataManager::shared().handleUserExtraInfo(std::move(info), std::move(error), completion);
                      }));
            });
          }));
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
