/*
 * Joins proxy bearers behind one bearer, with isOpen_ as the state of the group. In automatic mode
 * open() leads through a scan and didDiscover to a proxy that is adopted, listed and opened; in
 * manual mode use() takes in a proxy. Both paths make this object the proxy's delegate, so its
 * events come back here and are passed on to delegates held weakly. The list of proxies also
 * steers scanning, which starts only while it is empty.
 */
#include "dizodi/mesh/network_connection.h"

#include <algorithm>

#include "dizodi/platform/key_value_store.h"

namespace pble = dizodi::platform::ble;
namespace pmesh = dizodi::platform::mesh;

namespace {
// The identification types of the Mesh Proxy Service's service data.
constexpr std::uint8_t kNetworkIdType = 0x00;
constexpr std::uint8_t kNodeIdentityType = 0x01;
}  // namespace

std::shared_ptr<KVXNetworkConnection> KVXNetworkConnection::make(std::shared_ptr<pmesh::NetworkManager> meshNetwork) {
  return std::shared_ptr<KVXNetworkConnection>(new KVXNetworkConnection(std::move(meshNetwork)));
}

KVXNetworkConnection::KVXNetworkConnection(std::shared_ptr<pmesh::NetworkManager> meshNetwork)
    : meshNetwork_(std::move(meshNetwork)) {
  // No delegate is set here because shared_from_this() does not work until a shared_ptr owns the
  // object; open() and startScanIfWanted() set it later.
  if (auto adapter = dizodi::platform::bluetoothAdapter()) centralManager_ = adapter->makeCentral();
}

void KVXNetworkConnection::storeConnectionMode(bool automatic) {
  dizodi::platform::keyValueStore()->setString(connectionModeKey, automatic ? "true" : "false");
}

bool KVXNetworkConnection::automaticMode() {
  // Any stored text other than "true" counts as manual; only a missing value falls back to
  // automatic.
  return dizodi::platform::keyValueStore()->string(connectionModeKey).value_or("true") == "true";
}

void KVXNetworkConnection::startScanIfWanted() {
  // A listed proxy blocks a scan even before it has opened, so a connection attempt under way is
  // not doubled.
  if (!centralManager_ || !automaticMode() || !proxies_.empty()) return;
  if (centralManager_->state() != dizodi::platform::BluetoothState::poweredOn) return;
  centralManager_->setDelegate(shared_from_this());
  centralManager_->scanForPeripherals({std::string(pble::kMeshProxyService)});
}

void KVXNetworkConnection::open() {
  if (centralManager_) centralManager_->setDelegate(shared_from_this());
  // If Bluetooth is not powered on yet, this starts nothing; isStarted_ then lets
  // centralDidUpdateState begin the scan once power arrives.
  if (!isStarted_) startScanIfWanted();
  isStarted_ = true;
}

void KVXNetworkConnection::close() {
  if (centralManager_) centralManager_->stopScan();
  // Closing reports back through bearerDidClose; close a copy.
  const auto closing = std::exchange(proxies_, {});
  for (const auto& proxy : closing) proxy->close();
  isStarted_ = false;
}

bool KVXNetworkConnection::supports(pmesh::PduType type) const {
  return type == pmesh::PduType::networkPdu || type == pmesh::PduType::meshBeacon ||
         type == pmesh::PduType::proxyConfiguration;
}

dizodi::detail::Result<void> KVXNetworkConnection::send(const pble::Bytes& data, pmesh::PduType type) {
  // The type is checked before the proxies, so an unsupported PDU gets this error even when no
  // proxy is open.
  if (!supports(type)) return pmesh::stackError(kUnsupportedPduType);
  for (const auto& proxy : proxies_) {
    if (proxy->isOpen()) return proxy->send(data, type);
  }
  return pmesh::stackError(kBearerClosed);
}

void KVXNetworkConnection::adopt(const std::shared_ptr<ProxyBearer>& proxy) {
  proxy->setDelegate(shared_from_this());
  proxy->setDataDelegate(shared_from_this());
}

void KVXNetworkConnection::use(const std::shared_ptr<ProxyBearer>& proxy) {
  if (!proxy || automaticMode()) return;
  adopt(proxy);
  // Proxies to other nodes go; each leaves the list through its close callback.
  const auto others = proxies_;
  // Walks the copy because a close callback erases from proxies_, which would invalidate the
  // iterators of a loop over the member itself.
  for (const auto& listed : others) {
    if (listed->identifier() != proxy->identifier()) listed->close();
  }
  proxies_.push_back(proxy);
  // A proxy handed over already open has had its open event before this object became its
  // delegate, so the opening is reported here; one still connecting reports later through
  // bearerDidOpen.
  if (proxy->isOpen() && !isOpen_) {
    isOpen_ = true;
    if (auto d = delegate_.lock()) d->bearerDidOpen(*this);
  }
}

void KVXNetworkConnection::bearerDidConnect(pmesh::Bearer& bearer) {
  if (isOpen_) return;
  if (auto d = delegate_.lock()) d->bearerDidConnect(bearer);
}

void KVXNetworkConnection::bearerDidDiscoverServices(pmesh::Bearer& bearer) {
  if (isOpen_) return;
  if (auto d = delegate_.lock()) d->bearerDidDiscoverServices(bearer);
}

void KVXNetworkConnection::bearerDidOpen(pmesh::Bearer&) {
  // Only the first opening is passed on; a second proxy joining an open group changes nothing for
  // the delegate.
  if (isOpen_) return;
  isOpen_ = true;
  if (auto d = delegate_.lock()) d->bearerDidOpen(*this);
}

void KVXNetworkConnection::bearerDidClose(pmesh::Bearer& bearer, const std::optional<std::string>&) {
  // Keep this object alive while the callbacks below run.
  auto self = shared_from_this();
  // Matches by address, since the callback brings a plain reference. Removal has to come before
  // the scan check below, which refuses to scan while a proxy is listed.
  std::erase_if(proxies_, [&](const auto& p) { return p.get() == &bearer; });
  if (isStarted_) startScanIfWanted();
  // With two proxies listed, losing one leaves the group open and send() moves on to the other;
  // losing the last one reports the close.
  if (proxies_.empty()) {
    isOpen_ = false;
    if (auto d = delegate_.lock()) d->bearerDidClose(*this, std::nullopt);
  }
}

void KVXNetworkConnection::bearerDidDeliver(pmesh::Bearer&, const pble::Bytes& data, pmesh::PduType type) {
  if (auto d = dataDelegate_.lock()) d->bearerDidDeliver(*this, data, type);
}

void KVXNetworkConnection::centralDidUpdateState(dizodi::platform::BluetoothState state) {
  using dizodi::platform::BluetoothState;
  if (state == BluetoothState::resetting || state == BluetoothState::poweredOff) {
    // The list is emptied before the proxies are closed, so their close callbacks find nothing to
    // erase and cannot disturb this loop.
    const auto dropped = std::exchange(proxies_, {});
    for (const auto& proxy : dropped) proxy->close();
  } else if (state == BluetoothState::poweredOn && isStarted_) {
    startScanIfWanted();
  }
}

bool KVXNetworkConnection::identityOfNetwork(const pble::Advertisement& advertisement) const {
  auto network = meshNetwork_.lock();
  const auto* data = advertisement.serviceDataFor(pble::kMeshProxyService);
  if (!network || !data || data->empty()) return false;
  if ((*data)[0] == kNetworkIdType) {
    // One type byte plus the 8-byte network ID makes 9; any other length is no match.
    return data->size() == 9 && network->matchesNetworkId(pble::Bytes(data->begin() + 1, data->end()));
  }
  // Type byte, 8-byte hash and 8-byte random value make 17, so the hash is bytes 1 to 8 and the
  // random value bytes 9 to 16.
  if ((*data)[0] == kNodeIdentityType && data->size() == 17) {
    return network->matchesNodeIdentity(pble::Bytes(data->begin() + 1, data->begin() + 9),
                                        pble::Bytes(data->begin() + 9, data->end()));
  }
  return false;
}

void KVXNetworkConnection::didDiscover(const std::shared_ptr<pble::Peripheral>& peripheral,
                                       const pble::Advertisement& advertisement, std::int64_t) {
  // The mode is read again for each advertisement, so switching to manual during a scan stops
  // further proxies from being taken.
  if (!automaticMode() || !peripheral || !identityOfNetwork(advertisement)) return;
  const auto id = peripheral->identifier();
  if (std::any_of(proxies_.begin(), proxies_.end(), [&](const auto& p) { return p->identifier() == id; })) return;
  auto stack = dizodi::platform::mesh::meshStack();
  if (!stack) return;
  auto proxy = stack->makeProxyBearer(peripheral);
  if (!proxy) return;
  adopt(proxy);
  // Listed before open(), so that a close reported during opening finds the entry and can remove
  // it.
  proxies_.push_back(proxy);
  if (!proxies_.empty() && centralManager_) centralManager_->stopScan();
  proxy->open();
}
