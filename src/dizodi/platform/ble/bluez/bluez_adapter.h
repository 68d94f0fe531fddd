#pragma once
// The Bluetooth LE seam on BlueZ, the Linux Bluetooth stack, over D-Bus.
//
// The adapter keeps its own D-Bus connection with an event-loop thread; every
// signal and reply is read there into plain records and posted to the library
// queue, where all of the adapter's state lives. Only the current owner of the
// name "org.bluez" is believed: signals from any other sender are dropped.
// Every method call carries a time-out and completes its operation once.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "dizodi/platform/ble/bluetooth_adapter.h"

namespace dizodi::platform::ble {

struct BluezOptions {
  // The limit of every D-Bus method call.
  std::chrono::milliseconds callTimeout = std::chrono::seconds(25);
};

// An adapter on the system bus, or null when the system bus cannot be opened.
// Call on the library queue.
std::shared_ptr<BluetoothAdapter> makeSystemBluezAdapter(BluezOptions options = {});
// An adapter on the bus at `address` (tests run a private bus), or null.
std::shared_ptr<BluetoothAdapter> makeBluezAdapter(const std::string& address, BluezOptions options = {});

// For tests: how many entries the backend of `adapter` keeps by D-Bus path
// (objects, peripherals, proxies), 0 for another kind of adapter. Call on the
// library queue.
std::size_t bluezKeptEntries(const BluetoothAdapter& adapter);

}  // namespace dizodi::platform::ble
