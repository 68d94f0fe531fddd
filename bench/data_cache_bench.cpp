// The data cache with realistic device records (the records of the decode
// benchmark): one home of 1,000 to 10,000 devices in rooms of 50, and accounts
// of 10, 50 and 100 homes of 100 devices each. Measured: an update that keeps
// the device's home and room, an update that moves it to another room, a read
// of a home that did not change, and a read right after one change. The reads
// also report the heap allocations one read costs, counted in a pass of their
// own (counting is off in the timed loops). The whole-list assignment is
// measured as the price of a full rebuild. The bare update is the baseline of
// an update: a look-up by uuid in a hash index and the swap of one shared
// record. Last, whether a home the cache does not know is one of the user's.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dizodi/cache/data_manager.h"

#include "support/heap_counter.h"
#include "support/realistic_devices.h"

namespace {

constexpr int kRoomSize = 50;
constexpr int kUpdates = 200;

std::string homeId(int h) { return "home-" + std::to_string(h); }
std::string roomId(int h, int r) { return "room-" + std::to_string(h) + "-" + std::to_string(r); }

// An account: `homes` homes of `perHome` devices each, in rooms of kRoomSize.
struct Account {
  int homes;
  int perHome;
  int rooms() const { return (perHome + kRoomSize - 1) / kRoomSize; }
  int devices() const { return homes * perHome; }
  int homeOf(int i) const { return i / perHome; }
  int roomOf(int i) const { return (i % perHome) / kRoomSize; }

  // Device i of the account; `version` shows in its label, `roomShift` moves
  // it that many rooms on within its home.
  KVXDevice device(int i, int version = 0, int roomShift = 0) const {
    static std::vector<KVXDevice> base;
    while (static_cast<int>(base.size()) <= i)
      base.push_back(dizodi::bench::realisticDevice(static_cast<int>(base.size())));
    KVXDevice d = base[static_cast<std::size_t>(i)];
    d.locationID = homeId(homeOf(i));
    d.groupID = roomId(homeOf(i), (roomOf(i) + roomShift) % rooms());
    d.label = "Light " + std::to_string(i) + " v" + std::to_string(version);
    return d;
  }

  void fill(KVXDataManager& cache) const {
    std::vector<std::shared_ptr<KVXLocation>> homeList;
    std::vector<std::shared_ptr<KVXGroup>> roomList;
    for (int h = 0; h < homes; ++h) {
      homeList.push_back(std::make_shared<KVXLocation>("Home", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                       std::nullopt, homeId(h)));
      for (int r = 0; r < rooms(); ++r) {
        roomList.push_back(std::make_shared<KVXGroup>(std::nullopt, 0, "Room", homeId(h), std::nullopt, std::nullopt,
                                                      std::nullopt, std::nullopt, roomId(h, r),
                                                      std::vector<KVXDevice>{}));
      }
    }
    std::vector<KVXDevice> all;
    for (int i = 0; i < devices(); ++i) all.push_back(device(i));
    cache.setLocationList(std::move(homeList));
    cache.setGroupList(std::move(roomList));
    cache.setAllDevices(std::move(all));
  }

  // Fresh records of the `targets` (see device()).
  std::vector<KVXDevice> batch(const std::vector<int>& targets, int version, int roomShift) const {
    std::vector<KVXDevice> out;
    out.reserve(targets.size());
    for (int t : targets) out.push_back(device(t, version, roomShift));
    return out;
  }

  // The devices the updates go to, spread over the whole account.
  std::vector<int> targets() const {
    std::vector<int> out;
    for (int u = 0; u < kUpdates; ++u) out.push_back((u * 7919) % devices());
    return out;
  }
};

void reportPerUpdate(benchmark::State& state, const Account& account) {
  state.counters["per_update"] = benchmark::Counter(static_cast<double>(state.iterations() * kUpdates),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["devices"] = account.devices();
}

// kUpdates updates per iteration, each moving a fresh record in (as a service
// does with the record it decoded); `roomShift` 0 keeps home and room.
void runUpdates(benchmark::State& state, const Account& account, int roomShift) {
  KVXDataManager cache;
  account.fill(cache);
  const auto targets = account.targets();
  int version = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++version;
    auto batch = account.batch(targets, version, roomShift * version);
    state.ResumeTiming();
    for (auto& d : batch) cache.updateDeviceList(std::move(d), std::nullopt, KVXSyncEvent::EDU);
  }
  reportPerUpdate(state, account);
}

// One home of N devices: an update that keeps home and room.
void BM_UpdateInOneHome(benchmark::State& state) { runUpdates(state, Account{1, static_cast<int>(state.range(0))}, 0); }
BENCHMARK(BM_UpdateInOneHome)->Arg(1000)->Arg(2000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One home of N devices: every update moves its device to the next room.
void BM_MoveBetweenRooms(benchmark::State& state) {
  runUpdates(state, Account{1, static_cast<int>(state.range(0))}, 1);
}
BENCHMARK(BM_MoveBetweenRooms)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The baseline: the same updates of one home of N devices as an in-place
// swap, each a look-up by uuid and the swap of one shared record.
void BM_BareUpdate(benchmark::State& state) {
  const Account account{1, static_cast<int>(state.range(0))};
  std::unordered_map<std::string, std::shared_ptr<const KVXDevice>> byUuid;
  for (int i = 0; i < account.devices(); ++i) {
    auto d = std::make_shared<const KVXDevice>(account.device(i));
    byUuid.emplace(*d->uuid, d);
  }
  const auto targets = account.targets();
  int version = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++version;
    auto batch = account.batch(targets, version, 0);
    state.ResumeTiming();
    for (auto& d : batch) {
      auto record = std::make_shared<const KVXDevice>(std::move(d));
      auto found = byUuid.find(*record->uuid);
      if (found != byUuid.end()) found->second.swap(record);
      benchmark::DoNotOptimize(record);
    }
  }
  reportPerUpdate(state, account);
}
BENCHMARK(BM_BareUpdate)->Arg(1000)->Arg(2000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Accounts of H homes of 100 devices: an update that keeps home and room.
void BM_UpdateInAccount(benchmark::State& state) {
  runUpdates(state, Account{static_cast<int>(state.range(0)), 100}, 0);
}
BENCHMARK(BM_UpdateInAccount)->Arg(10)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

void reportAllocations(benchmark::State& state, std::size_t allocations, const Account& account) {
  state.counters["allocs_per_read"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["devices"] = account.devices();
}

// Reading the devices of a home that did not change since the last read.
void BM_ReadUnchangedHome(benchmark::State& state) {
  const Account account{1, static_cast<int>(state.range(0))};
  KVXDataManager cache;
  account.fill(cache);
  const auto home = cache.locationList()[0];
  (void)home->allDevicesInLocation();
  const std::size_t perRead =
      dizodi::bench::allocationsDuring([&] { benchmark::DoNotOptimize(home->allDevicesInLocation()); });
  for (auto _ : state) {
    auto devices = home->allDevicesInLocation();
    benchmark::DoNotOptimize(devices);
  }
  reportAllocations(state, perRead * state.iterations(), account);
}
BENCHMARK(BM_ReadUnchangedHome)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Reading the devices of a home right after one of them changed (only the
// read is timed).
void BM_ReadAfterChange(benchmark::State& state) {
  const Account account{1, static_cast<int>(state.range(0))};
  KVXDataManager cache;
  account.fill(cache);
  const auto home = cache.locationList()[0];
  const auto targets = account.targets();
  int version = 0;
  auto change = [&] {
    ++version;
    cache.updateDeviceList(account.device(targets[static_cast<std::size_t>(version) % targets.size()], version),
                           std::nullopt, KVXSyncEvent::EDU);
  };
  change();
  const std::size_t perRead =
      dizodi::bench::allocationsDuring([&] { benchmark::DoNotOptimize(home->allDevicesInLocation()); });
  for (auto _ : state) {
    change();
    const auto start = std::chrono::steady_clock::now();
    auto devices = home->allDevicesInLocation();
    benchmark::DoNotOptimize(devices);
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  reportAllocations(state, perRead * state.iterations(), account);
}
BENCHMARK(BM_ReadAfterChange)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Storing the whole device list rebuilds every home's and room's devices.
void BM_DeviceListAssignment(benchmark::State& state) {
  const Account account{1, static_cast<int>(state.range(0))};
  KVXDataManager cache;
  account.fill(cache);
  std::vector<KVXDevice> all;
  for (int i = 0; i < account.devices(); ++i) all.push_back(account.device(i, 1));
  for (auto _ : state) cache.setAllDevices(all);
}
BENCHMARK(BM_DeviceListAssignment)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Whether a home is one of the user's, for a home the cache does not know (a
// command to another user's home, refused): the look-up in the cache's
// indexes, and the walk over every device that it replaced as the baseline.
void BM_UnknownHome(benchmark::State& state) {
  const Account account{1, static_cast<int>(state.range(0))};
  KVXDataManager cache;
  account.fill(cache);
  const std::string home = "another-users-home";
  for (auto _ : state) benchmark::DoNotOptimize(cache.knowsHome(home));
  state.counters["devices"] = account.devices();
}
BENCHMARK(BM_UnknownHome)->Arg(1000)->Arg(10000)->Unit(benchmark::kNanosecond);

void BM_UnknownHomeByWalk(benchmark::State& state) {
  const Account account{1, static_cast<int>(state.range(0))};
  KVXDataManager cache;
  account.fill(cache);
  const std::optional<std::string> home = "another-users-home";
  for (auto _ : state) {
    const auto devices = cache.allDevices();
    const bool known =
        KVXDataManager::findLocation(cache.locationList(), *home) ||
        std::any_of(devices.begin(), devices.end(), [&](const KVXDevice& d) { return d.locationID == home; });
    benchmark::DoNotOptimize(known);
  }
  state.counters["devices"] = account.devices();
}
BENCHMARK(BM_UnknownHomeByWalk)->Arg(1000)->Arg(10000)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) { return dizodi::bench::runBenchmarksUncounted(argc, argv); }
