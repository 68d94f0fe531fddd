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
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "dizodi/platform/ble/bluez/bluez_adapter.h"
#include "dizodi/platform/log.h"
#include "dizodi/platform/scheduler.h"
#include "support/private_dbus.h"
#include "support/simulated_bluetooth.h"
#include "support/standin_bluez.h"

namespace {

using namespace dizodi;
namespace pble = platform::ble;

constexpr int kNotifications = 1000;
const pble::Bytes kValue(20, 0x5A);

template <class F>
void onQueue(F&& f) {
  std::promise<void> done;
  platform::libraryQueue()->post([&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// Waits (polling the library queue) until `done` holds there.
template <class F>
bool waitOnQueue(F&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    bool ok = false;
    onQueue([&] { ok = done(); });
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Counts what arrives and wakes the benchmark when a batch is in.
struct Counter {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  void add() {
    std::lock_guard lock(mutex);
    if (++count % kNotifications == 0) cv.notify_all();
  }
  void waitFor(int total) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return count >= total; });
  }
};

struct Delegate : pble::CentralDelegate, pble::PeripheralDelegate {
  Counter* counter = nullptr;
  std::shared_ptr<pble::Peripheral> found;
  bool connected = false, services = false, characteristics = false;
  void didDiscover(const std::shared_ptr<pble::Peripheral>& p, const pble::Advertisement&, std::int64_t) override {
    if (!found) found = p;
  }
  void didConnect(const std::shared_ptr<pble::Peripheral>&) override { connected = true; }
  void didDiscoverServices(pble::Peripheral&, const std::optional<std::string>&) override { services = true; }
  void didDiscoverCharacteristics(pble::Peripheral&, const std::string&, const std::optional<std::string>&) override {
    characteristics = true;
  }
  void didUpdateValue(pble::Peripheral&, const std::string&, const pble::Bytes& value) override {
    if (value.size() == kValue.size()) counter->add();
  }
};

void SeamNotifications(benchmark::State& state) {
  setLogHandler([](std::string_view) {});
  test::PrivateDbus bus;
  std::shared_ptr<test::SimulatedAdapter> sim;
  std::unique_ptr<test::StandInBluez> bluez;
  std::shared_ptr<platform::BluetoothAdapter> adapter;
  std::shared_ptr<pble::Central> central;
  std::shared_ptr<test::SimulatedPeripheral> device;
  Counter counter;
  auto delegate = std::make_shared<Delegate>();
  delegate->counter = &counter;
  onQueue([&] {
    sim = std::make_shared<test::SimulatedAdapter>();
    bluez = std::make_unique<test::StandInBluez>(*sim, bus.address());
    adapter = pble::makeBluezAdapter(bus.address());
    central = adapter->makeCentral();
    central->setDelegate(delegate);
    device = sim->addPeripheral("A4:C1:38:01:02:03", "dev");
    device->addService("6B76", {"6B01", "6B02"});
    central->scanForPeripherals({"6B76"});
  });
  pble::Advertisement ad;
  ad.serviceUuids = {"6B76"};
  bool ready = waitOnQueue([&] { return bluez->discovering(); });
  onQueue([&] { sim->advertise(device, ad, -60); });
  ready = ready && waitOnQueue([&] { return delegate->found != nullptr; });
  onQueue([&] {
    delegate->found->setDelegate(delegate);
    central->connect(delegate->found);
  });
  ready = ready && waitOnQueue([&] { return delegate->connected; });
  onQueue([&] { delegate->found->discoverServices(); });
  ready = ready && waitOnQueue([&] { return delegate->services; });
  onQueue([&] {
    delegate->found->discoverCharacteristics("6B76");
    delegate->found->setNotifyValue(true, "6B02");
  });
  ready = ready && waitOnQueue([&] { return delegate->characteristics && device->notifying("6B02"); });
  if (!ready) {
    state.SkipWithError("the stand-in did not come up");
  }
  int total = 0;
  for (auto _ : state) {
    onQueue([&] {
      for (int i = 0; i < kNotifications; ++i) device->notify("6B02", kValue);
    });
    total += kNotifications;
    counter.waitFor(total);
  }
  state.SetItemsProcessed(state.iterations() * kNotifications);
  onQueue([&] {
    central.reset();
    adapter.reset();
    bluez.reset();
    device.reset();
    delegate->found.reset();
    sim.reset();
  });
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
    counter.waitFor(total);
  }
  state.SetItemsProcessed(state.iterations() * kNotifications);
  receiver->leaveEventLoop();
}

BENCHMARK(SeamNotifications)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareSignals)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
