#pragma once
// The world's Wi-Fi+BLE side: a plug for every setup the app starts, on the
// simulated Bluetooth adapter, checking each frame the library writes against
// what the plug must be told (the user's home, the cloud's MQTT host, the
// home's mesh keys, the device CA), with the faults of a real radio: a link
// that drops at a request, a plug that stays silent, a refused password.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "dizodi/records/ble/mesh_scanned_device.h"

#include "sim/cloud_model.h"
#include "sim/event_log.h"
#include "sim/mix.h"
#include "sim/sim_random.h"

namespace dizodi::test {
class SimulatedAdapter;
class SimulatedSarnDevice;
}  // namespace dizodi::test

namespace dizodi::sim {

class SarnSide {
 public:
  SarnSide(SimRandom& random, EventLog& log, const Mix& mix, CloudModel& cloud, test::SimulatedAdapter& adapter);
  ~SarnSide();
  SarnSide(const SarnSide&) = delete;
  SarnSide& operator=(const SarnSide&) = delete;

  // A new plug that expects to be given `user`'s home; its scan record.
  KVXMeshScannedDevice newPlug(const SimUser& user);
  // The process dies: every plug's link drops.
  void kill();
  // Some of the plugs advertise, named by their product; the peripherals.
  std::vector<std::string> advertiseSome();
  // The Wi-Fi network the plugs see and its password (a secret).
  static constexpr const char* kSsid = "Home";
  const std::string& wifiPassword() const { return wifiPassword_; }
  bool faults = true;

 private:
  SimRandom& random_;
  EventLog& log_;
  const Mix& mix_;
  test::SimulatedAdapter& adapter_;
  std::string wifiPassword_;
  std::deque<std::unique_ptr<test::SimulatedSarnDevice>> plugs_;
};

// The device CA the world configures (a certificate made for the world; its
// key was thrown away).
const char* simDeviceCaPem();

}  // namespace dizodi::sim
