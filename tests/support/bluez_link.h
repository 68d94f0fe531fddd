#pragma once
// A device behind the stand-in BlueZ, found, connected and with its notify
// characteristic 6B02 on through the BlueZ backend, on the process's real
// library queue (for benchmarks and concurrency tests). The constructor waits
// until the link is up (or 10 s); ready() tells which.
#include <functional>
#include <memory>
#include <string>

#include "support/simulated_bluetooth.h"
#include "support/standin_bluez.h"

namespace dizodi::test {

class BluezLink {
 public:
  using ValueHandler = std::function<void(const pble::Bytes&)>;

  // `onValue` receives each notification value on the library queue.
  BluezLink(const std::string& busAddress, ValueHandler onValue);
  ~BluezLink();
  BluezLink(const BluezLink&) = delete;
  BluezLink& operator=(const BluezLink&) = delete;

  bool ready() const { return ready_; }
  // The device's side: notify() from the library queue.
  const std::shared_ptr<SimulatedPeripheral>& device() const { return device_; }
  // The stand-in's sender of 6B02 values, for any thread (see
  // StandInBluez::valueSender).
  StandInBluez::ValueSender valueSender();
  // Drops the backend and the app's delegate, then runs `then`, in one task
  // on the library queue: nothing reaches `onValue` afterwards.
  void dropBackend(const std::function<void()>& then);

  // Runs `task` on the library queue and waits for it.
  static void onQueue(const std::function<void()>& task);
  // Polls `done` on the library queue until it holds (false after 10 s).
  static bool waitOnQueue(const std::function<bool()>& done);

  struct App;

 private:
  std::shared_ptr<SimulatedAdapter> sim_;
  std::unique_ptr<StandInBluez> bluez_;
  std::shared_ptr<platform::BluetoothAdapter> adapter_;
  std::shared_ptr<pble::Central> central_;
  std::shared_ptr<SimulatedPeripheral> device_;
  std::shared_ptr<App> app_;
  bool ready_ = false;
};

}  // namespace dizodi::test
