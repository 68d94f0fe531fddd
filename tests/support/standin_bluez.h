#pragma once
// A stand-in for BlueZ on a private bus: it owns "org.bluez" and shows one
// adapter (/org/bluez/hci0) with the devices, GATT services and
// characteristics of a simulated adapter. What the devices do comes from the
// simulation (SimulatedPeripheral, SimulatedSarnDevice): the stand-in drives
// a central of its own on the simulated adapter and speaks BlueZ's D-Bus API
// for it.
//
//   PrivateDbus bus;
//   auto sim = std::make_shared<SimulatedAdapter>();   // not installed
//   StandInBluez bluez(*sim, bus.address());
//   auto dev = sim->addPeripheral(...); sim->advertise(dev, ad, -60);
//
// Method calls are handled on the library queue (the test pumps it); the
// connection's own thread only hands them over. Knobs: a method answered with
// an error, a method never answered; every call is logged by name.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/simulated_bluetooth.h"

namespace dizodi::test {

class StandInBluez {
 public:
  // Starts the service on the bus at `address`, the adapter powered.
  StandInBluez(SimulatedAdapter& adapter, const std::string& address);
  ~StandInBluez();
  StandInBluez(const StandInBluez&) = delete;
  StandInBluez& operator=(const StandInBluez&) = delete;

  // ---- the test's side (library queue) ----
  void setPowered(bool powered);
  // The adapter object goes (InterfacesRemoved) or comes back.
  void removeAdapter();
  void addAdapter();
  // The device goes with its GATT objects (InterfacesRemoved), as BlueZ drops
  // a device it has not heard for a while.
  void removeDevice(const SimulatedPeripheral& peripheral);

  // The path of `peripheral`'s characteristic `uuid`, empty when it has none.
  std::string characteristicPath(const SimulatedPeripheral& peripheral, const std::string& uuid) const;
  // Sends new values of the characteristic at `path` from any thread, each
  // as BlueZ tells a notification: a PropertiesChanged carrying "Value"
  // alone. A path with no characteristic gets the bare signal all the same.
  // Call on the library queue; use the sender while the stand-in lives.
  using ValueSender = std::function<void(const pble::Bytes&)>;
  ValueSender valueSender(const std::string& path);
  // A new value and MTU of the characteristic at `path`, in one signal.
  void changeValueAndMtu(const std::string& path, const pble::Bytes& value, std::uint16_t mtu);

  std::map<std::string, std::string> failWith;  // method name -> D-Bus error name
  std::set<std::string> silent;                 // methods never answered
  std::vector<std::string> calls;               // method names, in order

  // The last discovery filter: transport, UUIDs, duplicate data.
  std::string filterTransport;
  std::vector<std::string> filterUuids;
  bool filterDuplicateData = false;
  bool discovering() const { return discovering_; }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  bool discovering_ = false;
  friend struct Impl;
};

}  // namespace dizodi::test
