#include "support/rest_fixture.h"

#include "dizodi/platform/http/curl_http_client.h"

namespace dizodi::test {

RestTest::RestTest() {
  platform::setKeyValueStore(store);
  // A client of this test's own: its connections close with it, before the
  // loopback servers stop.
  platform::setHttpClient(std::make_shared<platform::CurlHttpClient>());
  const std::string production = cloud.baseURL();
  const std::string stagingBase = staging.baseURL();
  client().setEnvironment(KVXNetworkEnvironment::production);
  client().setHostSettings(
      dizodi::HostSettings{production, stagingBase, production, stagingBase, production, production});
  KVXPartnerBaseInfo info;
  info.apiEndpoints = std::vector<KVXAPIEndpoint>{KVXAPIEndpoint{partnerBase()}};
  info.partnerID = "partner-1";
  cache().setPartnerInfo(info);
}

RestTest::~RestTest() {
  // Let answers still in flight land on this test's queue before it goes.
  queue->runUntil([] { return false; }, std::chrono::milliseconds(0));
  platform::setHttpClient(nullptr);
  queue->runReady();
}

}  // namespace dizodi::test
