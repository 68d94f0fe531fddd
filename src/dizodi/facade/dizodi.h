#pragma once
// The library's entry object. The app reaches every service through
// DIZodi::shared(): it configures the library with its app key and secret,
// picks the environment, declares how users authenticate, and reloads the
// signed-in user's data on later launches.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dizodi/core/enum_table.h"
#include "dizodi/core/error.h"
#include "dizodi/core/library_mutex.h"
#include "dizodi/core/service_context.h"
#include "dizodi/rest/api_client.h"

class KVXAuthMethod;
class KVXiAuth;
class KVXAuthServices;
class KVXiUserServices;
class KVXiProductServices;
class KVXiDeviceServices;
class KVXiScenarioServices;
class KVXiScheduleServices;
class KVXiAutomationServices;
class KVXiSmartServices;
class KVXiGroupServices;
class KVXiSyncServices;
class KVXiQmxCameraServices;
class KVXiLinkingServices;

namespace dizodi::rest {
class RestContext;
}  // namespace dizodi::rest
namespace dizodi::detail {
class HomeLoader;
}  // namespace dizodi::detail

enum class KVXSystemTarget { CLIENT, ADMIN };

template <>
struct dizodi::EnumTraits<KVXSystemTarget> {
  using Raw = std::string_view;
  static constexpr std::array cases{
      EnumCase<KVXSystemTarget, Raw>{KVXSystemTarget::CLIENT, "default", "CLIENT"},
      EnumCase<KVXSystemTarget, Raw>{KVXSystemTarget::ADMIN, "admin", "ADMIN"},
  };
};

// Every accessor is thread-safe: the fields are read and written under the
// facade's lock, and no lock is held while a service is called.
//
// The facade is where the library's objects are made: each facade makes its
// own data cache, REST client, hub link (MQTT, local network, command router)
// and post-sign-in loader, wires them together (the cache's messaging hooks,
// the router's token refreshers) and hands every service a context with them.
// DIZodi::shared() is the process's facade, and the process-wide accessors
// (KVXDataManager::shared() and the like) hand out its objects.
class DIZodi {
 public:
  // The one facade object, created on first use (once, even under concurrent first use).
  static DIZodi& shared();

  DIZodi(const DIZodi&) = delete;
  DIZodi& operator=(const DIZodi&) = delete;
  // A facade of one's own goes on the library queue, or while nothing runs
  // there. Services an app keeps past it end each call with an error.
  virtual ~DIZodi();

  // ---- services (the app may replace any of them with its own object) ----
  // The facade's hold on a replaced service is let go on the library queue,
  // after the tasks already posted there: what the service has under way
  // ends there, once.
  std::shared_ptr<KVXAuthServices> auth() const;
  void setAuth(std::shared_ptr<KVXAuthServices> v);
  std::shared_ptr<KVXiUserServices> user() const;
  void setUser(std::shared_ptr<KVXiUserServices> v);
  std::shared_ptr<KVXiProductServices> product() const;
  void setProduct(std::shared_ptr<KVXiProductServices> v);
  std::shared_ptr<KVXiDeviceServices> device() const;
  void setDevice(std::shared_ptr<KVXiDeviceServices> v);
  std::shared_ptr<KVXiScenarioServices> scenario() const;
  void setScenario(std::shared_ptr<KVXiScenarioServices> v);
  std::shared_ptr<KVXiScheduleServices> schedule() const;
  void setSchedule(std::shared_ptr<KVXiScheduleServices> v);
  std::shared_ptr<KVXiAutomationServices> automation() const;
  void setAutomation(std::shared_ptr<KVXiAutomationServices> v);
  std::shared_ptr<KVXiSmartServices> smart() const;
  void setSmart(std::shared_ptr<KVXiSmartServices> v);
  std::shared_ptr<KVXiGroupServices> group() const;
  void setGroup(std::shared_ptr<KVXiGroupServices> v);
  std::shared_ptr<KVXiSyncServices> syncHelper() const;
  void setSyncHelper(std::shared_ptr<KVXiSyncServices> v);
  std::shared_ptr<KVXiQmxCameraServices> qmxCamera() const;
  void setQmxCamera(std::shared_ptr<KVXiQmxCameraServices> v);
  std::shared_ptr<KVXiLinkingServices> linking() const;
  void setLinking(std::shared_ptr<KVXiLinkingServices> v);

  // ---- credentials and state ----
  // The platform access token of the signed-in user (a secret: never log it);
  // absent (std::nullopt) while no one is signed in.
  std::optional<std::string> accessToken() const;
  void setAccessToken(std::optional<std::string> v);
  KVXSystemTarget systemTarget() const;
  void setSystemTarget(KVXSystemTarget v);
  std::optional<std::string> appKey() const;
  std::optional<std::string> appSecret() const;

  // ---- operations ----
  // Keeps the app credentials (sent with every request from now on) and
  // fetches the partner information; completes once with (true, none) when it
  // is cached, else (false, the error) leaving the cached one as it was.
  using ConfigCompletion = std::function<void(bool, std::optional<KVXError>)>;
  void config(std::string appKey, std::string appSecret, ConfigCompletion completion = nullptr);
  // Reloads a remembered user's data: fetches the partner information again
  // when the cached one is incomplete, then runs the post-sign-in chain.
  // Completes once, with no error when the data is loaded or the first error.
  void refreshUserData(dizodi::ErrorCompletion completion);
  // Creates the authentication service: with the platform's own account method
  // the built-in handler is installed and `customAuth` is ignored; with any
  // other method the handler passed in (possibly none) is kept.
  void setCustomAuthenticate(KVXAuthMethod authMethod, std::shared_ptr<KVXiAuth> customAuth);
  // Selects the hosts of every request built from now on.
  void setTargetEnviroment(KVXNetworkEnvironment environment);
  // Tells the library the app came back to the foreground (Linux has no such
  // signal: the app calls this). The sync service then catches up with the
  // cloud, reconnects MQTT and restarts the local-network listener.
  void applicationWillEnterForeground();
  // "1.0.2 (Y.M.D)" with today's date in the user's time zone.
  std::string version() const;

 protected:
  // A facade with objects of its own (see above); tests make one per test.
  // Making it calls none of the app's code (its log handler, its own store or
  // queue): what does is started by start(), which shared() calls once the
  // process's facade exists.
  DIZodi();
  // Starts the facade's timers on the library queue (the MQTT announcement).
  void start();
  // Stores the app credentials (used by the configuration call).
  void setAppCredentials(std::optional<std::string> appKey, std::optional<std::string> appSecret);
  // The post-sign-in chain for a user who is already signed in: the handler's
  // token, the user-information step, then the home loader's chain from the
  // account's extra information on.
  void reloadUserData(dizodi::ErrorCompletion completion);

  // The objects this facade made.
  const dizodi::ServiceContext& serviceContext() const { return *context_; }
  KVXApiClient& apiClient() const { return *apiClient_; }
  dizodi::detail::HomeLoader& homeLoader() const { return *homeLoader_; }

 private:
  // Their shared() hands out the process facade's objects.
  friend class KVXApiClient;
  friend class KVXDataManager;
  friend class KVXMqttHelper;
  friend class KVXLocalNetworkHelper;
  friend class KVXDeviceControlHelper;
  class RestAccess;  // the REST context: this facade's credentials, its client's hosts, its cache's partner

  // Services the app keeps may outlive this facade: they hold this token
  // weakly and find the facade gone once it expires, at the start of the
  // destructor. Their context keeps the cache and the REST client, which the
  // destructor closes and empties.
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);

  // Declared before the services, which refer to them: made first, released last.
  std::shared_ptr<KVXDataManager> cache_;
  std::shared_ptr<RestAccess> restContext_;
  std::shared_ptr<KVXApiClient> apiClient_;  // keeps `restContext_`, which its router reads
  dizodi::HubLink hub_;
  std::unique_ptr<dizodi::ServiceContext> context_;
  std::unique_ptr<dizodi::detail::HomeLoader> homeLoader_;

  mutable dizodi::detail::LibraryMutex mutex_;
  std::shared_ptr<KVXAuthServices> auth_;
  std::shared_ptr<KVXiUserServices> user_;
  std::shared_ptr<KVXiProductServices> product_;
  std::shared_ptr<KVXiDeviceServices> device_;
  std::shared_ptr<KVXiScenarioServices> scenario_;
  std::shared_ptr<KVXiScheduleServices> schedule_;
  std::shared_ptr<KVXiAutomationServices> automation_;
  std::shared_ptr<KVXiSmartServices> smart_;
  std::shared_ptr<KVXiGroupServices> group_;
  std::shared_ptr<KVXiSyncServices> syncHelper_;
  std::shared_ptr<KVXiQmxCameraServices> qmxCamera_;
  std::shared_ptr<KVXiLinkingServices> linking_;
  std::optional<std::string> accessToken_;
  KVXSystemTarget systemTarget_ = KVXSystemTarget::CLIENT;
  std::optional<std::string> appKey_;
  std::optional<std::string> appSecret_;
};

namespace dizodi::detail {
// The version text for a calendar date.
std::string versionText(int year, unsigned month, unsigned day);
}  // namespace dizodi::detail
