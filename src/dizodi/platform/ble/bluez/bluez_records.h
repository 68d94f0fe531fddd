#pragma once
// Plain records of what BlueZ says about its objects, read on the D-Bus
// thread and handed to the library queue. Only the properties the seam uses
// are kept; each is absent when the message did not carry it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dizodi::platform::ble::bluez {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kService = "org.bluez";
inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kGattServiceInterface = "org.bluez.GattService1";
inline constexpr const char* kGattCharacteristicInterface = "org.bluez.GattCharacteristic1";
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr const char* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";

struct Properties {
  // Adapter1
  std::optional<bool> powered;
  // Device1
  std::optional<std::string> name;
  std::optional<std::string> address;
  std::optional<std::int16_t> rssi;
  std::optional<std::map<std::uint16_t, Bytes>> manufacturerData;
  std::optional<std::map<std::string, Bytes>> serviceData;
  std::optional<std::vector<std::string>> uuids;
  std::optional<bool> connected;
  std::optional<bool> servicesResolved;
  // GattService1 / GattCharacteristic1
  std::optional<std::string> uuid;
  std::optional<std::string> device;   // the service's device path
  std::optional<std::string> service;  // the characteristic's service path
  std::optional<Bytes> value;
  std::optional<std::uint16_t> mtu;

  // Takes every property `newer` carries; `invalidated` names the ones dropped.
  void merge(const Properties& newer, const std::vector<std::string>& invalidated = {});
};

// Interfaces of one object, by name.
using Interfaces = std::map<std::string, Properties>;
// Objects by path.
using ManagedObjects = std::map<std::string, Interfaces>;

// What an InterfacesAdded, InterfacesRemoved or full PropertiesChanged carries.
struct SignalChange {
  Interfaces added;                  // interfacesAdded
  std::vector<std::string> removed;  // interfacesRemoved
  std::string interface;             // propertiesChanged
  Properties changed;                // propertiesChanged
  std::vector<std::string> invalidated;
};

// One signal of interest from the bus. A notification, by far the most
// frequent, carries its path and value only; the rest sit in `change`.
struct Signal {
  // valueChanged: a characteristic's PropertiesChanged carrying "Value" and
  // nothing else (a notification); propertiesChanged: any other.
  enum class Kind { interfacesAdded, interfacesRemoved, propertiesChanged, valueChanged, ownerChanged };
  Kind kind = Kind::propertiesChanged;
  std::string sender;
  std::string path;
  Bytes value;                           // valueChanged
  std::string newOwner;                  // ownerChanged: empty when the name is gone
  std::unique_ptr<SignalChange> change;  // interfacesAdded, interfacesRemoved, propertiesChanged
};

// A failed call: the D-Bus error name and its text.
struct CallError {
  std::string name;
  std::string message;
};

}  // namespace dizodi::platform::ble::bluez
