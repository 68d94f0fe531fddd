/*
 * Brings a simulated device up through the BlueZ backend one step at a time: scan, advertise,
 * connect, discover services, then characteristics and notifications. Each step is posted to the
 * library queue, and the calling thread polls there for its effect before going on. The delegate's
 * flags are read and written only on that queue, so they need no lock. Callers must be on another
 * thread, since a task waiting for its own queue would never finish.
 */
#include "support/bluez_link.h"

#include <chrono>
#include <future>
#include <thread>

#include "dizodi/platform/ble/bluez/bluez_adapter.h"
#include "dizodi/platform/scheduler.h"

namespace dizodi::test {

struct BluezLink::App : pble::CentralDelegate, pble::PeripheralDelegate {
  ValueHandler onValue;
  std::shared_ptr<pble::Peripheral> found;
  bool connected = false, services = false, characteristics = false;
  void didDiscover(const std::shared_ptr<pble::Peripheral>& p, const pble::Advertisement&, std::int64_t) override {
    // Keeps the first peripheral, so repeated advertisements cannot swap it during the connection.
    if (!found) found = p;
  }
  void didConnect(const std::shared_ptr<pble::Peripheral>&) override { connected = true; }
  void didDiscoverServices(pble::Peripheral&, const std::optional<std::string>&) override { services = true; }
  void didDiscoverCharacteristics(pble::Peripheral&, const std::string&, const std::optional<std::string>&) override {
    characteristics = true;
  }
  void didUpdateValue(pble::Peripheral&, const std::string&, const pble::Bytes& value) override { onValue(value); }
};

void BluezLink::onQueue(const std::function<void()>& task) {
  std::promise<void> done;
  // Capturing by reference works because the caller stays blocked until the task has run.
  platform::libraryQueue()->post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

bool BluezLink::waitOnQueue(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    bool ok = false;
    onQueue([&] { ok = done(); });
    if (ok) return true;
    // The pause between polls leaves the queue free to do the work being waited for.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

BluezLink::BluezLink(const std::string& busAddress, ValueHandler onValue) : app_(std::make_shared<App>()) {
  app_->onValue = std::move(onValue);
  onQueue([&] {
    sim_ = std::make_shared<SimulatedAdapter>();
    bluez_ = std::make_unique<StandInBluez>(*sim_, busAddress);
    adapter_ = pble::makeBluezAdapter(busAddress);
    central_ = adapter_->makeCentral();
    central_->setDelegate(app_);
    device_ = sim_->addPeripheral("A4:C1:38:01:02:03", "dev");
    device_->addService("6B76", {"6B01", "6B02"});
    central_->scanForPeripherals({"6B76"});
  });
  pble::Advertisement ad;
  ad.serviceUuids = {"6B76"};
  auto app = app_;
  // The device advertises only once discovery is on, so that the scan is there to hear it.
  ready_ = waitOnQueue([&] { return bluez_->discovering(); });
  onQueue([&] { sim_->advertise(device_, ad, -60); });
  ready_ = ready_ && waitOnQueue([&] { return app->found != nullptr; });
  // Without a found peripheral the steps below would dereference null.
  if (!ready_) return;
  onQueue([&] {
    app->found->setDelegate(app);
    central_->connect(app->found);
  });
  ready_ = waitOnQueue([&] { return app->connected; });
  onQueue([&] { app->found->discoverServices(); });
  ready_ = ready_ && waitOnQueue([&] { return app->services; });
  onQueue([&] {
    app->found->discoverCharacteristics("6B76");
    app->found->setNotifyValue(true, "6B02");
  });
  // After a failed step the && skips the remaining waits, so a dead link costs one timeout, not
  // several.
  ready_ = ready_ && waitOnQueue([&] { return app->characteristics && device_->notifying("6B02"); });
}

StandInBluez::ValueSender BluezLink::valueSender() {
  StandInBluez::ValueSender sender;
  onQueue([&] { sender = bluez_->valueSender(bluez_->characteristicPath(*device_, "6B02")); });
  return sender;
}

void BluezLink::dropBackend(const std::function<void()>& then) {
  onQueue([&] {
    central_.reset();
    adapter_.reset();
    app_.reset();
    then();
  });
}

BluezLink::~BluezLink() {
  onQueue([&] {
    central_.reset();
    adapter_.reset();
    app_.reset();
    bluez_.reset();
    device_.reset();
    sim_.reset();
  });
}

}  // namespace dizodi::test
