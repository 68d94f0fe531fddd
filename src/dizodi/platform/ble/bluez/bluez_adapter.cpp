/*
 * Implements Bluetooth LE central access on top of BlueZ over D-Bus. Replies and signals are read
 * on the D-Bus event-loop thread, turned into plain values and posted to the library queue, where
 * the adapter's state is kept. There the adapter mirrors BlueZ's objects by path, derives the
 * Bluetooth state from that mirror and hands events to centrals and peripherals, whose delegates
 * are called from further posted tasks. Startup runs in a fixed order: register signal matches,
 * start the event loop, ask who owns org.bluez, then fetch the managed objects. GATT queries are
 * answered from the mirror, while connecting, scanning, notifying and writing are asynchronous
 * BlueZ calls.
 */
#include "dizodi/platform/ble/bluez/bluez_adapter.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dizodi/core/library_mutex.h"
#include "dizodi/platform/ble/bluez/bluez_dbus.h"
#include "dizodi/platform/log.h"
#include "dizodi/platform/scheduler.h"

namespace dizodi::platform::ble {

namespace {

using namespace bluez;

// The posts this thread made. On a bus's thread it keeps the order of what
// the thread hands over: a batch of signals (see start()) takes no signal
// that arrived after a reply or anything else the thread posted.
thread_local std::uint64_t postsHere = 0;
// While a batch of signals is handled on the library queue, what it posts
// (mostly the delegates' calls) is kept here and posted as one task after it.
thread_local std::vector<std::function<void()>>* postsHeld = nullptr;

// A held task does not raise postsHere; the count covers only tasks that really went to the
// library queue from this thread.
void post(std::function<void()> task) {
  if (postsHeld) {
    postsHeld->push_back(std::move(task));
    return;
  }
  libraryQueue()->post(std::move(task));
  // Raised after the post, so a task's own number is the value before it plus one. start() relies
  // on this when it sets postsAt to postsHere + 1.
  ++postsHere;
}

// Handles a batch of signals: the tasks its signals post run in order, in one
// task queued after it.
class HeldPosts {
 public:
  // postsHeld points at a member of this object, which is why copying is disabled. The pointer is
  // overwritten here and set to null at the end, so two of these must not be nested on one thread.
  HeldPosts() { postsHeld = &tasks_; }
  ~HeldPosts() {
    // Must come before post() below. With the pointer still set, post() would append the combined
    // task to tasks_, which is being destroyed, and the calls would be lost.
    postsHeld = nullptr;
    if (tasks_.empty()) return;
    post([tasks = std::move(tasks_)] {
      for (const auto& task : tasks) task();
    });
  }
  HeldPosts(const HeldPosts&) = delete;
  HeldPosts& operator=(const HeldPosts&) = delete;

 private:
  std::vector<std::function<void()>> tasks_;
};

// The D-Bus connection with its event-loop thread and one proxy per object
// path called. Replies and signals arrive on the thread; the handlers given
// here only read the message and post.
//
// The handle sdbus-c++ returns for an asynchronous call shares its reference
// counts with the reply handler on the D-Bus thread. The handle is dropped on
// the library queue only once the thread has started on a later message: by
// then the reply handler, and whatever sdbus-c++ frees after it, has finished,
// and the post that carries the call's number orders the drop after it.
class Bus {
 public:
  using ReplyHandler = std::function<void(sdbus::MethodReply*, std::optional<CallError>)>;

  explicit Bus(std::unique_ptr<sdbus::IConnection> connection) : connection_(std::move(connection)) {}
  std::size_t proxies() const { return proxies_.size(); }
  // The event loop has to stop first, since the handlers in slots_ and the reply handlers capture
  // `this` and touch answered_. After that the match slots and proxies can go while connection_
  // still exists.
  ~Bus() {
    connection_->leaveEventLoop();
    slots_.clear();
    proxies_.clear();
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  void start() { connection_->enterEventLoopAsync(); }

  // Must be called before start() for a signal not to be missed. A failure to add the match throws
  // sdbus::Error to the caller.
  void match(const std::string& rule, std::function<void(sdbus::Message&)> handler) {
    slots_.push_back(connection_->addMatch(rule, [this, handler = std::move(handler)](sdbus::Message& message) {
      releaseAnswered();
      handler(message);
    }));
  }

  // An asynchronous call; `fill` writes the arguments. `done` runs on the
  // D-Bus thread exactly once (a reply, an error or the time-out).
  void call(const std::string& destination, const std::string& path, const std::string& interface,
            const std::string& method, const std::function<void(sdbus::MethodCall&)>& fill,
            std::chrono::milliseconds timeout, ReplyHandler done) {
    try {
      // One proxy is kept for each destination and path, for example under
      // "org.freedesktop.DBus/org/freedesktop/DBus". If createProxy throws, the entry stays null
      // and the next call to that path tries again.
      auto& proxy = proxies_[destination + path];
      if (!proxy) proxy = sdbus::createProxy(*connection_, destination, path);
      auto message = proxy->createMethodCall(interface, method);
      if (fill) fill(message);
      // Taken before the call is made, because the reply handler needs the number and may run on
      // the D-Bus thread before the handle is stored below.
      const auto number = nextCall_++;
      auto handle = proxy->callMethod(
          message,
          [this, number, done](sdbus::MethodReply& reply, const sdbus::Error* error) {
            // Earlier calls are released before this one is recorded, so a call's own handle is
            // not dropped from within its handler. When reply 0 arrives it records 0; when reply 1
            // arrives it posts the drop of 0 and then records 1.
            releaseAnswered();
            answered_.push_back(number);
            if (error) {
              done(nullptr, CallError{error->getName(), error->getMessage()});
            } else {
              done(&reply, std::nullopt);
            }
          },
          std::chrono::duration_cast<std::chrono::microseconds>(timeout));
      // The reply may already have been handled, but the post that erases this number waits for
      // the library queue, which is still busy with this task. The handle is therefore stored
      // before it can be erased.
      calls_->emplace(number, std::move(handle));
    } catch (const sdbus::Error& e) {
      // When the call can't be sent, the error still reaches `done`, through a posted task and not
      // from inside call(). Callers need no second error path and are not re-entered.
      post([done, error = CallError{e.getName(), e.getMessage()}] { done(nullptr, error); });
    }
  }

 private:
  using Calls = std::map<std::uint64_t, sdbus::PendingAsyncCall>;

  // D-Bus thread: the calls answered before the current message are done
  // with on this thread; their handles go on the library queue.
  void releaseAnswered() {
    // Returning without a post matters for batching: a post would raise postsHere and so close the
    // batch of signals that is still open.
    if (answered_.empty()) return;
    // The exchange leaves answered_ empty, so a number is handed over once. The task holds the
    // calls weakly because it may run after the Bus is gone, and then there is nothing left to
    // erase.
    post([calls = std::weak_ptr<Calls>(calls_), numbers = std::exchange(answered_, {})] {
      auto held = calls.lock();
      if (!held) return;
      for (auto n : numbers) held->erase(n);
    });
  }

  // Declared first so that it is destroyed last, after the slots and proxies made on it.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::vector<sdbus::Slot> slots_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
  // Changed on the library queue only; shared with the posts that drop handles.
  std::uint64_t nextCall_ = 0;
  // Shared ownership exists only so that the posted drops can hold a weak pointer and notice that
  // the Bus has gone.
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  // D-Bus thread only.
  std::vector<std::uint64_t> answered_;
};

// With "Connect", error name "org.bluez.Error.Failed" and message "timeout" this gives "Bluetooth:
// Connect failed: org.bluez.Error.Failed (timeout)". An empty message leaves out the parentheses.
std::string describe(const std::string& what, const CallError& error) {
  auto line = "Bluetooth: " + what + " failed: " + error.name;
  if (!error.message.empty()) line += " (" + error.message + ")";
  return line;
}

// Separates a refused request from an absent service: the startup calls report unauthorized for
// these names and unsupported for other errors.
bool isDenied(const CallError& error) {
  return error.name == "org.freedesktop.DBus.Error.AccessDenied" || error.name == "org.bluez.Error.NotAuthorized" ||
         error.name == "org.bluez.Error.NotPermitted";
}

// A stable identifier in UUID form for a device path.
std::string identifierFor(const Properties& device, const std::string& path) {
  std::string hex;
  // Without an address, the last component of the path stands in for it. If the path had no slash,
  // npos + 1 wraps to 0 and the whole path is used.
  const std::string source = device.address.value_or(path.substr(path.rfind('/') + 1));
  for (char c : source) {
    if (std::isxdigit(static_cast<unsigned char>(c)))
      hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Keeps the last 12 digits, which removes letters of the path prefix that happen to be hex
  // digits. "dev_AA_BB_CC_DD_EE_FF" first yields "DEAABBCCDDEEFF", 14 characters, and is cut to
  // "AABBCCDDEEFF".
  if (hex.size() > 12) hex = hex.substr(hex.size() - 12);
  // A shorter source is padded on the left, so "1A2B" becomes "000000001A2B" and the last group
  // keeps its 12 digits.
  hex = std::string(12 - hex.size(), '0') + hex;
  return "00000000-0000-0000-0000-" + hex;
}

// Manufacturer data as the seam carries it: the company id (little-endian) first.
std::optional<Bytes> manufacturerBytes(const Properties& device) {
  if (!device.manufacturerData || device.manufacturerData->empty()) return std::nullopt;
  // Only the first entry is carried; data under further company ids is left out. Company 0x1234
  // with data 01 02 gives the bytes 34 12 01 02.
  const auto& [company, data] = *device.manufacturerData->begin();
  Bytes out(2 + data.size());
  out[0] = static_cast<std::uint8_t>(company & 0xFF);
  out[1] = static_cast<std::uint8_t>(company >> 8);
  std::copy(data.begin(), data.end(), out.begin() + 2);
  return out;
}

// Uuids are normalized here because passes() compares them as plain strings with a central's
// filter, which scanForPeripherals() normalized in the same way.
Advertisement advertisementOf(const Properties& device) {
  Advertisement ad;
  ad.localName = device.name;
  ad.manufacturerData = manufacturerBytes(device);
  if (device.serviceData) {
    for (const auto& [uuid, data] : *device.serviceData) ad.serviceData.emplace_back(normalizedUuid(uuid), data);
  }
  if (device.uuids) {
    for (const auto& uuid : *device.uuids) ad.serviceUuids.push_back(normalizedUuid(uuid));
  }
  return ad;
}

// One matching entry is enough, and a service found only in the service data counts as well as an
// advertised uuid. An empty filter accepts every device.
bool passes(const Advertisement& ad, const std::vector<std::string>& filter) {
  if (filter.empty()) return true;
  for (const auto& s : filter) {
    if (std::find(ad.serviceUuids.begin(), ad.serviceUuids.end(), s) != ad.serviceUuids.end()) return true;
    if (ad.serviceDataFor(s)) return true;
  }
  return false;
}

// The 128-bit form BlueZ expects in a discovery filter.
std::string longUuid(const std::string& uuid) {
  // A short uuid is set into the Bluetooth base uuid, so a normalized "180D" becomes
  // "0000180d-0000-1000-8000-00805f9b34fb". Anything that is not four characters long is only
  // lowered in case.
  const auto n = normalizedUuid(uuid);
  std::string out = n.size() == 4 ? "0000" + n + "-0000-1000-8000-00805F9B34FB" : n;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

class BluezAdapterImpl;
class BluezCentral;

// One remote device, named by its BlueZ object path. It holds the connection and discovery flags,
// which the adapter changes directly, and asks the adapter's mirror for services and
// characteristics instead of storing them. It must be owned by a shared_ptr, since its posted
// tasks are built from weak_from_this().
class BluezPeripheral : public Peripheral, public std::enable_shared_from_this<BluezPeripheral> {
 public:
  BluezPeripheral(std::weak_ptr<BluezAdapterImpl> adapter, std::string path, std::string identifier)
      : adapter_(std::move(adapter)), path_(std::move(path)), identifier_(std::move(identifier)) {}

  std::string identifier() const override { return identifier_; }
  std::optional<std::string> name() const override { return name_; }
  void setDelegate(const std::shared_ptr<PeripheralDelegate>& delegate) override { delegate_.set(delegate); }
  void clearDelegate(const PeripheralDelegate* owner) override { delegate_.clear(owner); }
  void discoverServices() override;
  std::vector<std::string> services() const override;
  void discoverCharacteristics(const std::string& service) override;
  std::optional<std::vector<std::string>> characteristics(const std::string& service) const override;
  void setNotifyValue(bool enabled, const std::string& characteristic) override;
  void writeValue(const Bytes& value, const std::string& characteristic, WriteType type) override;
  // At most one write without response is in flight by this account; the flag drops when BlueZ
  // answers the WriteValue call.
  bool canSendWriteWithoutResponse() const override { return connected_ && !commandOutstanding_; }
  std::size_t maximumWriteValueLength(WriteType type) const override;

  // ---- the adapter's side (library queue) ----
  template <class F>
  void toDelegate(F f) {
    // The delegate is looked up when the task runs, not when the event happened. An event posted
    // before setDelegate() therefore goes to the new delegate, and after clearDelegate() it may go
    // nowhere.
    post([weak = weak_from_this(), f = std::move(f)] {
      auto self = weak.lock();
      if (!self) return;
      if (auto d = self->delegate_.get()) f(*d, *self);
    });
  }
  void servicesResolved();
  // Ends the connection once; false when it was not connected.
  bool endConnection();

  std::weak_ptr<BluezAdapterImpl> adapter_;
  const std::string path_;
  std::string identifier_;
  std::optional<std::string> name_;
  DelegateSlot<PeripheralDelegate> delegate_;
  // The central that last asked to connect. It is the one told about success, failure and
  // disconnection, if it still exists.
  std::weak_ptr<BluezCentral> central_;
  // True from the Connect call until its answer, a cancel or a loss. Clearing it early is how
  // disconnect() and lose() make a late Connect answer do nothing.
  bool connecting_ = false;
  bool connected_ = false;
  // Set while a discoverServices() request waits for BlueZ to resolve the services, so one request
  // gets one didDiscoverServices.
  bool servicesWanted_ = false;
  bool servicesFound_ = false;
  // Normalized uuids of the services whose characteristics were asked for on this connection;
  // characteristics() answers for these alone.
  std::set<std::string> characteristicsFound_;
  bool commandOutstanding_ = false;
};

// A client's view of the adapter. It stores just its own scan wish and filter; the adapter reads
// both and combines them with those of the other centrals.
class BluezCentral : public Central, public std::enable_shared_from_this<BluezCentral> {
 public:
  explicit BluezCentral(std::weak_ptr<BluezAdapterImpl> adapter) : adapter_(std::move(adapter)) {}

  BluetoothState state() const override;
  void whenStateKnown(std::function<void(BluetoothState)> handler) override;
  void setDelegate(const std::shared_ptr<CentralDelegate>& delegate) override { delegate_.set(delegate); }
  void clearDelegate(const CentralDelegate* owner) override { delegate_.clear(owner); }
  bool isDelegate(const CentralDelegate* owner) const override { return delegate_.holds(owner); }
  void scanForPeripherals(const std::vector<std::string>& services) override;
  void stopScan() override;
  bool isScanning() const override { return scanning_; }
  void connect(const std::shared_ptr<Peripheral>& peripheral) override;
  void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) override;

  template <class F>
  void toDelegate(F f) {
    post([weak = weak_from_this(), f = std::move(f)] {
      auto self = weak.lock();
      if (!self) return;
      if (auto d = self->delegate_.get()) f(*d);
    });
  }

  std::weak_ptr<BluezAdapterImpl> adapter_;
  DelegateSlot<CentralDelegate> delegate_;
  bool scanning_ = false;
  // Normalized service uuids to scan for. Empty means no restriction, and that lifts the
  // restriction from the shared BlueZ filter too.
  std::vector<std::string> services_;
};

// Holds the mirror of BlueZ's objects and all state derived from it. Its methods are meant for the
// library queue; work for the D-Bus thread is packed into lambdas that carry weak pointers and
// post their results back.
class BluezAdapterImpl : public BluetoothAdapter, public std::enable_shared_from_this<BluezAdapterImpl> {
 public:
  BluezAdapterImpl(std::unique_ptr<sdbus::IConnection> connection, BluezOptions options)
      : bus_(std::move(connection)), options_(options) {}

  void watchState(StateHandler handler) override {
    // Started before the handler is stored. If start() fails at once, setState() has no new
    // watcher to tell, and the post below reports the resulting state a single time.
    start();
    watch_ = std::move(handler);
    if (watch_) post([watch = watch_, state = state_] { watch(state); });
  }

  std::shared_ptr<Central> makeCentral() override {
    start();
    auto central = std::make_shared<BluezCentral>(weak_from_this());
    centrals_.push_back(central);
    return central;
  }

  BluetoothState state() const { return state_; }

  // What it keeps by D-Bus path: objects, their lookups, peripherals and proxies.
  std::size_t keptEntries() const {
    return objects_.size() + notifiers_.size() + peripherals_.size() + held_.size() + bus_.proxies();
  }

  // A known state is passed on at once, inside this call. Otherwise the handler waits in
  // firstState_ and setState() posts it, so callers must cope with both timings.
  void whenStateKnown(std::function<void(BluetoothState)> handler) {
    if (state_ != BluetoothState::unknown) {
      handler(state_);
    } else {
      firstState_.push_back(std::move(handler));
    }
  }

  // ---- calls (library queue) ----
  using Done = std::function<void(std::optional<CallError>)>;

  // Calls `method` of `interface` at `path` on BlueZ; `done` runs once on the
  // library queue while the adapter lives.
  void callBluez(const std::string& path, const std::string& interface, const std::string& method,
                 const std::function<void(sdbus::MethodCall&)>& fill, Done done) {
    // The answer makes two hops: the D-Bus thread receives it and posts, then the library queue
    // logs an error and runs `done`. Because the log comes first, callers that pass no `done`
    // still leave a trace of a failure.
    bus_.call(
        kService, path, interface, method, fill, options_.callTimeout,
        [weak = weak_from_this(), done = std::move(done), method](sdbus::MethodReply*, std::optional<CallError> error) {
          post([weak, done, error, method] {
            auto self = weak.lock();
            if (!self) return;
            if (error) logLine(describe(method, *error));
            if (done) done(error);
          });
        });
  }

  // Merges the wishes of all scanning centrals into the one discovery this connection runs. If one
  // central wants 180D and another 180F, BlueZ gets both uuids; if either has an empty filter,
  // BlueZ gets none, and passes() narrows the results for each central later.
  void updateDiscovery() {
    std::vector<std::string> wanted;
    bool any = false, all = false;
    for (const auto& weak : centrals_) {
      auto c = weak.lock();
      if (!c || !c->scanning_) continue;
      any = true;
      if (c->services_.empty()) all = true;
      for (const auto& s : c->services_) {
        if (std::find(wanted.begin(), wanted.end(), s) == wanted.end()) wanted.push_back(s);
      }
    }
    // Nothing is sent without a powered adapter. The wishes stay in the centrals' scanning_ flags,
    // and setState() calls this method again when the adapter turns on.
    if (adapterPath_.empty() || state_ != BluetoothState::poweredOn) return;
    if (!any) {
      if (discovering_) {
        // Cleared without waiting for the answer, so a scan that begins right after sends
        // StartDiscovery again.
        discovering_ = false;
        callBluez(adapterPath_, kAdapterInterface, "StopDiscovery", nullptr, nullptr);
      }
      return;
    }
    std::vector<std::string> filterUuids;
    if (!all) {
      for (const auto& s : wanted) filterUuids.push_back(longUuid(s));
    }
    // Sent before StartDiscovery so that discovery begins with the right filter, and sent again
    // while already discovering, since the set of wanted services may have changed.
    callBluez(
        adapterPath_, kAdapterInterface, "SetDiscoveryFilter",
        [filterUuids](sdbus::MethodCall& m) {
          std::map<std::string, sdbus::Variant> filter{
              {"Transport", sdbus::Variant(std::string("le"))},
              {"DuplicateData", sdbus::Variant(true)},
          };
          // The key is left out when there is nothing to filter by, so devices without any service
          // uuid are found as well.
          if (!filterUuids.empty()) filter["UUIDs"] = sdbus::Variant(filterUuids);
          m << filter;
        },
        nullptr);
    if (!discovering_) {
      // Set before the answer so that another update in the meantime does not start discovery
      // twice. A failure clears it again, except InProgress, which means that discovery is already
      // running.
      discovering_ = true;
      callBluez(adapterPath_, kAdapterInterface, "StartDiscovery", nullptr,
                [weak = weak_from_this()](std::optional<CallError> error) {
                  auto self = weak.lock();
                  if (self && error && error->name != "org.bluez.Error.InProgress") self->discovering_ = false;
                });
    }
  }

  // A request made while the adapter is not on, or while the peripheral is connected or
  // connecting, is ignored without a delegate call.
  void connect(const std::shared_ptr<BluezCentral>& central, const std::shared_ptr<BluezPeripheral>& p) {
    if (state_ != BluetoothState::poweredOn || p->connected_ || p->connecting_) return;
    p->connecting_ = true;
    p->central_ = central;
    // The handler owns the peripheral until BlueZ answers but holds the central weakly, so a
    // central dropped meanwhile is simply not told.
    callBluez(p->path_, kDeviceInterface, "Connect", nullptr, [p, weakCentral = std::weak_ptr(central)](auto error) {
      if (!p->connecting_) return;  // cancelled meanwhile
      p->connecting_ = false;
      auto c = weakCentral.lock();
      if (error) {
        if (c) c->toDelegate([p, e = error->name](CentralDelegate& d) { d.didFailToConnect(p, e); });
        return;
      }
      // The connection flags are set, and leftovers of an earlier connection cleared, before
      // didConnect is posted. A delegate that starts discovery from didConnect thus finds
      // connected_ true.
      p->connected_ = true;
      p->servicesFound_ = false;
      p->characteristicsFound_.clear();
      p->commandOutstanding_ = false;
      if (c) c->toDelegate([p](CentralDelegate& d) { d.didConnect(p); });
    });
  }

  void disconnect(const std::shared_ptr<BluezPeripheral>& p) {
    if (!p->connected_ && !p->connecting_) return;
    // Makes the answer to a pending Connect call return early, so a cancelled attempt brings
    // neither didConnect nor didFailToConnect.
    p->connecting_ = false;
    callBluez(p->path_, kDeviceInterface, "Disconnect", nullptr, nullptr);
    // The disconnection is reported without waiting for BlueZ. When the Connected=false signal
    // follows, connected_ is already false and deviceChanged() does not report it a second time.
    if (p->endConnection()) {
      if (auto c = p->central_.lock()) c->toDelegate([p](CentralDelegate& d) { d.didDisconnect(p, std::nullopt); });
    }
  }

  // ---- GATT lookups ----
  std::vector<std::pair<std::string, std::string>> servicesOf(const std::string& device) const {
    std::vector<std::pair<std::string, std::string>> out;  // (path, uuid)
    for (const auto& [path, interfaces] : objects_) {
      auto it = interfaces.find(kGattServiceInterface);
      // Comparing the optional device with a path is false when the property is unset, so a
      // service without a device is skipped, as is one whose uuid is not known yet.
      if (it != interfaces.end() && it->second.device == device && it->second.uuid) {
        out.emplace_back(path, normalizedUuid(*it->second.uuid));
      }
    }
    return out;
  }

  // (path, uuid) of the characteristics of `servicePath`.
  std::vector<std::pair<std::string, std::string>> characteristicsOf(const std::string& servicePath) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [path, interfaces] : objects_) {
      auto it = interfaces.find(kGattCharacteristicInterface);
      if (it != interfaces.end() && it->second.service == servicePath && it->second.uuid) {
        out.emplace_back(path, normalizedUuid(*it->second.uuid));
      }
    }
    return out;
  }

  // The path of characteristic `uuid` on `device`, or empty.
  std::string characteristicPath(const std::string& device, const std::string& uuid) const {
    // Searches service by service and returns the first match. If two services of the device have
    // a characteristic with the same uuid, the one met first in the mirror's order is used.
    const auto wanted = normalizedUuid(uuid);
    for (const auto& [servicePath, serviceUuid] : servicesOf(device)) {
      for (const auto& [path, u] : characteristicsOf(servicePath)) {
        if (u == wanted) return path;
      }
    }
    return {};
  }

  const Properties* propertiesOf(const std::string& path, const char* interface) const {
    // The result points into objects_ and must not be kept across a change of its entries. The
    // notifiers_ cache does keep such pointers and is cleared for that reason.
    auto it = objects_.find(path);
    if (it == objects_.end()) return nullptr;
    auto i = it->second.find(interface);
    return i == it->second.end() ? nullptr : &i->second;
  }
  Properties* mutablePropertiesOf(const std::string& path, const char* interface) {
    // Reuses the const lookup; casting const away is valid because objects_ is not itself a const
    // object.
    return const_cast<Properties*>(std::as_const(*this).propertiesOf(path, interface));
  }

 private:
  // Runs on first use and not in the constructor, because weak_from_this() gives an empty pointer
  // until a shared_ptr owns the adapter. Later calls return at once.
  void start() {
    if (started_) return;
    started_ = true;
    auto weak = weak_from_this();
    // Signals are read on the bus's thread and queued in arrival order. One
    // task on the library queue takes a batch: the signals that came while
    // it waited and the thread posted nothing else, so the order of signals
    // and replies holds. What the batch hands to delegates goes in one more
    // task: a burst of notifications costs two tasks.
    using Reader = bool (*)(sdbus::Message&, Signal&);
    // Wraps a reader into a match handler for the D-Bus thread. It captures the inbox and a weak
    // pointer, not `this`, so it can run or wait while the adapter is being destroyed.
    auto forward = [weak, inbox = inbox_](Reader read) {
      return [weak, inbox, read](sdbus::Message& message) {
        Signal signal;
        if (!read(message, signal)) return;
        std::shared_ptr<SignalBatch> batch;
        {
          std::lock_guard lock(inbox->mutex);
          auto& open = inbox->open;
          // Equality means that this thread has posted nothing since the batch's own task. With
          // postsHere at 4 a new batch gets postsAt 5, and its post raises the count to 5, so the
          // next signal joins. A reply then raises it to 6, and the following signal opens a batch
          // with postsAt 7.
          if (open && open->postsAt == postsHere) {
            open->signals.push_back(std::move(signal));
            return;
          }
          batch = std::make_shared<SignalBatch>();
          batch->signals.push_back(std::move(signal));
          batch->postsAt = postsHere + 1;  // its own post, made below
          open = batch;
        }
        // Posted outside the lock: the library queue's thread, woken by it,
        // takes the lock first thing.
        post([weak, inbox, batch] {
          std::vector<Signal> signals;
          {
            std::lock_guard lock(inbox->mutex);
            // A newer batch may already be open, and it must stay so; only this batch is closed.
            // Once it is closed or replaced no signal can join it.
            if (inbox->open == batch) inbox->open.reset();
            // The signals are moved out under the lock and handled after it is released, so the
            // D-Bus thread can go on queueing meanwhile.
            signals.swap(batch->signals);
          }
          auto self = weak.lock();
          if (!self) return;
          HeldPosts held;
          for (auto& signal : signals) self->onSignal(signal);
        });
      };
    };
    try {
      const auto fromBluez = std::string("type='signal',sender='") + kService + "',interface='";
      bus_.match(fromBluez + kPropertiesInterface + "',member='PropertiesChanged'", forward(propertiesChangedFrom));
      bus_.match(fromBluez + kObjectManagerInterface + "'", forward(objectsChangedFrom));
      bus_.match(std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                             "member='NameOwnerChanged',arg0='") +
                     kService + "'",
                 forward(ownerChangedFrom));
      // The loop starts once the matches are registered and before the owner is asked for, so a
      // change of owner in between arrives as a signal.
      bus_.start();
    } catch (const sdbus::Error& e) {
      // Without the signals the mirror would go stale, so the adapter reports itself unsupported
      // and does not ask for the owner.
      logLine(describe("watching org.bluez", CallError{e.getName(), e.getMessage()}));
      setState(BluetoothState::unsupported);
      return;
    }
    askOwner();
  }

  // NameOwnerChanged reports changes only. A BlueZ that was already running when the matches were
  // added has to be found by asking.
  void askOwner() {
    bus_.call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        [](sdbus::MethodCall& m) { m << std::string(kService); }, options_.callTimeout,
        [weak = weak_from_this()](sdbus::MethodReply* reply, std::optional<CallError> error) {
          std::string owner;
          if (reply) {
            // A reply that can't be read leaves the owner empty and is treated below like a
            // missing BlueZ.
            try {
              *reply >> owner;
            } catch (const sdbus::Error&) {
            }
          }
          post([weak, owner, error] {
            auto self = weak.lock();
            if (!self) return;
            if (owner.empty()) {
              self->setState(error && isDenied(*error) ? BluetoothState::unauthorized : BluetoothState::unsupported);
              return;
            }
            self->ownerChanged(owner);
          });
        });
  }

  void ownerChanged(const std::string& owner) {
    // The answer to GetNameOwner and the signal of the same change may both come.
    if (!owner.empty() && owner == owner_) return;
    // Everything learned from the previous owner is dropped, since a restarted BlueZ describes its
    // objects afresh. An empty owner means that no BlueZ is on the bus.
    owner_ = owner;
    objects_.clear();
    notifiers_.clear();
    adapterPath_.clear();
    // Discovery belonged to the old owner. Unless this is reset, updateDiscovery() would take it
    // as running and not start it with the new one.
    discovering_ = false;
    // lose() posts its reports and leaves peripherals_ unchanged, so the loop is not disturbed.
    // The peripherals themselves stay in held_, and a device that reappears under the same path
    // gets its old object back.
    for (auto& [path, weak] : peripherals_) {
      if (auto p = weak.lock()) lose(p, "org.bluez went away");
    }
    if (owner.empty()) {
      setState(BluetoothState::unsupported);
      return;
    }
    bus_.call(kService, "/", kObjectManagerInterface, "GetManagedObjects", nullptr, options_.callTimeout,
              [weak = weak_from_this(), owner](sdbus::MethodReply* reply, std::optional<CallError> error) {
                ManagedObjects objects;
                if (reply) {
                  try {
                    objects = managedObjectsFrom(*reply);
                  } catch (const sdbus::Error& e) {
                    error = CallError{e.getName(), e.getMessage()};
                  }
                }
                post([weak, owner, objects = std::move(objects), error] {
                  auto self = weak.lock();
                  // If the owner changed while the call was under way, this snapshot describes
                  // objects of a process that is gone and must not enter the new mirror.
                  if (!self || self->owner_ != owner) return;
                  if (error) {
                    logLine(describe("GetManagedObjects", *error));
                    self->setState(isDenied(*error) ? BluetoothState::unauthorized : BluetoothState::unsupported);
                    return;
                  }
                  // Passing false keeps BlueZ's remembered devices from being reported as
                  // advertisements just received. The state is refreshed after the whole snapshot
                  // is in, so whoever hears poweredOn finds the objects present.
                  for (const auto& [path, interfaces] : objects) self->added(path, interfaces, false);
                  self->refreshState();
                });
              });
  }

  void onSignal(Signal& signal) {
    if (signal.kind == Signal::Kind::ownerChanged) {
      // The bus daemon announces owners, so this signal is checked against its name and not
      // against owner_, which may be empty or outdated at this point.
      if (signal.sender == "org.freedesktop.DBus") ownerChanged(signal.newOwner);
      return;
    }
    // Only the owner of org.bluez speaks for Bluetooth.
    if (owner_.empty() || signal.sender != owner_) return;
    switch (signal.kind) {
      case Signal::Kind::interfacesAdded:
        added(signal.path, signal.change->added, true);
        refreshState();
        break;
      case Signal::Kind::interfacesRemoved:
        removed(signal.path, signal.change->removed);
        refreshState();
        break;
      case Signal::Kind::propertiesChanged:
        changed(signal.path, signal.change->interface, signal.change->changed, signal.change->invalidated);
        break;
      case Signal::Kind::valueChanged:
        notified(signal.path, std::move(signal.value));
        break;
      case Signal::Kind::ownerChanged:
        break;
    }
  }

  void added(const std::string& path, const Interfaces& interfaces, bool live) {
    // Cleared before the mirror changes, because the cached notifiers point into it and a new
    // object may also complete a link that was missing.
    notifiers_.clear();
    auto& mine = objects_[path];
    // Merged and not replaced: the object may already be known, and an added interface must not
    // wipe the others at the same path.
    for (const auto& [name, props] : interfaces) mine[name].merge(props);
    if (interfaces.contains(kDeviceInterface)) {
      deviceChanged(path, interfaces.at(kDeviceInterface), live);
    }
  }

  void removed(const std::string& path, const std::vector<std::string>& interfaces) {
    auto it = objects_.find(path);
    if (it == objects_.end()) return;
    notifiers_.clear();
    // Only the named interfaces go; the object itself goes with its last one. A path that loses
    // other interfaces but keeps its device interface is not released.
    for (const auto& name : interfaces) it->second.erase(name);
    if (it->second.empty()) objects_.erase(it);
    if (std::find(interfaces.begin(), interfaces.end(), kDeviceInterface) != interfaces.end()) release(path);
  }

  // The device object went: its connection ends and the backend lets go of
  // its peripheral. One the app still holds stays the device's peripheral
  // should the device come back meanwhile; it goes with its last holder.
  void release(const std::string& path) {
    auto p = peripherals_.find(path);
    if (p == peripherals_.end()) return;
    // Reported while held_ still keeps the peripheral alive. The posted report then owns it in
    // turn, so the entry may survive the sweep below and be removed by a later release.
    if (auto peripheral = p->second.lock()) lose(peripheral, "device removed");
    held_.erase(path);
    // Entries whose peripheral is gone (this one, or earlier ones released
    // while held).
    std::erase_if(peripherals_, [](const auto& entry) { return entry.second.expired(); });
  }

  void changed(const std::string& path, const std::string& interface, const Properties& props,
               const std::vector<std::string>& invalidated) {
    // A change for an object or interface that the mirror does not hold is ignored; it creates no
    // entry.
    auto* mine = mutablePropertiesOf(path, interface.c_str());
    if (!mine) return;
    // A notifier stores the uuid and the peripheral reached through these links, so a change to
    // any of them makes the cached answer wrong.
    if (props.uuid || props.service || props.device) notifiers_.clear();
    mine->merge(props, invalidated);
    if (interface == kAdapterInterface) {
      refreshState();
    } else if (interface == kDeviceInterface) {
      // Passes the change and not the merged device, so that deviceChanged() can tell what is new
      // from what was known before.
      deviceChanged(path, props, true);
    } else if (interface == kGattCharacteristicInterface && props.value) {
      if (const auto* notifier = notifierFor(path)) deliver(*notifier, *props.value);
    }
  }

  // A notification: the characteristic's value alone, without the merge.
  void notified(const std::string& path, Bytes&& value) {
    // If the characteristic leads to no peripheral, the value is dropped and the mirror keeps the
    // old one.
    const auto* notifier = notifierFor(path);
    if (!notifier) return;
    // Copied into the mirror first; the next line moves the value away to the delegate's task.
    notifier->characteristic->value = value;
    deliver(*notifier, std::move(value));
  }

  void deviceChanged(const std::string& path, const Properties& change, bool live) {
    const auto* device = propertiesOf(path, kDeviceInterface);
    if (!device) return;
    // Every device BlueZ shows gets a peripheral here, even one that has not advertised since
    // startup.
    auto peripheral = peripheralFor(path, *device);
    if (device->name) peripheral->name_ = device->name;
    // Comparing the optional with false is true only when the change carries the property, so an
    // absent `connected` is not read as a disconnection. The test of connected_ leaves out links
    // this program did not open through connect().
    if (change.connected == false && peripheral->connected_) lose(peripheral, "disconnected");
    if (change.servicesResolved == true && peripheral->connected_) peripheral->servicesResolved();
    // A change of signal strength, manufacturer data or service data is taken as a received
    // advertisement. Other changes, such as a new name, update the mirror without a report.
    const bool advertised = change.rssi || change.manufacturerData || change.serviceData;
    // The check of device->rssi is a precondition of reportAdvertisement(), which reads the value
    // without testing it.
    if (live && advertised && device->rssi) reportAdvertisement(peripheral, *device);
  }

  void reportAdvertisement(const std::shared_ptr<BluezPeripheral>& peripheral, const Properties& device) {
    if (state_ != BluetoothState::poweredOn) return;
    // Built from the merged device, so a signal that carries only a new signal strength still
    // yields the known name, uuids and data.
    const auto ad = advertisementOf(device);
    const std::int64_t rssi = *device.rssi;
    for (const auto& weak : centrals_) {
      auto c = weak.lock();
      if (!c || !c->scanning_ || !passes(ad, c->services_)) continue;
      c->toDelegate([peripheral, ad, rssi](CentralDelegate& d) { d.didDiscover(peripheral, ad, rssi); });
    }
  }

  // Where the values of a characteristic go: its mirror, its device's
  // peripheral and its uuid as the seam names it.
  struct Notifier {
    // Points into objects_, hence the clearing of notifiers_ when objects or interfaces come and
    // go.
    Properties* characteristic = nullptr;
    std::weak_ptr<BluezPeripheral> peripheral;
    // Shared so that a burst of notifications copies a pointer into each posted task and not the
    // string.
    std::shared_ptr<const std::string> uuid;
  };

  // The notifier of the characteristic at `path`, found once and kept until
  // the objects or their links change; null while it leads to no peripheral.
  const Notifier* notifierFor(const std::string& path) {
    auto known = notifiers_.find(path);
    // An entry whose peripheral has gone is looked up again, since a new peripheral may have taken
    // its place.
    if (known != notifiers_.end() && !known->second.peripheral.expired()) return &known->second;
    auto* characteristic = mutablePropertiesOf(path, kGattCharacteristicInterface);
    // The links are followed from the characteristic to its service, on to the device path and
    // then to the peripheral. A missing link returns null and caches nothing, so the next value
    // tries again.
    if (!characteristic || !characteristic->service || !characteristic->uuid) return nullptr;
    const auto* service = propertiesOf(*characteristic->service, kGattServiceInterface);
    if (!service || !service->device) return nullptr;
    auto it = peripherals_.find(*service->device);
    if (it == peripherals_.end() || it->second.expired()) return nullptr;
    auto& notifier = notifiers_[path];
    notifier = {characteristic, it->second, std::make_shared<const std::string>(normalizedUuid(*characteristic->uuid))};
    return &notifier;
  }

  void deliver(const Notifier& notifier, Bytes value) {
    auto p = notifier.peripheral.lock();
    // Values are passed on only while the peripheral is connected through connect(), whatever link
    // BlueZ itself may have.
    if (!p || !p->connected_) return;
    p->toDelegate([uuid = notifier.uuid, value = std::move(value)](PeripheralDelegate& d, Peripheral& self) {
      d.didUpdateValue(self, *uuid, value);
    });
  }

  std::shared_ptr<BluezPeripheral> peripheralFor(const std::string& path, const Properties& device) {
    auto& weak = peripherals_[path];
    auto p = weak.lock();
    if (!p) {
      // The identifier is computed when the object is created and is not changed when later
      // properties arrive.
      p = std::make_shared<BluezPeripheral>(weak_from_this(), path, identifierFor(device, path));
      weak = p;
    }
    // Restores the adapter's reference when a released device returns while someone still held its
    // peripheral. An existing entry is left as it is.
    held_.try_emplace(path, p);
    return p;
  }

  // The connection of `p` ended from the other side (or the device went away).
  void lose(const std::shared_ptr<BluezPeripheral>& p, const std::string& reason) {
    // Remembered before the flag is cleared, as it decides the report: didDisconnect after a
    // connection, didFailToConnect after a pending attempt, nothing otherwise. ownerChanged() can
    // therefore call this for idle peripherals too.
    const bool wasConnecting = p->connecting_;
    p->connecting_ = false;
    auto c = p->central_.lock();
    if (p->endConnection()) {
      if (c) c->toDelegate([p, reason](CentralDelegate& d) { d.didDisconnect(p, reason); });
    } else if (wasConnecting && c) {
      c->toDelegate([p, reason](CentralDelegate& d) { d.didFailToConnect(p, reason); });
    }
  }

  void refreshState() {
    // Set again below before setState(), which may call updateDiscovery() and needs the new path.
    // With no adapter it stays empty, and no discovery calls are sent.
    adapterPath_.clear();
    const Properties* adapter = nullptr;
    for (const auto& [path, interfaces] : objects_) {
      auto it = interfaces.find(kAdapterInterface);
      if (it != interfaces.end()) {
        // The first adapter in the mirror's order is used and the others are ignored.
        adapterPath_ = path;
        adapter = &it->second;
        break;
      }
    }
    if (!adapter) {
      setState(BluetoothState::unsupported);
    } else {
      // An adapter whose powered property is not known yet counts as off.
      setState(adapter->powered.value_or(false) ? BluetoothState::poweredOn : BluetoothState::poweredOff);
    }
  }

  void setState(BluetoothState state) {
    // A repeated state is dropped, so delegates and the watcher hear of changes only and
    // refreshState() can be called freely.
    if (state == state_) return;
    const bool wasOn = state_ == BluetoothState::poweredOn;
    state_ = state;
    logLine(std::string("Bluetooth: adapter ") + std::string(caseName(state)));
    // An adapter that is no longer on has ended its discovery. Resetting the flag lets
    // updateDiscovery() start it again at the next poweredOn.
    if (wasOn) discovering_ = false;
    for (const auto& weak : centrals_) {
      if (auto c = weak.lock()) c->toDelegate([state](CentralDelegate& d) { d.centralDidUpdateState(state); });
    }
    if (watch_) post([watch = watch_, state] { watch(state); });
    // The waiting handlers are taken out of the list and get one call each. No caller sets the
    // state back to unknown, so the list is not needed after this.
    for (auto& handler : std::exchange(firstState_, {}))
      post([handler = std::move(handler), state] { handler(state); });
    // Comes after state_ is set, because updateDiscovery() checks it. This is where scans
    // requested before the adapter was on take effect.
    if (state == BluetoothState::poweredOn) updateDiscovery();
  }

  // Declared first, so its destructor, which stops the D-Bus thread, runs after the other members
  // are gone. Handlers on that thread must therefore not reach the adapter through a raw `this`.
  Bus bus_;
  BluezOptions options_;
  bool started_ = false;
  // Signals read on the bus's thread, waiting for the library queue.
  struct SignalBatch {
    std::vector<Signal> signals;
    std::uint64_t postsAt = 0;  // the bus thread's postsHere once its task was posted
  };
  struct Inbox {
    dizodi::detail::LibraryMutex mutex;
    std::shared_ptr<SignalBatch> open;  // still taking signals
  };
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  BluetoothState state_ = BluetoothState::unknown;
  StateHandler watch_;
  // Waiting for the first state the backend learns.
  std::vector<std::function<void(BluetoothState)>> firstState_;
  // The bus name of the current owner of org.bluez, against which signal senders and the snapshot
  // answer are checked. Empty while there is none.
  std::string owner_;
  std::string adapterPath_;
  // True once StartDiscovery has been sent and nothing since has ended it; it may run ahead of
  // BlueZ's answer.
  bool discovering_ = false;
  ManagedObjects objects_;
  // By characteristic path; dropped whole whenever objects_ gains or loses
  // an object or interface or a link (uuid, service, device) changes.
  std::unordered_map<std::string, Notifier> notifiers_;
  std::vector<std::weak_ptr<BluezCentral>> centrals_;
  std::map<std::string, std::weak_ptr<BluezPeripheral>> peripherals_;
  // A device's peripheral stays the same object while BlueZ shows the device
  // (and after, while anyone holds it).
  std::map<std::string, std::shared_ptr<BluezPeripheral>> held_;
};

// ---- peripheral ----

bool BluezPeripheral::endConnection() {
  if (!connected_) return false;
  connected_ = false;
  servicesWanted_ = false;
  servicesFound_ = false;
  characteristicsFound_.clear();
  commandOutstanding_ = false;
  return true;
}

void BluezPeripheral::servicesResolved() {
  // Called both when BlueZ signals resolved services and from discoverServices(). Whichever of
  // request and resolution comes second triggers the report; a resolution nobody asked about is
  // left in the mirror.
  if (!servicesWanted_) return;
  servicesWanted_ = false;
  servicesFound_ = true;
  toDelegate([](PeripheralDelegate& d, Peripheral& p) { d.didDiscoverServices(p, std::nullopt); });
}

void BluezPeripheral::discoverServices() {
  auto adapter = adapter_.lock();
  if (!adapter || !connected_) return;
  // Set before the check below, as servicesResolved() does nothing without it. If BlueZ resolved
  // the services earlier, no further signal would come, so the answer is given from the mirror.
  servicesWanted_ = true;
  const auto* device = adapter->propertiesOf(path_, kDeviceInterface);
  if (device && device->servicesResolved.value_or(false)) servicesResolved();
}

std::vector<std::string> BluezPeripheral::services() const {
  std::vector<std::string> out;
  auto adapter = adapter_.lock();
  if (!adapter || !servicesFound_) return out;
  for (const auto& [path, uuid] : adapter->servicesOf(path_)) out.push_back(uuid);
  return out;
}

void BluezPeripheral::discoverCharacteristics(const std::string& service) {
  if (!connected_) return;
  const auto s = normalizedUuid(service);
  // No call to BlueZ is needed, because the characteristics are already objects in the mirror.
  // This marks the service as asked for and reports success even if the device lacks it;
  // characteristics() then returns nullopt.
  characteristicsFound_.insert(s);
  toDelegate([s](PeripheralDelegate& d, Peripheral& p) { d.didDiscoverCharacteristics(p, s, std::nullopt); });
}

std::optional<std::vector<std::string>> BluezPeripheral::characteristics(const std::string& service) const {
  auto adapter = adapter_.lock();
  const auto s = normalizedUuid(service);
  // Nullopt means not discovered or no such service, while an empty list means a discovered
  // service without characteristics.
  if (!adapter || !characteristicsFound_.contains(s)) return std::nullopt;
  for (const auto& [servicePath, uuid] : adapter->servicesOf(path_)) {
    if (uuid != s) continue;
    std::vector<std::string> out;
    for (const auto& [path, c] : adapter->characteristicsOf(servicePath)) out.push_back(c);
    return out;
  }
  return std::nullopt;
}

void BluezPeripheral::setNotifyValue(bool enabled, const std::string& characteristic) {
  auto adapter = adapter_.lock();
  if (!adapter || !connected_) return;
  const auto path = adapter->characteristicPath(path_, characteristic);
  // An unknown characteristic ends the request silently. A failure of the BlueZ call itself is
  // only logged, as no handler is passed.
  if (path.empty()) return;
  adapter->callBluez(path, kGattCharacteristicInterface, enabled ? "StartNotify" : "StopNotify", nullptr, nullptr);
}

void BluezPeripheral::writeValue(const Bytes& value, const std::string& characteristic, WriteType type) {
  auto adapter = adapter_.lock();
  if (!adapter || !connected_) return;
  const auto c = normalizedUuid(characteristic);
  const auto path = adapter->characteristicPath(path_, c);
  const bool request = type == WriteType::withResponse;
  // A write with response promises a result, so the missing characteristic is reported. A write
  // without response is dropped, and commandOutstanding_ stays as it was.
  if (path.empty()) {
    if (request)
      toDelegate([c](PeripheralDelegate& d, Peripheral& p) { d.didWriteValue(p, c, "no such characteristic"); });
    return;
  }
  // Set before the call, so canSendWriteWithoutResponse() is false until the answer arrives.
  if (!request) commandOutstanding_ = true;
  adapter->callBluez(
      path, kGattCharacteristicInterface, "WriteValue",
      [value, request](sdbus::MethodCall& m) {
        std::map<std::string, sdbus::Variant> options{
            {"type", sdbus::Variant(std::string(request ? "request" : "command"))}};
        m << value << options;
      },
      [weak = weak_from_this(), c, request](std::optional<CallError> error) {
        auto self = weak.lock();
        // An answer that arrives after the connection ended is ignored; endConnection() has
        // already cleared the outstanding flag.
        if (!self || !self->connected_) return;
        if (request) {
          std::optional<std::string> failure;
          if (error) failure = error->name;
          self->toDelegate([c, failure](PeripheralDelegate& d, Peripheral& p) { d.didWriteValue(p, c, failure); });
          return;
        }
        // Cleared before the delegate is told, so it can write again from within the call. This
        // happens after an error too, which callBluez() has logged by then.
        self->commandOutstanding_ = false;
        self->toDelegate([](PeripheralDelegate& d, Peripheral& p) { d.isReadyToSendWriteWithoutResponse(p); });
      });
}

std::size_t BluezPeripheral::maximumWriteValueLength(WriteType) const {
  // The ATT payload of the negotiated MTU, 20 bytes when BlueZ does not say.
  auto adapter = adapter_.lock();
  // The default ATT MTU: 23 less 3 bytes of header gives the 20 bytes of payload.
  std::size_t mtu = 23;
  if (adapter) {
    for (const auto& [servicePath, uuid] : adapter->servicesOf(path_)) {
      for (const auto& [path, c] : adapter->characteristicsOf(servicePath)) {
        const auto* props = adapter->propertiesOf(path, kGattCharacteristicInterface);
        // The last characteristic that states an MTU decides. An MTU of 247 gives 244; values up
        // to 3 are skipped, since the subtraction below would give zero or wrap around.
        if (props && props->mtu && *props->mtu > 3) mtu = *props->mtu;
      }
    }
  }
  return mtu - 3;
}

// ---- central ----

BluetoothState BluezCentral::state() const {
  auto adapter = adapter_.lock();
  // A central can outlive its adapter; it then reports unsupported, and its scan and connect
  // requests do nothing.
  return adapter ? adapter->state() : BluetoothState::unsupported;
}

void BluezCentral::whenStateKnown(std::function<void(BluetoothState)> handler) {
  if (auto adapter = adapter_.lock()) {
    adapter->whenStateKnown(std::move(handler));
  } else {
    handler(BluetoothState::unsupported);
  }
}

void BluezCentral::scanForPeripherals(const std::vector<std::string>& services) {
  // The wish is recorded even when no adapter is on and takes effect later. A repeated call
  // replaces the filter and does not add to it.
  scanning_ = true;
  services_.clear();
  for (const auto& s : services) services_.push_back(normalizedUuid(s));
  if (auto adapter = adapter_.lock()) adapter->updateDiscovery();
}

void BluezCentral::stopScan() {
  if (!scanning_) return;
  scanning_ = false;
  if (auto adapter = adapter_.lock()) adapter->updateDiscovery();
}

void BluezCentral::connect(const std::shared_ptr<Peripheral>& peripheral) {
  // The cast gives null for a null pointer or a peripheral of another backend, and the request is
  // then ignored.
  auto p = std::dynamic_pointer_cast<BluezPeripheral>(peripheral);
  auto adapter = adapter_.lock();
  if (p && adapter) adapter->connect(shared_from_this(), p);
}

void BluezCentral::cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) {
  auto p = std::dynamic_pointer_cast<BluezPeripheral>(peripheral);
  auto adapter = adapter_.lock();
  if (p && adapter) adapter->disconnect(p);
}

// Turns a failure to open the bus into a log line and a null result, so callers must check for
// null. BlueZ itself is not contacted until watchState() or makeCentral() starts the adapter.
std::shared_ptr<BluetoothAdapter> adapterOn(std::unique_ptr<sdbus::IConnection> (*open)(const std::string&),
                                            const std::string& address, BluezOptions options) {
  try {
    return std::make_shared<BluezAdapterImpl>(open(address), options);
  } catch (const sdbus::Error& e) {
    logLine(describe("opening the bus", CallError{e.getName(), e.getMessage()}));
    return nullptr;
  }
}

}  // namespace

std::shared_ptr<BluetoothAdapter> makeSystemBluezAdapter(BluezOptions options) {
  return adapterOn([](const std::string&) { return sdbus::createSystemBusConnection(); }, {}, options);
}

// Connects to the bus at the given address instead of the system bus; the adapter behaves the same
// on either.
std::shared_ptr<BluetoothAdapter> makeBluezAdapter(const std::string& address, BluezOptions options) {
  return adapterOn([](const std::string& a) { return sdbus::createSessionBusConnectionWithAddress(a); }, address,
                   options);
}

// Gives 0 for an adapter of another implementation.
std::size_t bluezKeptEntries(const BluetoothAdapter& adapter) {
  const auto* bluez = dynamic_cast<const BluezAdapterImpl*>(&adapter);
  return bluez ? bluez->keptEntries() : 0;
}

}  // namespace dizodi::platform::ble
