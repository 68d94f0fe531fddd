#pragma once
// The Bluetooth LE seam, as far as the permission request needs it: the
// adapter's state and its changes. The Bluetooth scanning and setup flows
// extend it.
//
// Without a backend (the default on a machine with no Bluetooth support
// built in) bluetoothAdapter() is null and callers report `unsupported`.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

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

class BluetoothAdapter {
 public:
  using StateHandler = std::function<void(BluetoothState)>;

  virtual ~BluetoothAdapter() = default;
  // Starts watching the adapter's state, asking the system for the Bluetooth
  // permission where it has one: `handler` receives each state the adapter
  // reports, on the library queue. Replaces the watch (and handler) before.
  virtual void watchState(StateHandler handler) = 0;
};

// The adapter of the process: null unless one was installed.
std::shared_ptr<BluetoothAdapter> bluetoothAdapter();
void setBluetoothAdapter(std::shared_ptr<BluetoothAdapter> adapter);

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
