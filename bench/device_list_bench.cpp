// The device list of 10,000 devices with 500 cached product models, through
// the loopback cloud: the device service's getAllDevices (request, decode,
// product models, motor rule, storing the list in the cache) against the same
// GET decoded into KVXDevice records alone. The ratio of the two is what the
// service adds to the request. The heap counter is off: it would charge the
// side that allocates more.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "dizodi/platform/key_value_store.h"
#include "dizodi/rest/api_client.h"
#include "dizodi/rest/router.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/facade/dizodi.h"

#include "support/heap_counter.h"
#include "support/loopback_cloud.h"

namespace {

constexpr int kDevices = 10000;
constexpr int kModels = 500;
constexpr const char* kPath = "/partner/device/get";

std::string modelId(int i) {
  char id[20];
  std::snprintf(id, sizeof id, "FXMODEL%09d", i);
  return id;
}

KVXProductModel productModel(int i) {
  KVXProductModel m;
  m.productID = modelId(i);
  m.name = "Model " + std::to_string(i);
  m.baseInfo = std::vector<std::int64_t>{1, 2, 30};
  m.categoryInfo = std::vector<std::int64_t>{2, 0};
  KVXProductModelExtraInfo extra;
  extra.features = std::vector<std::int64_t>{1, 2, 30, 31};
  KVXDeviceElementInfo element;
  element.label = "Main";
  element.attrs = std::vector<std::int64_t>{1, 30};
  extra.elementInfos = std::map<std::string, KVXDeviceElementInfo>{{"1", element}, {"2", element}};
  m.kvxProductExtraInfo = extra;
  return m;
}

std::string deviceJson(int i) {
  const std::string n = std::to_string(i);
  return R"({"uuid":"dev-)" + n + R"(","label":"Device )" + n + R"(","productId":")" + modelId(i % kModels) +
         R"(","productInfos":[30,2,0],"elementIds":[)" + n + R"(],"locationId":"home-)" + std::to_string(i % 4) +
         R"(","groupId":"room-)" + std::to_string(i % 40) + R"(","rootUuid":"hub-)" + std::to_string(i % 4) +
         R"(","eid":)" + n + R"(,"firmVer":"2.4.1","mac":"A4C138)" + std::to_string(100000 + i) +
         R"(","elementInfos":{")" + n + R"(":{"feature":1,"label":"Main","attrs":[1,30],"deviceType":2}}})";
}

dizodi::test::LoopbackCloud& cloud() {
  static auto* c = [] {
    std::string list = "[";
    for (int i = 0; i < kDevices; ++i) {
      if (i) list += ',';
      list += deviceJson(i);
    }
    list += ']';
    auto* server = new dizodi::test::LoopbackCloud();
    server->reply("GET", kPath, dizodi::test::Reply{200, list});
    return server;
  }();
  return *c;
}

void setUpLibrary() {
  static bool done = [] {
    dizodi::platform::setKeyValueStore(std::make_shared<dizodi::platform::MemoryKeyValueStore>());
    KVXApiClient::shared().setHostSettings(dizodi::HostSettings{cloud().baseURL(), "", "", "", "", ""});
    KVXPartnerBaseInfo partner;
    partner.apiEndpoints = std::vector<KVXAPIEndpoint>{KVXAPIEndpoint{cloud().baseURL() + "/partner/"}};
    partner.partnerID = "partner-1";
    KVXDataManager::shared().setPartnerInfo(partner);
    std::vector<KVXProductModel> models;
    for (int i = 0; i < kModels; ++i) models.push_back(productModel(i));
    KVXDataManager::shared().setProductList(std::move(models));
    return true;
  }();
  (void)done;
}

void check(const std::optional<std::vector<KVXDevice>>& list, const std::optional<KVXError>& error) {
  if (!list || error || list->size() != kDevices) {
    std::fprintf(stderr, "request failed: %s\n", error ? error->description().c_str() : "wrong count");
    std::abort();
  }
}

void BM_GetAllDevices(benchmark::State& state) {
  setUpLibrary();
  auto service = DIZodi::shared().device();
  for (auto _ : state) {
    std::promise<void> finished;
    service->getAllDevices([&](std::optional<std::vector<KVXDevice>> list, std::optional<KVXError> error) {
      check(list, error);
      finished.set_value();
    });
    finished.get_future().wait();
  }
  if (KVXDataManager::shared().allDevices().size() != kDevices) std::abort();
}
BENCHMARK(BM_GetAllDevices)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_RequestAndDecodeOnly(benchmark::State& state) {
  setUpLibrary();
  for (auto _ : state) {
    std::promise<void> finished;
    KVXApiClient::shared().router().request<std::vector<KVXDevice>>(
        KVXApiRouter::getAllDevices(), [&](std::optional<std::vector<KVXDevice>> list, std::optional<KVXError> error) {
          check(list, error);
          finished.set_value();
        });
    finished.get_future().wait();
  }
}
BENCHMARK(BM_RequestAndDecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) { return dizodi::bench::runBenchmarksUncounted(argc, argv); }
