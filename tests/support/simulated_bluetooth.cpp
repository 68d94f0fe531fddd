/*
 * Plays both ends of a Bluetooth LE link in memory. A call from the client changes the simulated
 * state at once, while the delegate hears of it later, through a task posted to the library queue,
 * so a test can see the new state before the callback has run. Adapter, centrals and peripherals
 * refer to each other by weak pointers, and whatever has gone by then is skipped. UUIDs are
 * normalized on the way in, so that lookups can compare plain strings. An advertisement runs from
 * the adapter to the centrals, a write from the client to the peripheral's hooks.
 */
#include "support/simulated_bluetooth.h"

#include <algorithm>

#include "dizodi/platform/scheduler.h"

namespace dizodi::test {

namespace {
void post(std::function<void()> task) { platform::libraryQueue()->post(std::move(task)); }
}  // namespace

// ---- peripheral ----

SimulatedPeripheral::SimulatedPeripheral(std::weak_ptr<SimulatedAdapter> adapter, std::string identifier,
                                         std::optional<std::string> name)
    : adapter_(std::move(adapter)), identifier_(std::move(identifier)), name_(std::move(name)) {}

// The delegate is looked up when the task runs, not when it is posted: one cleared in between
// hears nothing, and one set in between gets the call. The weak pointer keeps a queued task from
// prolonging the peripheral's life.
template <class F>
void SimulatedPeripheral::toDelegate(F f) {
  post([weak = weak_from_this(), f = std::move(f)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate_.get()) f(*d, *self);
  });
}

// Adding the same UUID twice keeps both entries; services() then lists it twice, and
// characteristics() returns those of the first.
void SimulatedPeripheral::addService(const std::string& uuid, std::vector<std::string> characteristics) {
  for (auto& c : characteristics) c = pble::normalizedUuid(c);
  gatt_.emplace_back(pble::normalizedUuid(uuid), std::move(characteristics));
}

bool SimulatedPeripheral::notify(const std::string& characteristic, pble::Bytes value) {
  const auto c = pble::normalizedUuid(characteristic);
  if (!connected_ || !notifying(c)) return false;
  toDelegate([c, value = std::move(value)](pble::PeripheralDelegate& d, SimulatedPeripheral& p) {
    d.didUpdateValue(p, c, value);
  });
  return true;
}

// The state changes before the callback is posted, so a second call returns early and the loss is
// reported once. Subscriptions go with the link: the client must switch notifications on again
// after it reconnects.
void SimulatedPeripheral::disconnect() {
  if (!connected_) return;
  connected_ = false;
  notifying_.clear();
  if (auto central = central_.lock()) {
    central->toDelegate([self = shared_from_this()](pble::CentralDelegate& d) { d.didDisconnect(self, "link lost"); });
  }
}

// The budget becomes unlimited, whatever number the test had set before; to lose readiness again
// the test must set a new one.
void SimulatedPeripheral::becomeReadyToWrite() {
  writeWithoutResponseBudget = SIZE_MAX;
  toDelegate([](pble::PeripheralDelegate& d, SimulatedPeripheral& p) { d.isReadyToSendWriteWithoutResponse(p); });
}

bool SimulatedPeripheral::notifying(const std::string& characteristic) const {
  auto it = notifying_.find(pble::normalizedUuid(characteristic));
  return it != notifying_.end() && it->second;
}

void SimulatedPeripheral::discoverServices() {
  if (!connected_ || !answersServiceDiscovery) return;
  // A discovery that fails also hides services found by an earlier one, as services() goes by this
  // flag.
  servicesFound_ = !serviceDiscoveryError;
  toDelegate([error = serviceDiscoveryError](pble::PeripheralDelegate& d, SimulatedPeripheral& p) {
    d.didDiscoverServices(p, error);
  });
}

std::vector<std::string> SimulatedPeripheral::services() const {
  std::vector<std::string> out;
  if (!servicesFound_) return out;
  for (const auto& [uuid, chars] : gatt_) out.push_back(uuid);
  return out;
}

void SimulatedPeripheral::discoverCharacteristics(const std::string& service) {
  if (!connected_) return;
  const auto s = pble::normalizedUuid(service);
  // The service is not checked against the GATT table: an unknown one is reported as discovered
  // too, but characteristics() still returns nullopt for it.
  characteristicsFound_[s] = true;
  toDelegate(
      [s](pble::PeripheralDelegate& d, SimulatedPeripheral& p) { d.didDiscoverCharacteristics(p, s, std::nullopt); });
}

std::optional<std::vector<std::string>> SimulatedPeripheral::characteristics(const std::string& service) const {
  const auto s = pble::normalizedUuid(service);
  if (!characteristicsFound_.contains(s)) return std::nullopt;
  for (const auto& [uuid, chars] : gatt_) {
    if (uuid == s) return chars;
  }
  return std::nullopt;
}

void SimulatedPeripheral::setNotifyValue(bool enabled, const std::string& characteristic) {
  if (!connected_) return;
  const auto c = pble::normalizedUuid(characteristic);
  // Takes effect at once, so notify() can send before onNotifyChange has run.
  notifying_[c] = enabled;
  post([weak = weak_from_this(), c, enabled] {
    auto self = weak.lock();
    if (self && self->connected_ && self->onNotifyChange) self->onNotifyChange(c, enabled);
  });
}

void SimulatedPeripheral::writeValue(const pble::Bytes& value, const std::string& characteristic,
                                     pble::WriteType type) {
  Write w{pble::normalizedUuid(characteristic), value, type};
  // Comes before the connection check so that the adapter's hook also sees writes on a link that
  // is down; those are neither logged nor acknowledged.
  if (auto adapter = adapter_.lock(); adapter && adapter->onAnyWrite) adapter->onAnyWrite(*this, w);
  if (!connected_) return;
  writes.push_back(w);
  // Runs before the budget is reduced, so canSendWriteWithoutResponse() still gives the answer
  // from before this write.
  if (onWriteNow) onWriteNow(w);
  // SIZE_MAX means no limit and is never counted down. With a budget of 2, two writes without
  // response bring it to 0 and canSendWriteWithoutResponse() turns false; a further write is still
  // logged and delivered, and the check for 0 keeps the unsigned counter from wrapping round.
  if (type == pble::WriteType::withoutResponse && writeWithoutResponseBudget > 0 &&
      writeWithoutResponseBudget != SIZE_MAX) {
    --writeWithoutResponseBudget;
  }
  if (type == pble::WriteType::withResponse) {
    toDelegate([c = w.characteristic](pble::PeripheralDelegate& d, SimulatedPeripheral& p) {
      d.didWriteValue(p, c, std::nullopt);
    });
  }
  // The device reads the write after the acknowledgement, like a real one.
  post([weak = weak_from_this(), w = std::move(w)] {
    auto self = weak.lock();
    if (self && self->connected_ && self->onWrite) self->onWrite(w);
  });
}

// ---- central ----

template <class F>
void SimulatedCentral::toDelegate(F f) {
  post([weak = weak_from_this(), f = std::move(f)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate_.get()) f(*d);
  });
}

// A central that outlives its adapter reports Bluetooth as unsupported, and connect() then does
// nothing.
platform::BluetoothState SimulatedCentral::state() const {
  auto adapter = adapter_.lock();
  return adapter ? adapter->state() : platform::BluetoothState::unsupported;
}

// A new scan replaces the filter of the one before. An empty list lets every advertisement
// through.
void SimulatedCentral::scanForPeripherals(const std::vector<std::string>& services) {
  scanning_ = true;
  ++scanStarts_;
  services_.clear();
  for (const auto& s : services) services_.push_back(pble::normalizedUuid(s));
}

void SimulatedCentral::connect(const std::shared_ptr<pble::Peripheral>& peripheral) {
  auto p = std::dynamic_pointer_cast<SimulatedPeripheral>(peripheral);
  // With the adapter not powered on the request ends silently: neither didConnect nor
  // didFailToConnect follows.
  if (!p || state() != platform::BluetoothState::poweredOn) return;
  if (!p->connectable) {
    toDelegate([p](pble::CentralDelegate& d) { d.didFailToConnect(p, "connection refused"); });
    return;
  }
  p->connected_ = true;
  ++p->connects_;
  // Remembered so that a disconnect from the device's side can be reported to the central that
  // made the connection.
  p->central_ = weak_from_this();
  toDelegate([p](pble::CentralDelegate& d) { d.didConnect(p); });
}

void SimulatedCentral::cancelPeripheralConnection(const std::shared_ptr<pble::Peripheral>& peripheral) {
  auto p = std::dynamic_pointer_cast<SimulatedPeripheral>(peripheral);
  if (!p || !p->connected_) return;
  p->connected_ = false;
  p->notifying_.clear();
  // No error text here, unlike a lost link: that is how a delegate can tell a disconnect the
  // client asked for.
  toDelegate([p](pble::CentralDelegate& d) { d.didDisconnect(p, std::nullopt); });
}

// ---- adapter ----

SimulatedAdapter::Scoped::Scoped() : adapter_(std::make_shared<SimulatedAdapter>()) {
  platform::setBluetoothAdapter(adapter_);
}

// Leaves no adapter installed; one that was there before this scope is not put back.
SimulatedAdapter::Scoped::~Scoped() { platform::setBluetoothAdapter(nullptr); }

// Connected peripherals keep their links whatever the new state; a test that wants them dropped
// calls disconnect() on each.
void SimulatedAdapter::setState(platform::BluetoothState state) {
  state_ = state;
  for (const auto& weak : centrals_) {
    if (auto c = weak.lock()) c->toDelegate([state](pble::CentralDelegate& d) { d.centralDidUpdateState(state); });
  }
  if (watch_) post([watch = watch_, state] { watch(state); });
}

std::shared_ptr<SimulatedPeripheral> SimulatedAdapter::addPeripheral(std::string identifier,
                                                                     std::optional<std::string> name) {
  return std::make_shared<SimulatedPeripheral>(weak_from_this(), std::move(identifier), std::move(name));
}

void SimulatedAdapter::advertise(const std::shared_ptr<SimulatedPeripheral>& peripheral,
                                 const pble::Advertisement& advertisement, std::int64_t rssi) {
  if (state_ != platform::BluetoothState::poweredOn) return;
  // One match is enough: a filter of two services passes an advertisement that lists just one of
  // them. The filter is already normalized, so only the advertised UUID is converted here.
  auto passes = [&](const std::vector<std::string>& filter) {
    if (filter.empty()) return true;
    for (const auto& s : filter) {
      for (const auto& u : advertisement.serviceUuids) {
        if (pble::normalizedUuid(u) == s) return true;
      }
      if (advertisement.serviceDataFor(s)) return true;
    }
    return false;
  };
  for (const auto& weak : centrals_) {
    auto c = weak.lock();
    if (!c || !c->scanning_ || !passes(c->services_)) continue;
    c->toDelegate([peripheral, advertisement, rssi](pble::CentralDelegate& d) {
      d.didDiscover(peripheral, advertisement, rssi);
    });
  }
}

void SimulatedAdapter::watchState(StateHandler handler) {
  watch_ = std::move(handler);
  // Counts each call, also one that passes an empty handler.
  ++watches_;
  // The system answers a new watch with the state as it is.
  if (watch_) post([watch = watch_, state = state_] { watch(state); });
}

std::shared_ptr<pble::Central> SimulatedAdapter::makeCentral() {
  auto c = std::make_shared<SimulatedCentral>(weak_from_this());
  // Held weakly, so the client alone decides how long a central lives. Entries of destroyed
  // centrals stay in the list, and its users must lock each one and skip the empty ones.
  centrals_.push_back(c);
  return c;
}

}  // namespace dizodi::test
