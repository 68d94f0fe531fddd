#pragma once
// A simulated Bluetooth LE adapter for tests: the test sets its state, makes
// peripherals with GATT services, lets them advertise, and plays the device's
// side of every write. Every callback goes to the library queue (as a real
// backend's), so a test pumps the queue to see it.
//
//   SimulatedAdapter::Scoped bt;                       // installed for the test
//   auto dev = bt->addPeripheral("dev-1", "name");
//   dev->addService("6B76", {"6B01", "6B02"});
//   dev->onWrite = [&](const Write& w) { dev->notify("6B02", reply(w.value)); };
//   bt->advertise(dev, ad, -60);
//
// Writes are logged with their kind; a peripheral can refuse connections,
// fail its discovery or never end it, drop the connection and hold back
// write readiness.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/platform/ble/bluetooth_adapter.h"

namespace dizodi::test {

namespace pble = platform::ble;

class SimulatedAdapter;
class SimulatedCentral;

class SimulatedPeripheral : public pble::Peripheral, public std::enable_shared_from_this<SimulatedPeripheral> {
 public:
  struct Write {
    std::string characteristic;
    pble::Bytes value;
    pble::WriteType type;
  };

  SimulatedPeripheral(std::weak_ptr<SimulatedAdapter> adapter, std::string identifier, std::optional<std::string> name);

  // ---- the test's side ----
  void addService(const std::string& uuid, std::vector<std::string> characteristics);
  // Sends a notification when notifications are on for the characteristic and
  // the peripheral is connected (returns whether it was sent).
  bool notify(const std::string& characteristic, pble::Bytes value);
  // Drops the connection from the device's side.
  void disconnect();
  // Makes writes without response possible again (and reports it).
  void becomeReadyToWrite();

  std::function<void(const Write&)> onWrite;     // the device's side of a write (on the queue, later)
  std::function<void(const Write&)> onWriteNow;  // called inside writeValue, before it returns
  // The device's side of a client switching notifications of a characteristic
  // on or off (on the queue, later).
  std::function<void(const std::string& characteristic, bool enabled)> onNotifyChange;
  std::vector<Write> writes;  // every write, in order
  bool connectable = true;
  std::optional<std::string> serviceDiscoveryError;
  bool answersServiceDiscovery = true;                // false: a discovery never ends
  std::size_t writeWithoutResponseBudget = SIZE_MAX;  // writes before readiness is lost
  std::size_t maxWriteLength = 20;

  bool connected() const { return connected_; }
  bool notifying(const std::string& characteristic) const;
  int connectCount() const { return connects_; }

  // ---- Peripheral ----
  std::string identifier() const override { return identifier_; }
  std::optional<std::string> name() const override { return name_; }
  void setDelegate(const std::shared_ptr<pble::PeripheralDelegate>& delegate) override { delegate_.set(delegate); }
  void clearDelegate(const pble::PeripheralDelegate* owner) override { delegate_.clear(owner); }
  void discoverServices() override;
  std::vector<std::string> services() const override;
  void discoverCharacteristics(const std::string& service) override;
  std::optional<std::vector<std::string>> characteristics(const std::string& service) const override;
  void setNotifyValue(bool enabled, const std::string& characteristic) override;
  void writeValue(const pble::Bytes& value, const std::string& characteristic, pble::WriteType type) override;
  bool canSendWriteWithoutResponse() const override { return writeWithoutResponseBudget > 0; }
  std::size_t maximumWriteValueLength(pble::WriteType) const override { return maxWriteLength; }

 private:
  friend class SimulatedCentral;
  template <class F>
  void toDelegate(F f);

  std::weak_ptr<SimulatedAdapter> adapter_;
  std::string identifier_;
  std::optional<std::string> name_;
  pble::DelegateSlot<pble::PeripheralDelegate> delegate_;
  std::vector<std::pair<std::string, std::vector<std::string>>> gatt_;
  bool servicesFound_ = false;
  std::map<std::string, bool> characteristicsFound_;
  std::map<std::string, bool> notifying_;
  bool connected_ = false;
  int connects_ = 0;
  std::weak_ptr<SimulatedCentral> central_;
};

class SimulatedCentral : public pble::Central, public std::enable_shared_from_this<SimulatedCentral> {
 public:
  explicit SimulatedCentral(std::weak_ptr<SimulatedAdapter> adapter) : adapter_(std::move(adapter)) {}

  platform::BluetoothState state() const override;
  void setDelegate(const std::shared_ptr<pble::CentralDelegate>& delegate) override { delegate_.set(delegate); }
  void clearDelegate(const pble::CentralDelegate* owner) override { delegate_.clear(owner); }
  bool isDelegate(const pble::CentralDelegate* owner) const override { return delegate_.holds(owner); }
  void scanForPeripherals(const std::vector<std::string>& services) override;
  void stopScan() override { scanning_ = false; }
  bool isScanning() const override { return scanning_; }
  void connect(const std::shared_ptr<pble::Peripheral>& peripheral) override;
  void cancelPeripheralConnection(const std::shared_ptr<pble::Peripheral>& peripheral) override;

  const std::vector<std::string>& scanServices() const { return services_; }
  int scanStarts() const { return scanStarts_; }
  std::shared_ptr<pble::CentralDelegate> delegate() const { return delegate_.get(); }

 private:
  friend class SimulatedAdapter;
  friend class SimulatedPeripheral;
  template <class F>
  void toDelegate(F f);

  std::weak_ptr<SimulatedAdapter> adapter_;
  pble::DelegateSlot<pble::CentralDelegate> delegate_;
  bool scanning_ = false;
  int scanStarts_ = 0;
  std::vector<std::string> services_;
};

class SimulatedAdapter : public platform::BluetoothAdapter, public std::enable_shared_from_this<SimulatedAdapter> {
 public:
  // Installs a fresh adapter (powered on) as the process's for its lifetime.
  class Scoped {
   public:
    Scoped();
    ~Scoped();
    SimulatedAdapter* operator->() const { return adapter_.get(); }
    const std::shared_ptr<SimulatedAdapter>& get() const { return adapter_; }

   private:
    std::shared_ptr<SimulatedAdapter> adapter_;
  };

  // ---- the test's side ----
  // Changes the state: centrals' delegates and the state watch hear of it.
  void setState(platform::BluetoothState state);
  platform::BluetoothState state() const { return state_; }
  std::shared_ptr<SimulatedPeripheral> addPeripheral(std::string identifier, std::optional<std::string> name = {});
  // Reports an advertisement to every scanning central whose filter it passes
  // (a listed service UUID, or service data of a listed service).
  void advertise(const std::shared_ptr<SimulatedPeripheral>& peripheral, const pble::Advertisement& advertisement,
                 std::int64_t rssi);
  const std::vector<std::weak_ptr<SimulatedCentral>>& centrals() const { return centrals_; }
  int stateWatches() const { return watches_; }
  // Every write a central makes to any of the adapter's peripherals, also one
  // on a link that is down (called inside writeValue, before it returns).
  std::function<void(const SimulatedPeripheral&, const SimulatedPeripheral::Write&)> onAnyWrite;

  // ---- BluetoothAdapter ----
  void watchState(StateHandler handler) override;
  std::shared_ptr<pble::Central> makeCentral() override;

 private:
  platform::BluetoothState state_ = platform::BluetoothState::poweredOn;
  StateHandler watch_;
  int watches_ = 0;
  std::vector<std::weak_ptr<SimulatedCentral>> centrals_;
};

}  // namespace dizodi::test
