/*
 * Keeps the process's one Bluetooth adapter in a mutex-guarded slot, made by the backend on first
 * request or installed by a setter, and matches advertisement UUIDs whatever their spelling.
 */
#include "dizodi/platform/ble/bluetooth_adapter.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "dizodi/core/library_mutex.h"
#include "dizodi/platform/ble/bluez/bluez_adapter.h"

namespace dizodi::platform {

namespace {
struct Slot {
  dizodi::detail::LibraryMutex mutex;
  std::shared_ptr<BluetoothAdapter> adapter;
  bool made = false;  // installed, or the backend asked
  BluetoothBackend backend = [] { return ble::makeSystemBluezAdapter(); };
};
Slot& slot() {
  // Never deleted, so the slot stays usable while other static objects are destroyed at exit.
  static auto* s = new Slot();
  return *s;
}
}  // namespace

std::shared_ptr<BluetoothAdapter> bluetoothAdapter() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.made) {
    // Set before the backend's answer is known, so a null result is remembered too and the backend
    // is not asked again.
    s.made = true;
    if (s.backend) s.adapter = s.backend();
  }
  return s.adapter;
}

void setBluetoothAdapter(std::shared_ptr<BluetoothAdapter> adapter) {
  // Declared outside the locked block so that the last reference to the replaced adapter is
  // dropped after the mutex is released.
  std::shared_ptr<BluetoothAdapter> old;
  auto& s = slot();
  {
    std::lock_guard lock(s.mutex);
    s.made = true;
    old = std::exchange(s.adapter, std::move(adapter));
  }
}

void setBluetoothBackend(BluetoothBackend backend) {
  std::shared_ptr<BluetoothAdapter> old;
  auto& s = slot();
  {
    std::lock_guard lock(s.mutex);
    s.backend = std::move(backend);
    // The next bluetoothAdapter() call asks the new backend, even if the adapter dropped here had
    // been installed by setBluetoothAdapter().
    s.made = false;
    old = std::exchange(s.adapter, nullptr);
  }
}

}  // namespace dizodi::platform

namespace dizodi::platform::ble {

namespace {
constexpr std::string_view kBaseSuffix = "-0000-1000-8000-00805F9B34FB";

bool isHexText(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}
}  // namespace

std::string normalizedUuid(std::string_view uuid) {
  std::string up(uuid);
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A 16-bit UUID of the Bluetooth base, written long: 0000XXXX-0000-1000-8000-00805F9B34FB.
  if (up.size() == 36 && up.starts_with("0000") && up.substr(8) == kBaseSuffix && isHexText(up.substr(4, 4))) {
    // "00006b76-0000-1000-8000-00805f9b34fb" becomes "6B76"; "12346B76-..." keeps its long form,
    // since its first four digits are not zero.
    return up.substr(4, 4);
  }
  return up;
}

// The pointer refers into serviceData and lasts only while that vector is unchanged; of duplicate
// entries the first wins.
const Bytes* Advertisement::serviceDataFor(std::string_view service) const {
  const auto wanted = normalizedUuid(service);
  for (const auto& [uuid, data] : serviceData) {
    if (normalizedUuid(uuid) == wanted) return &data;
  }
  return nullptr;
}

bool Advertisement::lists(std::string_view service) const {
  const auto wanted = normalizedUuid(service);
  return std::any_of(serviceUuids.begin(), serviceUuids.end(),
                     [&](const std::string& uuid) { return normalizedUuid(uuid) == wanted; });
}

}  // namespace dizodi::platform::ble
