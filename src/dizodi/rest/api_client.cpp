/*
 * Keeps the environment flag and the host settings behind one mutex, and turns settings into
 * origins. Settings are never edited in place: a change installs a new immutable object, so a
 * caller that already took the shared pointer goes on reading one consistent set.
 */
#include "dizodi/rest/api_client.h"

#include "dizodi/rest/internal/url.h"
#include "dizodi/rest/router.h"

KVXApiClient::KVXApiClient(dizodi::rest::RestContext& context)
    : hosts_(std::make_shared<const dizodi::HostSettings>()), router_(std::make_shared<KVXRouter>(context)) {}

std::uint8_t KVXApiClient::environmentByte() const {
  std::lock_guard lock(mutex_);
  return environment_;
}

void KVXApiClient::setEnvironment(KVXNetworkEnvironment e) {
  std::lock_guard lock(mutex_);
  environment_ = e == KVXNetworkEnvironment::production ? 1 : 0;
}

void KVXApiClient::setHostSettings(dizodi::HostSettings settings) {
  auto next = std::make_shared<const dizodi::HostSettings>(std::move(settings));
  // Since `next` is declared before the lock, the replaced settings it holds after the swap are
  // released only once the mutex is unlocked.
  std::lock_guard lock(mutex_);
  hosts_.swap(next);
}

std::shared_ptr<const dizodi::HostSettings> KVXApiClient::hostSettings() const {
  std::lock_guard lock(mutex_);
  return hosts_;
}

namespace dizodi::detail {
std::string hostOrigin(const std::string& setting) {
  if (setting.empty()) return {};
  std::string origin = setting.find("://") == std::string::npos ? "https://" + setting : setting;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::optional<std::string> otaHost(const dizodi::HostSettings& hosts, KVXNetworkEnvironment environment) {
  const std::string& setting =
      environment == KVXNetworkEnvironment::production ? hosts.otaHostProduction : hosts.otaHostStaging;
  if (!setting.empty()) return setting;
  const auto url = parseURL(hostOrigin(hosts.deviceAPI));
  if (!url) return std::nullopt;
  const std::string origin = originOf(*url);
  return origin.substr(origin.find("://") + 3);
}
}  // namespace dizodi::detail
