// Notifications over D-Bus, on a private bus. On both sides the stand-in
// BlueZ sends 1,000 PropertiesChanged signals carrying a 20-byte "Value" of
// the device's notify characteristic, from the benchmark's own thread (off
// the library queue):
//   SeamNotifications: received by the BlueZ backend (library queue
//     included) and handed to the peripheral delegate's callback.
//   BareSignals: received by a bare sdbus-c++ client instead (the backend is
//     dropped once the link is up).
// Real time per 1,000; the CPU column is the whole process's; allocs is the
// operator-new calls per notification (both sides and every thread).
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>

#include "dizodi/platform/log.h"

#include "support/bluez_link.h"
#include "support/heap_counter.h"
#include "support/private_dbus.h"

namespace {

using namespace dizodi;
namespace pble = platform::ble;

constexpr int kNotifications = 1000;
const pble::Bytes kValue(20, 0x5A);

// Counts what arrives and wakes the benchmark when a batch is in.
struct Counter {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  void add() {
    std::lock_guard lock(mutex);
    if (++count % kNotifications == 0) cv.notify_all();
  }
  // False when the batch is not in within ten seconds.
  bool waitFor(int total) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= total; });
  }
};

// Sends batches of notifications until the run ends; each waits until `counter` has all of it.
void sendBatches(benchmark::State& state, Counter& counter, const test::StandInBluez::ValueSender& send) {
  int total = 0;
  const auto allocationsBefore = bench::heapStats().allocations;
  for (auto _ : state) {
    for (int i = 0; i < kNotifications; ++i) send(kValue);
    total += kNotifications;
    if (!counter.waitFor(total)) {
      state.SkipWithError("notifications went missing");
      break;
    }
  }
  const auto items = state.iterations() * kNotifications;
  state.SetItemsProcessed(items);
  if (items > 0) {
    state.counters["allocs"] = static_cast<double>(bench::heapStats().allocations - allocationsBefore) / items;
  }
}

void SeamNotifications(benchmark::State& state) {
  setLogHandler([](std::string_view) {});
  test::PrivateDbus bus;
  Counter counter;
  test::BluezLink link(bus.address(), [&](const pble::Bytes& value) {
    if (value.size() == kValue.size()) counter.add();
  });
  if (link.ready()) {
    sendBatches(state, counter, link.valueSender());
  } else {
    state.SkipWithError("the stand-in did not come up");
  }
  resetLogHandler();
}

void BareSignals(benchmark::State& state) {
  setLogHandler([](std::string_view) {});
  test::PrivateDbus bus;
  test::BluezLink link(bus.address(), [](const pble::Bytes&) {});
  if (!link.ready()) {
    state.SkipWithError("the stand-in did not come up");
    resetLogHandler();
    return;
  }
  const auto send = link.valueSender();
  link.dropBackend([] {});
  auto receiver = sdbus::createSessionBusConnectionWithAddress(bus.address());
  Counter counter;
  auto slot = receiver->addMatch("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties'",
                                 [&](sdbus::Message& m) {
                                   std::string interface;
                                   std::map<std::string, sdbus::Variant> changed;
                                   m >> interface >> changed;
                                   auto it = changed.find("Value");
                                   if (it != changed.end() && it->second.get<pble::Bytes>().size() == kValue.size()) {
                                     counter.add();
                                   }
                                 });
  receiver->enterEventLoopAsync();
  sendBatches(state, counter, send);
  receiver->leaveEventLoop();
  resetLogHandler();
}

BENCHMARK(SeamNotifications)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BareSignals)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
