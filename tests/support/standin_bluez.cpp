/*
 * Answers BlueZ's D-Bus calls by driving a simulated central, and turns what that central reports
 * into replies, property values and signals. Calls arrive on the bus thread, are posted to the
 * library queue and run there; a call that must wait for the radio parks its reply in the Device
 * until the matching callback settles it. Property values sit in one mutex-guarded map that the
 * bus getters read, while the other tables have no lock and belong to the library queue. An object
 * is made, given its methods if it has any, and published last; later changes are stored first and
 * signalled second.
 */
#include "support/standin_bluez.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>
#include <type_traits>
#include <utility>

#include "dizodi/platform/scheduler.h"

namespace dizodi::test {

namespace {

constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";

using Values = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Values>;

// BlueZ's spelling of a UUID: 128-bit, lower case.
std::string bluezUuid(const std::string& uuid) {
  // A 4-digit short form is set into the Bluetooth base UUID: "180A" becomes
  // "0000180a-0000-1000-8000-00805f9b34fb". Any other length passes through, changed only to lower
  // case.
  const auto n = pble::normalizedUuid(uuid);
  std::string out = n.size() == 4 ? "0000" + n + "-0000-1000-8000-00805f9b34fb" : n;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "/service" + 4 hex digits and the like, as BlueZ names its GATT objects.
std::string numbered(const char* prefix, int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  // Takes four bits at a time from the top, so 26 (0x1a) after "/service" gives "/service001a".
  // Bits above the lowest 16 are dropped.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(n >> shift) & 0xF];
  return out;
}

// A D-Bus path element may hold only letters, digits and underscores, so "AA:BB:01" becomes
// "AA_BB_01".
std::string pathPart(const std::string& text) {
  std::string out;
  for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

}  // namespace

// Must be owned by a shared_ptr before start() runs, since start() and method() take shared and
// weak pointers to it.
struct StandInBluez::Impl : pble::CentralDelegate,
                            pble::PeripheralDelegate,
                            std::enable_shared_from_this<StandInBluez::Impl> {
  using Reply = std::shared_ptr<sdbus::Result<>>;

  struct Characteristic {
    std::string path;
    std::string uuid;                        // normalized
    std::shared_ptr<sdbus::IObject> object;  // shared with value senders
  };
  struct Device {
    std::string path;
    std::shared_ptr<SimulatedPeripheral> peripheral;
    std::unique_ptr<sdbus::IObject> object;
    std::vector<std::unique_ptr<sdbus::IObject>> services;
    bool connected = false;
    // Stays true across reconnects, so the GATT objects and their paths are made once per Device.
    bool gattMade = false;
    // Services whose characteristics have yet to be reported in the current discovery; at zero
    // makeGatt() runs.
    std::size_t servicesPending = 0;
    std::vector<Reply> connects, disconnects;
    std::map<std::string, std::deque<Reply>> writes;  // by characteristic uuid
  };

  StandInBluez* owner;
  SimulatedAdapter& sim;
  // Shared with the calls waiting on the library queue: a call's message must not outlive it.
  std::shared_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IObject> root, adapter;
  std::shared_ptr<SimulatedCentral> central;
  std::mutex mutex;                                       // guards `objects` (sd-bus reads it on its thread)
  std::map<std::string, Interfaces> objects;              // the property values of every object
  std::map<std::string, Device> devices;                  // by path
  std::map<std::string, Characteristic> characteristics;  // by path
  std::vector<Reply> unanswered;                          // silent methods keep their calls here

  Impl(StandInBluez* o, SimulatedAdapter& s) : owner(o), sim(s) {}

  // Hands a method call to the library queue; the handler answers through `reply`.
  template <class... Args>
  void method(sdbus::IObject& object, const char* interface, const std::string& name,
              std::type_identity_t<std::function<void(const Reply&, Args...)>> handler) {
    object.registerMethod(name).onInterface(interface).implementedAs(
        [weak = weak_from_this(), keep = connection, name, handler](sdbus::Result<>&& result, Args... args) {
          auto reply = std::make_shared<sdbus::Result<>>(std::move(result));
          platform::libraryQueue()->post([weak, keep, name, handler, reply, args...] {
            auto self = weak.lock();
            if (!self) return;
            // Logged before the knobs are looked at, so refused and silent calls count too. A name
            // in both `silent` and `failWith` stays unanswered.
            self->owner->calls.push_back(name);
            if (self->owner->silent.contains(name)) {
              self->unanswered.push_back(reply);
              return;
            }
            auto failure = self->owner->failWith.find(name);
            if (failure != self->owner->failWith.end()) {
              reply->returnError(sdbus::Error(failure->second, "refused by the stand-in"));
              return;
            }
            handler(reply, args...);
          });
        });
  }

  // `connection` comes first because method() copies it into each handler. The objects stand
  // before the name is claimed, so a client that waits for "org.bluez" finds the adapter there,
  // and the bus thread starts last.
  void start(const std::string& address) {
    connection = sdbus::createSessionBusConnectionWithAddress(address);
    root = sdbus::createObject(*connection, "/");
    root->addObjectManager();
    makeAdapter();
    central = std::static_pointer_cast<SimulatedCentral>(sim.makeCentral());
    central->setDelegate(shared_from_this());
    connection->requestName("org.bluez");
    connection->enterEventLoopAsync();
  }

  void makeAdapter() {
    adapter = sdbus::createObject(*connection, kAdapterPath);
    method<Values>(*adapter, kAdapter, "SetDiscoveryFilter", [this](const Reply& r, Values filter) {
      // A filter replaces the former one whole: a key left out falls back to its default instead
      // of keeping its last value.
      owner->filterTransport.clear();
      owner->filterUuids.clear();
      owner->filterDuplicateData = false;
      if (filter.contains("Transport")) owner->filterTransport = filter["Transport"].get<std::string>();
      if (filter.contains("UUIDs")) owner->filterUuids = filter["UUIDs"].get<std::vector<std::string>>();
      if (filter.contains("DuplicateData")) owner->filterDuplicateData = filter["DuplicateData"].get<bool>();
      r->returnResults();
    });
    method<>(*adapter, kAdapter, "StartDiscovery", [this](const Reply& r) {
      central->scanForPeripherals(owner->filterUuids);
      owner->discovering_ = true;
      changed(kAdapterPath, kAdapter, {{"Discovering", sdbus::Variant(true)}});
      r->returnResults();
    });
    method<>(*adapter, kAdapter, "StopDiscovery", [this](const Reply& r) {
      central->stopScan();
      owner->discovering_ = false;
      changed(kAdapterPath, kAdapter, {{"Discovering", sdbus::Variant(false)}});
      r->returnResults();
    });
    publish(*adapter, kAdapterPath, kAdapter,
            {{"Powered", sdbus::Variant(true)},
             {"Discovering", sdbus::Variant(false)},
             {"Address", sdbus::Variant(std::string("00:11:22:33:44:55"))}});
  }

  void stop() {
    if (!connection) return;
    try {
      // A bus that has already gone away must not keep the rest from being torn down.
      connection->releaseName("org.bluez");
    } catch (const sdbus::Error&) {
    }
    // Ends the bus thread before any object it could be serving goes. The held replies and the
    // objects then go before the connection they belong to.
    connection->leaveEventLoop();
    unanswered.clear();
    characteristics.clear();
    devices.clear();
    adapter.reset();
    root.reset();
    connection.reset();
  }

  // ---- signals ----
  // Property values live in `objects`; sd-bus reads them through the getters
  // (GetManagedObjects, InterfacesAdded, PropertiesChanged) on either thread.
  template <class T>
  void property(sdbus::IObject& object, const std::string& path, const std::string& interface,
                const std::string& name) {
    // T must be the type the Variant was made with, since get<T>() does not convert. The value is
    // looked up anew on each read, so storing it is enough to change what clients read.
    object.registerProperty(name).onInterface(interface).withGetter([this, path, interface, name]() -> T {
      std::lock_guard lock(mutex);
      return objects[path][interface][name].template get<T>();
    });
  }

  // Gives `object` the properties `values` (their types by name), ends its
  // registration and announces it.
  void publish(sdbus::IObject& object, const std::string& path, const std::string& interface, Values values) {
    {
      // The values must be in place before the announcement reads them through the getters. The
      // scope ends first because those getters lock the same non-recursive mutex, possibly on this
      // thread.
      std::lock_guard lock(mutex);
      objects[path][interface] = values;
    }
    for (const auto& [name, value] : values) {
      if (name == "RSSI") {
        property<std::int16_t>(object, path, interface, name);
      } else if (name == "Address" || name == "Name" || name == "UUID") {
        property<std::string>(object, path, interface, name);
      } else if (name == "Adapter" || name == "Device" || name == "Service") {
        property<sdbus::ObjectPath>(object, path, interface, name);
      } else if (name == "UUIDs") {
        property<std::vector<std::string>>(object, path, interface, name);
      } else if (name == "Value") {
        property<pble::Bytes>(object, path, interface, name);
      } else if (name == "MTU") {
        property<std::uint16_t>(object, path, interface, name);
      } else if (name == "ManufacturerData") {
        property<std::map<std::uint16_t, sdbus::Variant>>(object, path, interface, name);
      } else if (name == "ServiceData") {
        property<std::map<std::string, sdbus::Variant>>(object, path, interface, name);
      } else {
        // Every name not listed above is registered as bool, such as "Powered", "Connected" or
        // "Notifying". A property of another type needs its own branch.
        property<bool>(object, path, interface, name);
      }
    }
    object.finishRegistration();
    object.emitInterfacesAddedSignal({interface});
  }

  // Stores the new values, then lets the signal read them back through the getters, with the lock
  // released for that. Values are not compared with the old ones, so a notification that repeats
  // the same bytes is signalled again.
  void changed(const std::string& path, const std::string& interface, const Values& values) {
    std::vector<std::string> names;
    {
      std::lock_guard lock(mutex);
      auto& stored = objects[path][interface];
      for (const auto& [k, v] : values) {
        if (!stored.contains(k)) continue;  // not a registered property
        stored[k] = v;
        names.push_back(k);
      }
    }
    // No object, as after removeAdapter(), or no registered name means no signal at all.
    if (auto* object = objectAt(path); object && !names.empty()) object->emitPropertiesChangedSignal(interface, names);
  }

  sdbus::IObject* objectAt(const std::string& path) {
    if (path == kAdapterPath) return adapter.get();
    if (auto d = devices.find(path); d != devices.end()) return d->second.object.get();
    if (auto c = characteristics.find(path); c != characteristics.end()) return c->second.object.get();
    return nullptr;
  }

  // ---- the simulated radio ----
  Device* deviceOf(const pble::Peripheral& p) {
    // Callers must expect null: once a device is removed, an event for its peripheral matches
    // nothing here and is dropped.
    for (auto& [path, d] : devices) {
      if (d.peripheral.get() == &p) return &d;
    }
    return nullptr;
  }

  void didDiscover(const std::shared_ptr<pble::Peripheral>& peripheral, const pble::Advertisement& ad,
                   std::int64_t rssi) override;
  void didConnect(const std::shared_ptr<pble::Peripheral>& peripheral) override;
  void didFailToConnect(const std::shared_ptr<pble::Peripheral>& peripheral,
                        const std::optional<std::string>& error) override;
  void didDisconnect(const std::shared_ptr<pble::Peripheral>& peripheral,
                     const std::optional<std::string>& error) override;
  void didDiscoverServices(pble::Peripheral& peripheral, const std::optional<std::string>& error) override;
  void didDiscoverCharacteristics(pble::Peripheral& peripheral, const std::string& service,
                                  const std::optional<std::string>& error) override;
  void didUpdateValue(pble::Peripheral& peripheral, const std::string& characteristic,
                      const pble::Bytes& value) override;
  void didWriteValue(pble::Peripheral& peripheral, const std::string& characteristic,
                     const std::optional<std::string>& error) override;

  std::string characteristicPath(const pble::Peripheral& peripheral, const std::string& uuid);
  void makeDevice(const std::string& path, const std::shared_ptr<SimulatedPeripheral>& p);
  void makeGatt(Device& d);
  void linkDown(Device& d);
};

// Leaves the publishing to didDiscover(), which has the property values. The handlers keep the
// path, not a reference, and look the device up on each call.
void StandInBluez::Impl::makeDevice(const std::string& path, const std::shared_ptr<SimulatedPeripheral>& p) {
  auto& d = devices[path];
  d.path = path;
  d.peripheral = p;
  d.object = sdbus::createObject(*connection, path);
  method<>(*d.object, kDevice, "Connect", [this, path](const Reply& r) {
    auto& dev = devices[path];
    if (sim.state() != platform::BluetoothState::poweredOn) {
      r->returnError(sdbus::Error("org.bluez.Error.NotReady", "Resource Not Ready"));
      return;
    }
    if (dev.connected) {
      r->returnResults();
      return;
    }
    // Answered later by didConnect() or didFailToConnect(). Parked before the central is asked, so
    // that even an immediate callback finds it.
    dev.connects.push_back(r);
    central->connect(dev.peripheral);
  });
  method<>(*d.object, kDevice, "Disconnect", [this, path](const Reply& r) {
    auto& dev = devices[path];
    if (!dev.connected) {
      r->returnResults();
      return;
    }
    dev.disconnects.push_back(r);
    central->cancelPeripheralConnection(dev.peripheral);
  });
}

void StandInBluez::Impl::didDiscover(const std::shared_ptr<pble::Peripheral>& peripheral, const pble::Advertisement& ad,
                                     std::int64_t rssi) {
  auto p = std::static_pointer_cast<SimulatedPeripheral>(peripheral);
  const std::string path = std::string(kAdapterPath) + "/dev_" + pathPart(p->identifier());
  Values values{{"RSSI", sdbus::Variant(static_cast<std::int16_t>(rssi))}};
  // The first two bytes are the company identifier, low byte first: {0x34, 0x12, 0xaa} gives key
  // 0x1234 with data {0xaa}. Shorter data has no key and is left out.
  if (ad.manufacturerData && ad.manufacturerData->size() >= 2) {
    const auto& m = *ad.manufacturerData;
    const auto company = static_cast<std::uint16_t>(m[0] | (m[1] << 8));
    std::map<std::uint16_t, sdbus::Variant> data{{company, sdbus::Variant(pble::Bytes(m.begin() + 2, m.end()))}};
    values["ManufacturerData"] = sdbus::Variant(data);
  }
  if (!ad.serviceData.empty()) {
    std::map<std::string, sdbus::Variant> data;
    for (const auto& [uuid, bytes] : ad.serviceData) data[bluezUuid(uuid)] = sdbus::Variant(bytes);
    values["ServiceData"] = sdbus::Variant(data);
  }
  const bool known = devices.contains(path);
  if (!known) {
    makeDevice(path, p);
    Values stored = values;
    // Both are registered even when the first advertisement lacks them: changed() skips
    // unregistered names, so data first sent in a later advertisement would be lost. try_emplace
    // leaves real data as it is.
    stored.try_emplace("ManufacturerData", std::map<std::uint16_t, sdbus::Variant>{});
    stored.try_emplace("ServiceData", std::map<std::string, sdbus::Variant>{});
    stored["Address"] = sdbus::Variant(p->identifier());
    stored["Adapter"] = sdbus::Variant(sdbus::ObjectPath(kAdapterPath));
    stored["Connected"] = sdbus::Variant(false);
    stored["ServicesResolved"] = sdbus::Variant(false);
    // The name and UUIDs are taken from the first advertisement only; later ones update the RSSI
    // and the two data maps.
    const auto name = ad.localName ? ad.localName : p->name();
    if (name) stored["Name"] = sdbus::Variant(*name);
    std::vector<std::string> uuids;
    for (const auto& u : ad.serviceUuids) uuids.push_back(bluezUuid(u));
    stored["UUIDs"] = sdbus::Variant(uuids);
    publish(*devices[path].object, path, kDevice, stored);
    return;
  }
  // A key missing from this advertisement keeps its former value.
  changed(path, kDevice, values);
}

void StandInBluez::Impl::didConnect(const std::shared_ptr<pble::Peripheral>& peripheral) {
  auto* d = deviceOf(*peripheral);
  if (!d) return;
  d->connected = true;
  // std::exchange empties the list before any reply goes out, so each call is answered once. The
  // replies precede the "Connected" signal, and "ServicesResolved" follows only when the discovery
  // started below has ended.
  for (auto& r : std::exchange(d->connects, {})) r->returnResults();
  changed(d->path, kDevice, {{"Connected", sdbus::Variant(true)}});
  d->peripheral->setDelegate(shared_from_this());
  d->peripheral->discoverServices();
}

void StandInBluez::Impl::didFailToConnect(const std::shared_ptr<pble::Peripheral>& peripheral,
                                          const std::optional<std::string>& error) {
  auto* d = deviceOf(*peripheral);
  if (!d) return;
  for (auto& r : std::exchange(d->connects, {})) {
    r->returnError(sdbus::Error("org.bluez.Error.Failed", error.value_or("connection failed")));
  }
}

void StandInBluez::Impl::linkDown(Device& d) {
  d.connected = false;
  // Writes still waiting are failed rather than left open. Clearing the queues also keeps an old
  // reply from being matched with a write made after the next connect.
  for (auto& [uuid, queue] : d.writes) {
    for (auto& r : queue) r->returnError(sdbus::Error("org.bluez.Error.Failed", "Not connected"));
  }
  d.writes.clear();
  changed(d.path, kDevice, {{"Connected", sdbus::Variant(false)}, {"ServicesResolved", sdbus::Variant(false)}});
}

void StandInBluez::Impl::didDisconnect(const std::shared_ptr<pble::Peripheral>& peripheral,
                                       const std::optional<std::string>&) {
  auto* d = deviceOf(*peripheral);
  if (!d) return;
  // The properties change first, so "Connected" has been signalled as false before a Disconnect
  // call gets its answer. A link lost without such a call finds no replies to send.
  linkDown(*d);
  for (auto& r : std::exchange(d->disconnects, {})) r->returnResults();
}

void StandInBluez::Impl::didDiscoverServices(pble::Peripheral& peripheral, const std::optional<std::string>& error) {
  auto* d = deviceOf(peripheral);
  if (!d || error) return;
  const auto services = peripheral.services();
  // Set before the first request, so that callbacks arriving from inside the loop cannot bring the
  // count to zero early. With no services there is nothing to count down, hence the direct
  // makeGatt().
  d->servicesPending = services.size();
  if (services.empty()) makeGatt(*d);
  for (const auto& s : services) peripheral.discoverCharacteristics(s);
}

void StandInBluez::Impl::didDiscoverCharacteristics(pble::Peripheral& peripheral, const std::string&,
                                                    const std::optional<std::string>&) {
  auto* d = deviceOf(peripheral);
  // Counting below zero would wrap the unsigned count. A failed service is counted as well, or one
  // error would keep "ServicesResolved" false; with three services the third callback makes the
  // tree.
  if (!d || d->servicesPending == 0) return;
  if (--d->servicesPending == 0) makeGatt(*d);
}

void StandInBluez::Impl::makeGatt(Device& d) {
  if (!d.gattMade) {
    d.gattMade = true;
    int serviceIndex = 0;
    for (const auto& service : d.peripheral->services()) {
      // The characteristic index restarts in each service: the second characteristic of the first
      // service ends in "/service0000/char0001".
      const std::string servicePath = d.path + numbered("/service", serviceIndex++);
      d.services.push_back(sdbus::createObject(*connection, servicePath));
      publish(*d.services.back(), servicePath, kService,
              {{"UUID", sdbus::Variant(bluezUuid(service))},
               {"Device", sdbus::Variant(sdbus::ObjectPath(d.path))},
               {"Primary", sdbus::Variant(true)}});
      int charIndex = 0;
      for (const auto& uuid : d.peripheral->characteristics(service).value_or(std::vector<std::string>{})) {
        const std::string path = servicePath + numbered("/char", charIndex++);
        auto& c = characteristics[path];
        c.path = path;
        c.uuid = uuid;
        c.object = sdbus::createObject(*connection, path);
        using Options = std::map<std::string, sdbus::Variant>;
        method<pble::Bytes, Options>(
            *c.object, kCharacteristic, "WriteValue", [this, path](const Reply& r, pble::Bytes value, Options options) {
              auto& ch = characteristics[path];
              // Cutting at "/service" leaves the device path. The device part cannot contain it,
              // as pathPart() has turned every slash into an underscore.
              auto* dev = &devices[path.substr(0, path.find("/service"))];
              if (!dev->connected) {
                r->returnError(sdbus::Error("org.bluez.Error.Failed", "Not connected"));
                return;
              }
              std::string type = "request";
              if (options.contains("type")) type = options["type"].get<std::string>();
              const bool request = type != "command";
              // Queued before the write, so a callback from inside writeValue() finds it. Any type
              // but "command" counts as a request and waits for didWriteValue(); a command is
              // answered right after it is handed over.
              if (request) dev->writes[ch.uuid].push_back(r);
              dev->peripheral->writeValue(value, ch.uuid,
                                          request ? pble::WriteType::withResponse : pble::WriteType::withoutResponse);
              if (!request) r->returnResults();
            });
        for (const char* verb : {"StartNotify", "StopNotify"}) {
          const bool on = std::string(verb) == "StartNotify";
          method<>(*c.object, kCharacteristic, verb, [this, path, on](const Reply& r) {
            auto& ch = characteristics[path];
            auto& dev = devices[path.substr(0, path.find("/service"))];
            dev.peripheral->setNotifyValue(on, ch.uuid);
            changed(path, kCharacteristic, {{"Notifying", sdbus::Variant(on)}});
            r->returnResults();
          });
        }
        // The empty "Value" and the starting MTU must be registered here for changed() to accept
        // later ones. The braces fix the MTU's type to the one its getter reads.
        publish(*c.object, path, kCharacteristic,
                {{"UUID", sdbus::Variant(bluezUuid(uuid))},
                 {"Service", sdbus::Variant(sdbus::ObjectPath(servicePath))},
                 {"Value", sdbus::Variant(pble::Bytes{})},
                 {"MTU", sdbus::Variant(std::uint16_t{23})},
                 {"Notifying", sdbus::Variant(false)}});
      }
    }
  }
  // Sent last, when each service and characteristic has been announced, so a client that waits for
  // it finds the whole tree.
  changed(d.path, kDevice, {{"ServicesResolved", sdbus::Variant(true)}});
}

void StandInBluez::Impl::didUpdateValue(pble::Peripheral& peripheral, const std::string& characteristic,
                                        const pble::Bytes& value) {
  const auto path = characteristicPath(peripheral, characteristic);
  if (!path.empty()) changed(path, kCharacteristic, {{"Value", sdbus::Variant(value)}});
}

std::string StandInBluez::Impl::characteristicPath(const pble::Peripheral& peripheral, const std::string& uuid) {
  auto* d = deviceOf(peripheral);
  if (!d) return {};
  const auto wanted = pble::normalizedUuid(uuid);
  for (const auto& [path, c] : characteristics) {
    // The added slash keeps a device path from matching another that merely starts with it, as
    // ".../dev_A" and ".../dev_A1" do. If two services share the UUID, the lowest path wins.
    if (c.uuid == wanted && path.starts_with(d->path + "/")) return path;
  }
  return {};
}

void StandInBluez::Impl::didWriteValue(pble::Peripheral& peripheral, const std::string& characteristic,
                                       const std::optional<std::string>& error) {
  auto* d = deviceOf(peripheral);
  if (!d) return;
  // Results are matched to calls by order alone: the oldest waiting write of this UUID takes this
  // one. An empty queue means no caller is left, for example after linkDown().
  auto& queue = d->writes[characteristic];
  if (queue.empty()) return;
  auto r = queue.front();
  queue.pop_front();
  if (error) {
    r->returnError(sdbus::Error("org.bluez.Error.Failed", *error));
  } else {
    r->returnResults();
  }
}

// ---- StandInBluez ----

StandInBluez::StandInBluez(SimulatedAdapter& adapter, const std::string& address)
    : impl_(std::make_shared<Impl>(this, adapter)) {
  // A bus error becomes a failure of the running test instead of an exception out of the
  // constructor.
  try {
    impl_->start(address);
  } catch (const sdbus::Error& e) {
    ADD_FAILURE() << "the stand-in BlueZ did not start: " << e.getName() << " " << e.getMessage();
  }
}

// Stops the bus thread explicitly, since a value sender may still hold the connection afterwards.
StandInBluez::~StandInBluez() { impl_->stop(); }

void StandInBluez::setPowered(bool powered) {
  impl_->sim.setState(powered ? platform::BluetoothState::poweredOn : platform::BluetoothState::poweredOff);
  impl_->changed(kAdapterPath, kAdapter, {{"Powered", sdbus::Variant(powered)}});
}

void StandInBluez::removeAdapter() {
  impl_->sim.setState(platform::BluetoothState::unsupported);
  impl_->adapter.reset();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->objects.erase(kAdapterPath);
  }
  impl_->root->emitSignal("InterfacesRemoved")
      .onInterface(kObjectManager)
      .withArguments(sdbus::ObjectPath(kAdapterPath), std::vector<std::string>{kAdapter});
}

void StandInBluez::addAdapter() {
  impl_->sim.setState(platform::BluetoothState::poweredOn);
  impl_->makeAdapter();
}

void StandInBluez::removeDevice(const SimulatedPeripheral& peripheral) {
  auto* d = impl_->deviceOf(peripheral);
  if (!d) return;
  // A copy, because erasing the device below destroys d->path while the signal still needs it.
  const std::string path = d->path;
  const auto under = [&](const std::string& p) { return p == path || p.starts_with(path + "/"); };
  std::erase_if(impl_->characteristics, [&](const auto& c) { return under(c.first); });
  {
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->objects, [&](const auto& o) { return under(o.first); });
  }
  // The service objects go with the Device that owns them. A later advertisement finds the path
  // unknown and publishes a new device.
  impl_->devices.erase(path);
  impl_->root->emitSignal("InterfacesRemoved")
      .onInterface(kObjectManager)
      .withArguments(sdbus::ObjectPath(path), std::vector<std::string>{kDevice});
}

std::string StandInBluez::characteristicPath(const SimulatedPeripheral& peripheral, const std::string& uuid) const {
  return impl_->characteristicPath(peripheral, uuid);
}

StandInBluez::ValueSender StandInBluez::valueSender(const std::string& path) {
  // The connection outlives the object that sends on it.
  struct Sender {
    std::weak_ptr<Impl> impl;
    // Members are destroyed in reverse order: first the object, then the connection.
    std::shared_ptr<sdbus::IConnection> connection;
    std::shared_ptr<sdbus::IObject> object;
  };
  auto sender = std::make_shared<Sender>(Sender{impl_, impl_->connection, nullptr});
  auto c = impl_->characteristics.find(path);
  if (c == impl_->characteristics.end()) {
    // No getter or stored value exists for this path, so the value travels in the signal's own
    // arguments.
    sender->object = sdbus::createObject(*impl_->connection, path);
    return [sender](const pble::Bytes& value) {
      sender->object->emitSignal("PropertiesChanged")
          .onInterface("org.freedesktop.DBus.Properties")
          .withArguments(std::string(kCharacteristic), Values{{"Value", sdbus::Variant(value)}},
                         std::vector<std::string>{});
    };
  }
  sender->object = c->second.object;
  // May run on another thread, so it avoids changed(), which reads the unlocked tables. It touches
  // only `objects`, under the mutex, and releases that before the signal's getter takes it again.
  return [sender, path](const pble::Bytes& value) {
    auto impl = sender->impl.lock();
    if (!impl) return;
    {
      std::lock_guard lock(impl->mutex);
      impl->objects[path][kCharacteristic]["Value"] = sdbus::Variant(value);
    }
    sender->object->emitPropertiesChangedSignal(kCharacteristic, {"Value"});
  };
}

void StandInBluez::changeValueAndMtu(const std::string& path, const pble::Bytes& value, std::uint16_t mtu) {
  // One call to changed() gives one signal with both names. An unknown path has no stored names,
  // so nothing is sent.
  impl_->changed(path, kCharacteristic, {{"Value", sdbus::Variant(value)}, {"MTU", sdbus::Variant(mtu)}});
}

}  // namespace dizodi::test
