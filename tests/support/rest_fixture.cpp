#include "support/rest_fixture.h"

#include "dizodi/account/user_services.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/camera/qmx_camera_services.h"
#include "dizodi/platform/http/curl_http_client.h"

namespace dizodi::test {
namespace {
// Reaches the facade's protected credential setter through a derived class's
// member pointer (no object of the derived type is made).
struct FacadeAccess : DIZodi {
  static constexpr auto setter = &FacadeAccess::setAppCredentials;
};
}  // namespace

void setFacadeCredentials(std::optional<std::string> appKey, std::optional<std::string> appSecret) {
  (DIZodi::shared().*FacadeAccess::setter)(std::move(appKey), std::move(appSecret));
}

namespace {
void resetState(const std::string& production, const std::string& stagingBase, const std::string& partner) {
  KVXApiClient::shared().setEnvironment(KVXNetworkEnvironment::production);
  KVXApiClient::shared().setHostSettings(KVXHostSettings{production, stagingBase, production, stagingBase, production,
                                                         production});
  auto& facade = DIZodi::shared();
  facade.setAuth(nullptr);
  facade.setAccessToken(std::nullopt);
  facade.setUser(std::make_shared<KVXUserServices>());
  facade.setQmxCamera(std::make_shared<KVXQmxCameraServices>());
  setFacadeCredentials(std::nullopt, std::nullopt);
  auto& cache = KVXDataManager::shared();
  KVXPartnerBaseInfo info;
  if (!partner.empty()) {
    info.apiEndpoints = std::vector<KVXAPIEndpoint>{KVXAPIEndpoint{partner}};
    info.partnerID = "partner-1";
    cache.setPartnerInfo(info);
  } else {
    cache.setPartnerInfo(std::nullopt);
  }
  cache.setAppBaseInfo(std::nullopt);
  cache.setUserInfo(std::nullopt);
  cache.setListLoader(nullptr);
}
}  // namespace

RestTest::RestTest() {
  platform::setKeyValueStore(store);
  // A client of this test's own: its connections close with it, before the
  // loopback servers stop.
  platform::setHttpClient(std::make_shared<platform::CurlHttpClient>());
  resetState(cloud.baseURL(), staging.baseURL(), partnerBase());
}

RestTest::~RestTest() {
  // Let answers still in flight land on this test's queue before it goes.
  queue->runUntil([] { return false; }, std::chrono::milliseconds(0));
  platform::setHttpClient(nullptr);
  queue->runReady();
  resetState("", "", "");
}

}  // namespace dizodi::test
