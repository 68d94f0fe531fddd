// Device updates against a cache of 50 homes with 100 rooms each: the cost of
// one update should follow the devices of the updated home, not all devices
// times all rooms. The whole-list assignment is measured alongside as the
// price of a full rebuild.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "dizodi/cache/data_manager.h"

namespace {

constexpr int kHomes = 50;
constexpr int kRoomsPerHome = 100;
constexpr int kUpdates = 1000;

struct BenchCache : KVXDataManager {
  BenchCache() = default;
};

std::string homeId(int h) { return "home-" + std::to_string(h); }
std::string roomId(int h, int r) { return "room-" + std::to_string(h) + "-" + std::to_string(r); }

KVXDevice makeDevice(int i, int version) {
  KVXDevice d;
  const int h = i % kHomes;
  d.uuid = "device-" + std::to_string(i);
  d.mac = "00:11:22:" + std::to_string(i);
  d.label = "Light " + std::to_string(i) + " v" + std::to_string(version);
  d.productID = "product-1";
  d.locationID = homeId(h);
  // Every tenth update moves the device to the next room of its home.
  d.groupID = roomId(h, (i / kHomes + version / 10) % kRoomsPerHome);
  d.firmVer = "1.2.3";
  d.elementIDS = std::vector<std::int64_t>{1, 2, 3};
  d.updatedAt = "2024-01-01T00:00:00Z";
  return d;
}

void fill(BenchCache& cache, int devices) {
  std::vector<std::shared_ptr<KVXLocation>> homes;
  std::vector<std::shared_ptr<KVXGroup>> rooms;
  for (int h = 0; h < kHomes; ++h) {
    homes.push_back(std::make_shared<KVXLocation>("Home", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                  std::nullopt, homeId(h)));
    for (int r = 0; r < kRoomsPerHome; ++r) {
      rooms.push_back(std::make_shared<KVXGroup>(std::nullopt, 0, "Room", homeId(h), std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt, roomId(h, r), std::vector<KVXDevice>{}));
    }
  }
  std::vector<KVXDevice> all;
  for (int i = 0; i < devices; ++i) all.push_back(makeDevice(i, 0));
  cache.setLocationList(std::move(homes));
  cache.setGroupList(std::move(rooms));
  cache.setAllDevices(std::move(all));
}

// 1,000 updates of cached devices per iteration; reports the time per update.
void BM_DeviceUpdate(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  BenchCache cache;
  fill(cache, devices);
  std::vector<KVXDevice> updates;
  for (int u = 0; u < kUpdates; ++u) updates.push_back(makeDevice((u * 7919) % devices, u + 1));
  for (auto _ : state) {
    for (const auto& d : updates) cache.updateDeviceList(d, std::nullopt, KVXSyncEvent::EDU);
  }
  state.SetItemsProcessed(state.iterations() * kUpdates);
  state.counters["per_update"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kUpdates),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["devices_per_home"] = static_cast<double>(devices) / kHomes;
}
BENCHMARK(BM_DeviceUpdate)->Arg(1000)->Arg(2000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Storing the whole device list rebuilds every home's and room's devices.
void BM_DeviceListAssignment(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  BenchCache cache;
  fill(cache, devices);
  std::vector<KVXDevice> all;
  for (int i = 0; i < devices; ++i) all.push_back(makeDevice(i, 1));
  for (auto _ : state) cache.setAllDevices(all);
}
BENCHMARK(BM_DeviceListAssignment)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
