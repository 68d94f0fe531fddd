/*
 * Shares one connection per peripheral among several users. A registry finds the live link by
 * identifier without keeping it alive. open records an opener and connects unless a connection is
 * up or under way; close removes the opener and cancels when none is left. connecting_ and
 * connected_ are not true together, and they decide which of the central's callbacks count.
 * Peripheral callbacks go to every user, connection callbacks to openers alone.
 */
#include "dizodi/platform/ble/peripheral_link.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "dizodi/core/library_mutex.h"

namespace dizodi::platform::ble {

namespace {
struct Registry {
  dizodi::detail::LibraryMutex mutex;
  std::map<std::string, std::weak_ptr<PeripheralLink>> links;
};
// Allocated once and not freed, so a link destroyed during program exit still finds a usable mutex
// and map.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}
}  // namespace

std::shared_ptr<PeripheralLink> PeripheralLink::of(const std::shared_ptr<Peripheral>& peripheral) {
  if (!peripheral) return nullptr;
  auto& r = registry();
  std::shared_ptr<PeripheralLink> link;
  {
    std::lock_guard lock(r.mutex);
    // An unknown identifier gets an empty slot here, and the slot of a dead link fails to lock;
    // both are filled with the new link below.
    auto& slot = r.links[peripheral->identifier()];
    link = slot.lock();
    if (link) return link;
    link.reset(new PeripheralLink(peripheral));
    slot = link;
  }
  peripheral->setDelegate(link);
  return link;
}

PeripheralLink::PeripheralLink(std::shared_ptr<Peripheral> peripheral) : peripheral_(std::move(peripheral)) {}

PeripheralLink::~PeripheralLink() {
  if (central_ && (connected_ || connecting_)) central_->cancelPeripheralConnection(peripheral_);
  if (central_) central_->clearDelegate(this);
  peripheral_->clearDelegate(this);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.links.find(peripheral_->identifier());
  // This link's own weak pointer has expired by now. A live slot belongs to a newer link for the
  // same identifier and must stay.
  if (it != r.links.end() && it->second.expired()) r.links.erase(it);
}

void PeripheralLink::addUser(const std::shared_ptr<LinkUser>& user) {
  if (!user) return;
  std::erase_if(users_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : users_) {
    if (weak.lock() == user) return;
  }
  users_.push_back(user);
}

void PeripheralLink::removeUser(const LinkUser* user) {
  // The open is ended by comparing raw pointers, so this also works for a user whose weak entry
  // has already expired.
  close(user);
  std::erase_if(users_, [user](const auto& weak) {
    auto u = weak.lock();
    return !u || u.get() == user;
  });
}

// Strong copies, so a callback may add or remove users, or drop the last outside reference to one,
// without upsetting the loop that calls it.
std::vector<std::shared_ptr<LinkUser>> PeripheralLink::users() const {
  std::vector<std::shared_ptr<LinkUser>> out;
  for (const auto& weak : users_) {
    if (auto u = weak.lock()) out.push_back(std::move(u));
  }
  return out;
}

bool PeripheralLink::isOpener(const LinkUser* user) const {
  return std::find(openers_.begin(), openers_.end(), user) != openers_.end();
}

dizodi::detail::Result<void> PeripheralLink::open(const std::shared_ptr<LinkUser>& user) {
  if (!user) return KVXError::custom("No user", KVXErrorCode::unknow);
  addUser(user);
  if (!central_) {
    auto adapter = bluetoothAdapter();
    if (!adapter) return KVXError::custom(kLinkNoAdapter, KVXErrorCode::unknow);
    central_ = adapter->makeCentral();
  }
  // Opening twice counts once, so a single close ends it.
  if (!isOpener(user.get())) openers_.push_back(user.get());
  if (connected_) {
    user->linkDidConnect(*peripheral_);
    return {};
  }
  if (!connecting_) {
    // Set before connect, so that a didConnect arriving from within the call is accepted.
    connecting_ = true;
    central_->setDelegate(shared_from_this());
    central_->connect(peripheral_);
  }
  return {};
}

void PeripheralLink::close(const LinkUser* user) {
  if (!isOpener(user)) return;
  std::erase(openers_, user);
  if (!openers_.empty()) return;
  const bool active = connected_ || connecting_;
  // The flags fall before the cancel, so the disconnect that follows is ignored and the closing
  // user hears nothing.
  connected_ = false;
  connecting_ = false;
  if (active && central_) central_->cancelPeripheralConnection(peripheral_);
}

void PeripheralLink::centralDidUpdateState(BluetoothState state) {
  if (state == BluetoothState::poweredOn || state == BluetoothState::unknown) return;
  lost(kLinkPoweredOff);
}

void PeripheralLink::didConnect(const std::shared_ptr<Peripheral>& peripheral) {
  if (peripheral != peripheral_ || !connecting_) return;
  connecting_ = false;
  connected_ = true;
  // Whoever set itself as the delegate meanwhile, the link hears the peripheral.
  peripheral_->setDelegate(shared_from_this());
  for (const auto& user : users()) {
    // Asked anew for each user: one that closed during an earlier user's callback is passed over.
    if (isOpener(user.get())) user->linkDidConnect(*peripheral_);
  }
}

void PeripheralLink::didFailToConnect(const std::shared_ptr<Peripheral>& peripheral,
                                      const std::optional<std::string>& error) {
  if (peripheral != peripheral_) return;
  lost(error.value_or(kLinkConnectFailed));
}

void PeripheralLink::didDisconnect(const std::shared_ptr<Peripheral>& peripheral,
                                   const std::optional<std::string>& error) {
  // A central reports a connection's connect before its disconnect: one that
  // comes while the link is still connecting ends the connection closed
  // before this open, and does not speak for it.
  if (peripheral != peripheral_ || !connected_) return;
  lost(error.value_or(kLinkDisconnected));
}

void PeripheralLink::lost(const std::optional<std::string>& error) {
  // A second report of the same loss finds both flags down and ends here.
  if (!connected_ && !connecting_) return;
  connected_ = false;
  connecting_ = false;
  auto self = shared_from_this();
  // The list is emptied before anyone is told, so a user can open again from linkDidClose and
  // start a new connection. With A and B as openers and C only added, A and B are told and C is
  // not.
  const auto openers = std::exchange(openers_, {});
  for (const auto& user : users()) {
    if (std::find(openers.begin(), openers.end(), user.get()) != openers.end()) {
      user->linkDidClose(*peripheral_, error);
    }
  }
}

void PeripheralLink::didDiscoverServices(Peripheral& peripheral, const std::optional<std::string>& error) {
  for (const auto& user : users()) user->didDiscoverServices(peripheral, error);
}

void PeripheralLink::didDiscoverCharacteristics(Peripheral& peripheral, const std::string& service,
                                                const std::optional<std::string>& error) {
  for (const auto& user : users()) user->didDiscoverCharacteristics(peripheral, service, error);
}

void PeripheralLink::didUpdateValue(Peripheral& peripheral, const std::string& characteristic, const Bytes& value) {
  for (const auto& user : users()) user->didUpdateValue(peripheral, characteristic, value);
}

void PeripheralLink::didWriteValue(Peripheral& peripheral, const std::string& characteristic,
                                   const std::optional<std::string>& error) {
  for (const auto& user : users()) user->didWriteValue(peripheral, characteristic, error);
}

void PeripheralLink::isReadyToSendWriteWithoutResponse(Peripheral& peripheral) {
  for (const auto& user : users()) user->isReadyToSendWriteWithoutResponse(peripheral);
}

}  // namespace dizodi::platform::ble
