// The device list of 10,000 devices with 500 cached product models, through
// the loopback cloud: the device service's getAllDevices (request, decode,
// product models, motor rule, storing the list in the cache) against the same
// GET decoded into KVXDevice records alone. The ratio of the two is what the
// service adds to the request. The heap counter is off in the timed loops: it
// would charge the side that allocates more. The CPU column is the whole
// process's (the loopback cloud's thread is the same on both sides); run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true for
// interleaved repetitions.
//
// After its timed loop, GetAllDevices reports what the cache holds per device
// beyond the records themselves (the list, its indexes, the homes' and rooms'
// views, and the snapshots of all of them once read), and the heap blocks and
// bytes of one stored record (with its share of the product models the
// records share), counted in an untimed pass on a cache of its own.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "dizodi/core/json.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/rest/api_client.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/home/group.h"
#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/device/device_list_store.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/facade/dizodi.h"

#include "support/heap_counter.h"
#include "support/loopback_cloud.h"
#include "support/min_time.h"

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

const std::string& listText() {
  static const std::string list = [] {
    std::string text = "[";
    for (int i = 0; i < kDevices; ++i) {
      if (i) text += ',';
      text += deviceJson(i);
    }
    return text + ']';
  }();
  return list;
}

dizodi::test::LoopbackCloud& cloud() {
  static auto* c = [] {
    auto* server = new dizodi::test::LoopbackCloud();
    server->reply("GET", kPath, dizodi::test::Reply{200, listText()});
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

using Records = std::vector<std::shared_ptr<const KVXDevice>>;

// The homes and rooms of the devices above (room r is in home r % 4), each
// reading its devices once, in a cache of its own; `devices` stored when given.
std::unique_ptr<KVXDataManager> homeCache(const Records* devices) {
  auto cache = std::make_unique<KVXDataManager>();
  std::vector<std::shared_ptr<KVXLocation>> homes;
  for (int h = 0; h < 4; ++h) {
    homes.push_back(std::make_shared<KVXLocation>("Home", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                  std::nullopt, "home-" + std::to_string(h)));
  }
  std::vector<std::shared_ptr<KVXGroup>> rooms;
  for (int r = 0; r < 40; ++r) {
    rooms.push_back(std::make_shared<KVXGroup>(std::nullopt, 0, "Room", "home-" + std::to_string(r % 4), std::nullopt,
                                               std::nullopt, std::nullopt, std::nullopt, "room-" + std::to_string(r),
                                               std::vector<KVXDevice>{}));
  }
  cache->setLocationList(std::move(homes));
  cache->setGroupList(std::move(rooms));
  if (devices) cache->setAllDeviceRecords(*devices);
  benchmark::DoNotOptimize(cache->allDevices());
  for (const auto& home : cache->locationList()) benchmark::DoNotOptimize(home->allDevicesInLocation());
  for (const auto& room : cache->groupList()) benchmark::DoNotOptimize(room->devices());
  return cache;
}

// The untimed pass: the records as the service stores them (the models they
// share counted in their share), held alone and in a cache.
void reportCacheHolding(benchmark::State& state) {
  using dizodi::bench::heapHeldBy;
  const auto answer = dizodi::json::decodeText<std::vector<KVXDevice>>(listText());
  const auto catalogue = KVXDataManager::shared().productList();
  auto store = [&] { return dizodi::device::DeviceListStore().records(answer, catalogue, {}); };
  const std::size_t listHolder = kDevices * sizeof(std::shared_ptr<const KVXDevice>);
  const std::size_t records = heapHeldBy(store) - listHolder;
  const std::size_t blocks = dizodi::bench::allocationsDuring([&] { benchmark::DoNotOptimize(store()); });
  const Records stored = store();
  const std::size_t withDevices = heapHeldBy([&] { return homeCache(&stored); });
  const std::size_t without = heapHeldBy([&] { return homeCache(nullptr); });
  state.counters["record_bytes"] = static_cast<double>(records) / kDevices;
  state.counters["record_blocks"] = static_cast<double>(blocks) / kDevices;
  state.counters["cache_own_bytes"] = static_cast<double>(withDevices - without) / kDevices;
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
  reportCacheHolding(state);
}
BENCHMARK(BM_GetAllDevices)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(dizodi::bench::minTime(3.0));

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
BENCHMARK(BM_RequestAndDecodeOnly)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(dizodi::bench::minTime(3.0));

}  // namespace

int main(int argc, char** argv) { return dizodi::bench::runBenchmarksUncounted(argc, argv); }
