// Notifications over D-Bus, on a private bus:
//   SeamNotifications: 1,000 notifications of 20 bytes from a device behind
//     the stand-in BlueZ, through D-Bus and the BlueZ backend (library queue
//     included), to the peripheral delegate's callback.
//   BareSignals: 1,000 PropertiesChanged signals with the same 20-byte value
//     from a plain sdbus-c++ object, received by a bare sdbus-c++ client.
#include <benchmark/benchmark.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "dizodi/platform/log.h"
#include "support/bluez_link.h"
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

void SeamNotifications(benchmark::State& state) {
  setLogHandler([](std::string_view) {});
  test::PrivateDbus bus;
  Counter counter;
  test::BluezLink link(bus.address(), [&](const pble::Bytes& value) {
    if (value.size() == kValue.size()) counter.add();
  });
  if (!link.ready()) {
    state.SkipWithError("the stand-in did not come up");
    resetLogHandler();
    return;
  }
  int total = 0;
  for (auto _ : state) {
    test::BluezLink::onQueue([&] {
      for (int i = 0; i < kNotifications; ++i) link.device()->notify("6B02", kValue);
    });
    total += kNotifications;
    if (!counter.waitFor(total)) {
      state.SkipWithError("notifications went missing");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kNotifications);
  resetLogHandler();
}

void BareSignals(benchmark::State& state) {
  test::PrivateDbus bus;
  auto sender = sdbus::createSessionBusConnectionWithAddress(bus.address());
  sender->requestName("org.bluez");
  auto object = sdbus::createObject(*sender, "/org/bluez/hci0/dev_A4/service0000/char0001");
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
  const std::map<std::string, sdbus::Variant> values{{"Value", sdbus::Variant(kValue)}};
  int total = 0;
  for (auto _ : state) {
    for (int i = 0; i < kNotifications; ++i) {
      object->emitSignal("PropertiesChanged")
          .onInterface("org.freedesktop.DBus.Properties")
          .withArguments(std::string("org.bluez.GattCharacteristic1"), values, std::vector<std::string>{});
    }
    total += kNotifications;
    if (!counter.waitFor(total)) {
      state.SkipWithError("signals went missing");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kNotifications);
  receiver->leaveEventLoop();
}

BENCHMARK(SeamNotifications)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareSignals)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
