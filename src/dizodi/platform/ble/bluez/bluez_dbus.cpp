/*
 * Turns sdbus-c++ messages into plain records. A property dictionary is copied key by key into
 * optionals, and both the object reply and the signal readers build on that copy. Each signal
 * reader fills the caller's Signal and returns a bool; after false the record may be half filled
 * and must not be used. A characteristic's property change is first tried as a bare notification,
 * which skips the dictionary, and is read again in full when that fails.
 */
#include "dizodi/platform/ble/bluez/bluez_dbus.h"

#include <string_view>
#include <utility>
#include <vector>

namespace dizodi::platform::ble::bluez {

namespace {

using VariantMap = std::map<std::string, sdbus::Variant>;

// The type test comes before get, which throws on a mismatch; a missing or mistyped key leaves
// `out` as it was.
template <class T>
void take(const VariantMap& values, const char* key, std::optional<T>& out) {
  auto it = values.find(key);
  if (it == values.end() || !it->second.containsValueOfType<T>()) return;
  out = it->second.get<T>();
}

// Object paths have a D-Bus type of their own, so take with std::string would not match them and
// would skip the property.
void takePath(const VariantMap& values, const char* key, std::optional<std::string>& out) {
  auto it = values.find(key);
  if (it == values.end() || !it->second.containsValueOfType<sdbus::ObjectPath>()) return;
  out = std::string(it->second.get<sdbus::ObjectPath>());
}

// A dictionary of byte arrays wrapped in variants (ManufacturerData, ServiceData).
template <class Key>
void takeByteDictionary(const VariantMap& values, const char* key, std::optional<std::map<Key, Bytes>>& out) {
  auto it = values.find(key);
  using Wrapped = std::map<Key, sdbus::Variant>;
  if (it == values.end() || !it->second.containsValueOfType<Wrapped>()) return;
  std::map<Key, Bytes> result;
  for (const auto& [k, v] : it->second.get<Wrapped>()) {
    // An entry that holds no byte array is left out while the others stay, so the result can be an
    // empty map, which differs from an absent property.
    if (v.template containsValueOfType<Bytes>()) result[k] = v.template get<Bytes>();
  }
  out = std::move(result);
}

// The rest of a PropertiesChanged body when it carries "Value" (a byte
// array) and nothing else, changed or invalidated; false for any other body,
// which is then read again from the start.
bool valueAlone(sdbus::Message& message, Bytes& value) {
  try {
    if (!message.enterContainer("{sv}") || !message.enterDictEntry("sv")) return false;
    char* key = nullptr;
    message >> key;
    if (!key || std::string_view(key) != "Value") return false;
    message.enterVariant("ay");  // throws for another type
    message >> value;
    message.exitVariant();
    message.exitDictEntry();
    // Failing to enter is the good case here: the array is at its end. It leaves the message's
    // flag at false, which must be cleared before the test at the return can mean anything.
    if (message.enterDictEntry("sv")) return false;  // a second property
    message.clearFlags();
    message.exitContainer();
    std::vector<std::string> invalidated;
    message >> invalidated;
    return static_cast<bool>(message) && invalidated.empty();
  } catch (const sdbus::Error&) {
    return false;
  }
}

Interfaces interfacesFrom(const std::map<std::string, VariantMap>& raw) {
  Interfaces out;
  for (const auto& [name, values] : raw) out[name] = propertiesFrom(values);
  return out;
}

// Takes the sender of a signal, then the rest with `read`; false when the
// body does not read.
template <class Read>
bool readSignal(sdbus::Message& message, Signal& out, Read read) {
  // A body of another shape makes the extraction throw; that ends here as false instead of leaving
  // the reader.
  try {
    out.sender = message.getSender();
    return read();
  } catch (const sdbus::Error&) {
    return false;
  }
}

}  // namespace

Properties propertiesFrom(const VariantMap& values) {
  Properties p;
  take(values, "Powered", p.powered);
  take(values, "Name", p.name);
  take(values, "Address", p.address);
  take(values, "RSSI", p.rssi);
  takeByteDictionary(values, "ManufacturerData", p.manufacturerData);
  takeByteDictionary(values, "ServiceData", p.serviceData);
  take(values, "UUIDs", p.uuids);
  take(values, "Connected", p.connected);
  take(values, "ServicesResolved", p.servicesResolved);
  take(values, "UUID", p.uuid);
  takePath(values, "Device", p.device);
  takePath(values, "Service", p.service);
  take(values, "Value", p.value);
  take(values, "MTU", p.mtu);
  return p;
}

ManagedObjects managedObjectsFrom(sdbus::Message& reply) {
  std::map<sdbus::ObjectPath, std::map<std::string, VariantMap>> raw;
  reply >> raw;
  ManagedObjects out;
  for (const auto& [path, interfaces] : raw) out[path] = interfacesFrom(interfaces);
  return out;
}

bool objectsChangedFrom(sdbus::Message& message, Signal& out) {
  return readSignal(message, out, [&] {
    const auto member = message.getMemberName();
    sdbus::ObjectPath path;
    out.change = std::make_unique<SignalChange>();
    if (member == "InterfacesAdded") {
      std::map<std::string, VariantMap> raw;
      message >> path >> raw;
      out.kind = Signal::Kind::interfacesAdded;
      out.change->added = interfacesFrom(raw);
    } else if (member == "InterfacesRemoved") {
      message >> path >> out.change->removed;
      out.kind = Signal::Kind::interfacesRemoved;
    } else {
      return false;
    }
    out.path = path;
    return true;
  });
}

bool propertiesChangedFrom(sdbus::Message& message, Signal& out) {
  return readSignal(message, out, [&] {
    out.path = message.getPath();
    char* interface = nullptr;
    message >> interface;
    if (!interface) return false;
    if (std::string_view(interface) == kGattCharacteristicInterface) {
      // Example: Value = {1, 2} with an empty invalidated list becomes valueChanged with those two
      // bytes and no `change`; Value beside a second property takes the full reading below.
      if (valueAlone(message, out.value)) {
        out.kind = Signal::Kind::valueChanged;
        return true;
      }
      // The failed try has moved the cursor and may have set the flag and filled the value, so all
      // three are reset. The rewind goes to the start of the body, so the interface name is read
      // again to reach the dictionary.
      message.rewind(true);
      message.clearFlags();
      out.value.clear();
      message >> interface;
    }
    VariantMap changed;
    out.change = std::make_unique<SignalChange>();
    out.change->interface = interface;
    message >> changed >> out.change->invalidated;
    out.kind = Signal::Kind::propertiesChanged;
    out.change->changed = propertiesFrom(changed);
    return true;
  });
}

bool ownerChangedFrom(sdbus::Message& message, Signal& out) {
  return readSignal(message, out, [&] {
    std::string name, oldOwner;
    message >> name >> oldOwner >> out.newOwner;
    out.kind = Signal::Kind::ownerChanged;
    return name == kService;
  });
}

void Properties::merge(const Properties& newer, const std::vector<std::string>& invalidated) {
  auto over = [](auto& mine, const auto& theirs) {
    if (theirs) mine = theirs;
  };
  over(powered, newer.powered);
  over(name, newer.name);
  over(address, newer.address);
  over(rssi, newer.rssi);
  over(manufacturerData, newer.manufacturerData);
  over(serviceData, newer.serviceData);
  over(uuids, newer.uuids);
  over(connected, newer.connected);
  over(servicesResolved, newer.servicesResolved);
  over(uuid, newer.uuid);
  over(device, newer.device);
  over(service, newer.service);
  over(value, newer.value);
  over(mtu, newer.mtu);
  // Runs after the copying, so a key both carried and invalidated ends up absent. With RSSI -60
  // kept and "RSSI" invalidated, rssi becomes empty; a property that is neither carried nor
  // invalidated keeps its old value.
  for (const auto& key : invalidated) {
    if (key == "RSSI") rssi.reset();
    if (key == "Name") name.reset();
    if (key == "ManufacturerData") manufacturerData.reset();
    if (key == "ServiceData") serviceData.reset();
  }
}

}  // namespace dizodi::platform::ble::bluez
