#pragma once
// The Bluetooth LE seam: the adapter of the process, the centrals it makes,
// the peripherals they find and the GATT operations on them.
//
// Every callback of a central or a peripheral (state changes, advertisements,
// connections, discoveries, values, writes) is delivered on the library queue,
// one at a time; an implementation posts there whatever its own threads
// receive. Operations may be called on the library queue only.
//
// Without a backend (no BlueZ on the system bus, or setBluetoothBackend(nullptr))
// bluetoothAdapter() is null: callers report the state `unsupported` and
// fail their Bluetooth operations with the Bluetooth-unavailable error.
//
// UUIDs are texts: the 16-bit form as four upper-case hex digits ("6B76"),
// the 128-bit form as upper-case 8-4-4-4-12 text. normalizedUuid() brings
// either form (any letter case; the 128-bit form of a 16-bit UUID of the
// Bluetooth base) to this one spelling.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dizodi/core/enum_table.h"

namespace dizodi::platform {

// The adapter's state; the raw values are the platform's (0 to 5).
enum class BluetoothState : std::int64_t {
  unknown = 0,
  resetting = 1,
  unsupported = 2,
  unauthorized = 3,
  poweredOff = 4,
  poweredOn = 5,
};

}  // namespace dizodi::platform

template <>
struct dizodi::EnumTraits<dizodi::platform::BluetoothState> {
  using Raw = std::int64_t;
  using E = dizodi::platform::BluetoothState;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{
      C{E::unknown, 0, "unknown"},           C{E::resetting, 1, "resetting"},   C{E::unsupported, 2, "unsupported"},
      C{E::unauthorized, 3, "unauthorized"}, C{E::poweredOff, 4, "poweredOff"}, C{E::poweredOn, 5, "poweredOn"},
  };
};

namespace dizodi::platform::ble {

using Bytes = std::vector<std::uint8_t>;

// The one spelling of a UUID (see above); the text unchanged (upper-cased)
// when it is neither form.
std::string normalizedUuid(std::string_view uuid);

// Well-known services.
inline constexpr std::string_view kMeshProvisioningService = "1827";
inline constexpr std::string_view kMeshProxyService = "1828";

// One advertisement as received.
struct Advertisement {
  std::optional<std::string> localName;
  // The manufacturer-specific data, company id first, as advertised.
  std::optional<Bytes> manufacturerData;
  // Service data by service UUID (normalized).
  std::vector<std::pair<std::string, Bytes>> serviceData;
  std::vector<std::string> serviceUuids;

  // The service data of `service` (any spelling), or nothing.
  const Bytes* serviceDataFor(std::string_view service) const;
  // Whether `serviceUuids` lists `service` (any spelling).
  bool lists(std::string_view service) const;
};

// The write kinds of a characteristic value.
enum class WriteType { withResponse, withoutResponse };

class Peripheral;

// What a peripheral reports. Every method has an empty default.
class PeripheralDelegate {
 public:
  virtual ~PeripheralDelegate() = default;
  // Discovery of the peripheral's services ended; `error` names what failed.
  virtual void didDiscoverServices(Peripheral& /*peripheral*/, const std::optional<std::string>& /*error*/) {}
  virtual void didDiscoverCharacteristics(Peripheral& /*peripheral*/, const std::string& /*service*/,
                                          const std::optional<std::string>& /*error*/) {}
  // A notification (or a read) brought a value.
  virtual void didUpdateValue(Peripheral& /*peripheral*/, const std::string& /*characteristic*/,
                              const Bytes& /*value*/) {}
  // A write with response was answered.
  virtual void didWriteValue(Peripheral& /*peripheral*/, const std::string& /*characteristic*/,
                             const std::optional<std::string>& /*error*/) {}
  // A write without response can be queued again (canSendWriteWithoutResponse()).
  virtual void isReadyToSendWriteWithoutResponse(Peripheral& /*peripheral*/) {}
};

// One delegate at a time, held weakly: the last setter wins, and clearing
// clears only the caller's own registration. Used by the centrals and
// peripherals of every backend.
template <class Delegate>
class DelegateSlot {
 public:
  void set(const std::shared_ptr<Delegate>& delegate) { delegate_ = delegate; }
  // Clears the slot when `owner` is the delegate now; true when it was.
  bool clear(const Delegate* owner) {
    if (!owner || delegate_.lock().get() != owner) return false;
    delegate_.reset();
    return true;
  }
  bool holds(const Delegate* owner) const { return owner && delegate_.lock().get() == owner; }
  std::shared_ptr<Delegate> get() const { return delegate_.lock(); }

 private:
  std::weak_ptr<Delegate> delegate_;
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;

  // The platform's identifier of the peripheral (a UUID text), stable for the
  // life of the object.
  virtual std::string identifier() const = 0;
  virtual std::optional<std::string> name() const = 0;

  virtual void setDelegate(const std::shared_ptr<PeripheralDelegate>& delegate) = 0;
  virtual void clearDelegate(const PeripheralDelegate* owner) = 0;

  // Discovers every service (didDiscoverServices follows).
  virtual void discoverServices() = 0;
  // The services found so far.
  virtual std::vector<std::string> services() const = 0;
  // Discovers every characteristic of `service` (didDiscoverCharacteristics follows).
  virtual void discoverCharacteristics(const std::string& service) = 0;
  // The characteristics of `service` found so far; nothing before discovery.
  virtual std::optional<std::vector<std::string>> characteristics(const std::string& service) const = 0;

  virtual void setNotifyValue(bool enabled, const std::string& characteristic) = 0;
  virtual void writeValue(const Bytes& value, const std::string& characteristic, WriteType type) = 0;
  // False while the queue of writes without response is full.
  virtual bool canSendWriteWithoutResponse() const = 0;
  // The largest value one write of this kind carries.
  virtual std::size_t maximumWriteValueLength(WriteType type) const = 0;
};

// What a central reports. Every method has an empty default.
class CentralDelegate {
 public:
  virtual ~CentralDelegate() = default;
  virtual void centralDidUpdateState(BluetoothState /*state*/) {}
  virtual void didDiscover(const std::shared_ptr<Peripheral>& /*peripheral*/, const Advertisement& /*advertisement*/,
                           std::int64_t /*rssi*/) {}
  virtual void didConnect(const std::shared_ptr<Peripheral>& /*peripheral*/) {}
  virtual void didFailToConnect(const std::shared_ptr<Peripheral>& /*peripheral*/,
                                const std::optional<std::string>& /*error*/) {}
  virtual void didDisconnect(const std::shared_ptr<Peripheral>& /*peripheral*/,
                             const std::optional<std::string>& /*error*/) {}
};

class Central {
 public:
  virtual ~Central() = default;

  // `unknown` until the backend has learnt the adapter's state.
  virtual BluetoothState state() const = 0;
  // Calls `handler` once with the state: at once when the backend knows it,
  // else on the library queue when its first state arrives. A backend that
  // learns the state from the system after it is made overrides this; a
  // handler still waiting when the backend goes is dropped.
  virtual void whenStateKnown(std::function<void(BluetoothState)> handler) { handler(state()); }

  // The one delegate slot (see DelegateSlot).
  virtual void setDelegate(const std::shared_ptr<CentralDelegate>& delegate) = 0;
  virtual void clearDelegate(const CentralDelegate* owner) = 0;
  virtual bool isDelegate(const CentralDelegate* owner) const = 0;

  // Scans for peripherals advertising any of `services` (all when empty),
  // replacing a scan in progress; every advertisement is reported.
  virtual void scanForPeripherals(const std::vector<std::string>& services) = 0;
  virtual void stopScan() = 0;
  virtual bool isScanning() const = 0;

  virtual void connect(const std::shared_ptr<Peripheral>& peripheral) = 0;
  virtual void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) = 0;
};

}  // namespace dizodi::platform::ble

namespace dizodi::platform {

class BluetoothAdapter {
 public:
  using StateHandler = std::function<void(BluetoothState)>;

  virtual ~BluetoothAdapter() = default;
  // Starts watching the adapter's state, asking the system for the Bluetooth
  // permission where it has one: `handler` receives each state the adapter
  // reports, on the library queue. Replaces the watch (and handler) before.
  virtual void watchState(StateHandler handler) = 0;
  // A new central on this adapter (each has its own delegate and scan).
  virtual std::shared_ptr<ble::Central> makeCentral() = 0;
};

// Makes the process's adapter on first use; null means no backend.
using BluetoothBackend = std::function<std::shared_ptr<BluetoothAdapter>()>;

// The adapter of the process. Unless one was installed, the first call makes
// it with the backend: by default BlueZ on the system bus, when that bus
// answers (the bus is opened then, not before); else there is none.
std::shared_ptr<BluetoothAdapter> bluetoothAdapter();
// Installs `adapter` (null: none) in place of whatever the backend would make.
void setBluetoothAdapter(std::shared_ptr<BluetoothAdapter> adapter);
// Chooses the backend of the next bluetoothAdapter() that finds none made
// (null: no backend); forgets an adapter made by the backend before.
void setBluetoothBackend(BluetoothBackend backend);

}  // namespace dizodi::platform
