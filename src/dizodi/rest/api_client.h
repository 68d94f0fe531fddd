#pragma once
// The REST client value: which environment and hosts every request goes to,
// and the router that builds and sends them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dizodi/core/library_mutex.h"
#include "dizodi/platform/http/http_client.h"
#include "dizodi/platform/mqtt/mqtt_client.h"

enum class KVXNetworkEnvironment { development, production };

class KVXRouter;
namespace dizodi::rest {
class RestContext;
}  // namespace dizodi::rest

// The cloud's hosts. Each value is a host name ("api.example.com", meaning
// https) or an origin ("https://api.example.com:8443"); plain http is accepted
// only for loopback hosts (tests). Empty by default: a request to a host that
// is not set fails to build, saying which host is missing.
namespace dizodi {
struct HostSettings {
  std::string openAPIProduction{};
  std::string openAPIStaging{};
  std::string restAPIProduction{};
  std::string restAPIStaging{};
  std::string deviceAPI{};          // one host; the environment picks the base path
  std::string partnerAccountAPI{};  // the partner account API, one host for both environments
  // The host written into the firmware (OTA) address that devices are given,
  // by environment: a host name, without scheme ("ota.example.com"). Empty
  // stands for the host of `deviceAPI`.
  std::string otaHostProduction{};
  std::string otaHostStaging{};
  // The largest answer body a request takes (16 MiB by default). A longer
  // body, announced or streamed, ends the request with an error and nothing
  // of it is kept.
  std::uint64_t maxResponseBytes = dizodi::platform::kDefaultMaxResponseBytes;
  // The largest MQTT message payload taken in (256 KiB by default); a larger
  // one is dropped and logged. Takes effect at the next MQTT connection.
  std::size_t mqttMaxMessageBytes = dizodi::platform::kDefaultMaxIncomingMessageBytes;
  // The MQTT publishes waiting to be written out, by count and by bytes; past
  // either a publish is refused.
  std::size_t mqttMaxQueuedPublishes = dizodi::platform::kDefaultMaxQueuedPublishes;
  std::size_t mqttMaxQueuedPublishBytes = dizodi::platform::kDefaultMaxQueuedPublishBytes;
  // The partner camera cloud's customer API host, by environment (no
  // default: the camera list cannot be requested until it is set). Only the
  // camera list goes there, without the app secret or the user's token.
  std::string qmxCameraCustomerProduction{};
  std::string qmxCameraCustomerStaging{};
  // The listener for hubs on the home network: its port (0: any free one)
  // and the local address it binds (empty: every local address). Take
  // effect when the listener next starts.
  std::uint16_t localListenerPort = 9490;
  std::string localListenerAddress{};
};
}  // namespace dizodi

class KVXApiClient {
 public:
  // The client of the process, made by the process's facade (DIZodi).
  static KVXApiClient& shared();

  // A client whose router builds its requests from `context`.
  explicit KVXApiClient(dizodi::rest::RestContext& context);

  // The environment byte: 0 staging (development), non-zero production.
  std::uint8_t environmentByte() const;
  KVXNetworkEnvironment environment() const {
    return environmentByte() ? KVXNetworkEnvironment::production : KVXNetworkEnvironment::development;
  }
  void setEnvironment(KVXNetworkEnvironment e);

  // The hosts every request built from now on goes to (thread-safe).
  void setHostSettings(dizodi::HostSettings settings);
  std::shared_ptr<const dizodi::HostSettings> hostSettings() const;

  // The client's router.
  KVXRouter& router() const { return *router_; }

 private:
  mutable dizodi::detail::LibraryMutex mutex_;  // guards environment_ and hosts_
  std::uint8_t environment_ = 1;                // production at start
  std::shared_ptr<const dizodi::HostSettings> hosts_;
  std::shared_ptr<KVXRouter> router_;
};

namespace dizodi::detail {
// A host setting as an origin: "https://" put before a bare host name, a
// trailing "/" dropped. Empty stays empty.
std::string hostOrigin(const std::string& setting);
// The OTA host of the environment: its setting, else the host (with a port
// other than the scheme's default) of `deviceAPI`. Nothing when neither is set.
std::optional<std::string> otaHost(const dizodi::HostSettings& hosts, KVXNetworkEnvironment environment);
}  // namespace dizodi::detail
