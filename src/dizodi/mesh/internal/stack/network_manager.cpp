#include "dizodi/mesh/internal/stack/network_manager.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

#include "dizodi/mesh/access_messages.h"
#include "dizodi/mesh/internal/net/proxy_config.h"
#include "dizodi/mesh/internal/stack/gatt_bearer.h"

namespace dizodi::mesh::stack {

namespace {

constexpr std::uint16_t kMaxKeyIndex = 0x0fff;
constexpr pmesh::Address kLastUnicast = 0x7fff;

std::string hex(std::uint32_t value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%0*X", digits, static_cast<unsigned>(value));
  return buffer;
}

std::chrono::milliseconds ms(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0 + 0.5));
}

pmesh::Key randomKey() {
  pmesh::Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) key.fill(0);
  return key;
}

}  // namespace

std::shared_ptr<MeshNetworkManager> MeshNetworkManager::make(std::shared_ptr<platform::Scheduler> queue,
                                                             std::shared_ptr<store::NetworkStore> networkStore,
                                                             std::shared_ptr<store::SequenceStore> sequenceStore) {
  return std::shared_ptr<MeshNetworkManager>(
      new MeshNetworkManager(std::move(queue), std::move(networkStore), std::move(sequenceStore)));
}

MeshNetworkManager::MeshNetworkManager(std::shared_ptr<platform::Scheduler> queue,
                                       std::shared_ptr<store::NetworkStore> networkStore,
                                       std::shared_ptr<store::SequenceStore> sequenceStore)
    : queue_(std::move(queue)), networkStore_(std::move(networkStore)), sequenceStore_(std::move(sequenceStore)) {}

MeshNetworkManager::~MeshNetworkManager() {
  for (auto& node : nodes_) {
    if (node.deviceKey) crypto::wipe(*node.deviceKey);
  }
  for (auto& [index, key] : appKeys_) crypto::wipe(key.key);
  for (auto& [index, key] : netKeys_) crypto::wipe(key.record.key);
}

void MeshNetworkManager::logLine(int level, const std::string& message) const {
  if (auto logger = logger_.lock()) logger->log("MeshNetwork", level, message);
}

void MeshNetworkManager::setTiming(const pmesh::NetworkTiming& t) {
  timing_.acknowledgmentTimerInterval = ms(t.acknowledgmentTimerInterval);
  timing_.transmissionTimerInterval = ms(t.transmissionTimerInterval);
  timing_.incompleteMessageTimeout = ms(t.incompleteMessageTimeout);
  timing_.retransmissionLimit = std::max(0, t.retransmissionLimit);
  timing_.acknowledgmentMessageInterval = ms(t.acknowledgmentMessageInterval);
  timing_.acknowledgmentMessageTimeout = ms(t.acknowledgmentMessageTimeout);
  dropTransports();
}

// ---- the network ----

void MeshNetworkManager::createNetwork(const std::string& networkName, const std::string& provisionerName) {
  dropTransports();
  for (auto& [index, key] : appKeys_) crypto::wipe(key.key);
  for (auto& [index, key] : netKeys_) crypto::wipe(key.record.key);
  for (auto& node : nodes_) {
    if (node.deviceKey) crypto::wipe(*node.deviceKey);
  }
  netKeys_.clear();
  appKeys_.clear();
  nodes_.clear();
  networkName_ = networkName;
  provisionerName_ = provisionerName;
  provisionerAddress_ = 0x0001;
  hasNetwork_ = true;
  // A new network comes with a fresh primary network key.
  addNetworkKey(randomKey(), 0, "Primary Network Key");
}

std::optional<std::string> MeshNetworkManager::assignProvisionerAddress(pmesh::Address address) {
  if (!hasNetwork_) return kNoNetwork;
  if (address == 0 || address > kLastUnicast) return kAddressOutOfRange;
  for (const auto& node : nodes_) {
    if (address >= node.unicastAddress && address < node.unicastAddress + std::max<int>(1, node.elementCount)) {
      return kAddressTaken;
    }
  }
  if (address != provisionerAddress_) {
    provisionerAddress_ = address;
    dropTransports();
  }
  return std::nullopt;
}

void MeshNetworkManager::setLocalSequenceNumbers(std::uint32_t sequence) {
  // Sequence numbers never go back and never wrap: the element continues at
  // least from the stored value. A value past the 24-bit space asks for "as
  // high as allowed", which is the stored value itself.
  if (sequence > net::kMaxSequence) return;
  const auto* key = primaryKey();
  if (sequenceStore_ && key) {
    if (auto error = sequenceStore_->atLeast(key->keys.networkId, provisionerAddress_, sequence)) {
      logLine(4, "Sequence number not raised: " + *error);
    }
    return;
  }
  memorySequence_ = std::max(memorySequence_, sequence);
}

std::optional<std::uint32_t> MeshNetworkManager::nextSequence() {
  const auto* key = primaryKey();
  if (sequenceStore_ && key) {
    auto seq = sequenceStore_->reserve(key->keys.networkId, provisionerAddress_);
    if (!seq.ok()) {
      logLine(4, "No sequence number: " + seq.error());
      return std::nullopt;
    }
    logLine(0, "Sequence " + hex(seq.value(), 6) + " from " + hex(provisionerAddress_, 4));
    return seq.value();
  }
  if (memorySequence_ > net::kMaxSequence) {
    logLine(4, kSequenceExhausted);
    return std::nullopt;
  }
  logLine(0, "Sequence " + hex(memorySequence_, 6) + " from " + hex(provisionerAddress_, 4));
  return memorySequence_++;
}

// ---- keys ----

void MeshNetworkManager::removeAllNetworkKeys() {
  for (auto& [index, key] : netKeys_) crypto::wipe(key.record.key);
  netKeys_.clear();
  dropTransports();
}

std::optional<std::string> MeshNetworkManager::addNetworkKey(const pmesh::Key& key, std::uint16_t index,
                                                             const std::string& name) {
  if (!hasNetwork_) return kNoNetwork;
  if (index > kMaxKeyIndex) return kKeyIndexOutOfRange;
  if (netKeys_.count(index)) return kKeyIndexTaken;
  netKeys_.emplace(index, NetKey{pmesh::KeyRecord{index, name, key}, net::NetworkKeys::derive(key)});
  dropTransports();
  return std::nullopt;
}

std::optional<std::string> MeshNetworkManager::addApplicationKey(const pmesh::Key& key, std::uint16_t index,
                                                                 const std::string& name) {
  if (!hasNetwork_) return kNoNetwork;
  if (index > kMaxKeyIndex) return kKeyIndexOutOfRange;
  if (appKeys_.count(index)) return kKeyIndexTaken;
  appKeys_.emplace(index, pmesh::KeyRecord{index, name, key});
  for (auto& [netIndex, transport] : transports_) transport->setAppKey(index, key);
  return std::nullopt;
}

std::vector<pmesh::KeyRecord> MeshNetworkManager::applicationKeys() const {
  std::vector<pmesh::KeyRecord> out;
  for (const auto& [index, key] : appKeys_) out.push_back(key);
  return out;
}

const MeshNetworkManager::NetKey* MeshNetworkManager::primaryKey() const {
  return netKeys_.empty() ? nullptr : &netKeys_.begin()->second;
}

std::optional<std::string> MeshNetworkManager::save() {
  if (!hasNetwork_) return kNoNetwork;
  if (!networkStore_) return kNoStorage;
  store::StoredNetwork stored;
  stored.name = networkName_;
  stored.provisionerName = provisionerName_;
  stored.provisionerAddress = provisionerAddress_;
  for (const auto& [index, key] : netKeys_) stored.networkKeys.push_back(key.record);
  stored.applicationKeys = applicationKeys();
  stored.nodes = nodes_;
  stored.ivIndex = ivIndex_.current().value_or(0);
  stored.ivUpdateActive = ivIndex_.ivUpdateInProgress();
  auto error = networkStore_->save(stored);
  for (auto& key : stored.networkKeys) crypto::wipe(key.key);
  for (auto& key : stored.applicationKeys) crypto::wipe(key.key);
  for (auto& n : stored.nodes) {
    if (n.deviceKey) crypto::wipe(*n.deviceKey);
  }
  return error;
}

// ---- nodes ----

std::optional<pmesh::Node> MeshNetworkManager::node(const std::array<std::uint8_t, 16>& uuid) const {
  for (const auto& n : nodes_) {
    if (n.uuid == uuid) return n;
  }
  return std::nullopt;
}

std::optional<pmesh::Node> MeshNetworkManager::node(pmesh::Address unicastAddress) const {
  for (const auto& n : nodes_) {
    if (unicastAddress >= n.unicastAddress && unicastAddress < n.unicastAddress + std::max<int>(1, n.elementCount)) {
      return n;
    }
  }
  return std::nullopt;
}

void MeshNetworkManager::removeNode(pmesh::Address unicastAddress) {
  std::erase_if(nodes_, [&](pmesh::Node& n) {
    if (n.unicastAddress != unicastAddress) return false;
    if (n.deviceKey) crypto::wipe(*n.deviceKey);
    return true;
  });
}

bool MeshNetworkManager::isUnicastRangeFree(pmesh::Address address, std::uint8_t elements) const {
  const std::uint32_t first = address;
  const std::uint32_t last = first + std::max<std::uint32_t>(1, elements) - 1;
  if (first == 0 || last > kLastUnicast) return false;
  if (provisionerAddress_ >= first && provisionerAddress_ <= last) return false;
  for (const auto& n : nodes_) {
    const std::uint32_t nodeFirst = n.unicastAddress;
    const std::uint32_t nodeLast = nodeFirst + std::max<std::uint32_t>(1, n.elementCount) - 1;
    if (first <= nodeLast && nodeFirst <= last) return false;
  }
  return true;
}

std::optional<pmesh::Address> MeshNetworkManager::nextFreeUnicastAddress(std::uint8_t elements) const {
  for (std::uint32_t address = 1; address + std::max<std::uint32_t>(1, elements) - 1 <= kLastUnicast; ++address) {
    if (isUnicastRangeFree(static_cast<pmesh::Address>(address), elements)) {
      return static_cast<pmesh::Address>(address);
    }
  }
  return std::nullopt;
}

std::optional<prov::ProvisioningData> MeshNetworkManager::provisioningData(pmesh::Address address) const {
  const auto* key = primaryKey();
  if (!key) return std::nullopt;
  prov::ProvisioningData data;
  data.netKey = key->record.key;
  data.keyIndex = key->record.index;
  data.flags = ivIndex_.ivUpdateInProgress() ? 0x02 : 0x00;
  data.ivIndex = ivIndex_.current().value_or(0);
  data.unicastAddress = address;
  return data;
}

void MeshNetworkManager::addProvisionedNode(const std::array<std::uint8_t, 16>& uuid, pmesh::Address address,
                                            std::uint8_t elements, const crypto::Key& deviceKey) {
  std::erase_if(nodes_, [&](const pmesh::Node& n) { return n.uuid == uuid; });
  pmesh::Node n;
  n.uuid = uuid;
  n.unicastAddress = address;
  n.elementCount = elements;
  n.deviceKey = deviceKey;
  nodes_.push_back(n);
  for (auto& [netIndex, transport] : transports_) transport->setDeviceKey(address, deviceKey);
  logLine(2, "Node added at " + hex(address, 4) + " with " + std::to_string(elements) + " element(s)");
}

std::shared_ptr<pmesh::ProvisioningManager> MeshNetworkManager::provisioningManager(
    const pmesh::UnprovisionedDevice& device, const std::shared_ptr<pmesh::GattBearer>& bearer) {
  if (!hasNetwork_ || !bearer) return nullptr;
  return MeshProvisioningManager::make(queue_, weak_from_this(), device.uuid(), bearer, sources_);
}

// ---- transport ----

net::MeshTransport* MeshNetworkManager::transport(std::optional<std::uint16_t> netKeyIndex) {
  const NetKey* key = nullptr;
  if (netKeyIndex) {
    auto it = netKeys_.find(*netKeyIndex);
    if (it != netKeys_.end()) key = &it->second;
  } else {
    key = primaryKey();
  }
  if (!key) return nullptr;
  auto& slot = transports_[key->record.index];
  if (!slot) {
    std::weak_ptr<MeshNetworkManager> weak = weak_from_this();
    net::MeshTransport::Callbacks callbacks;
    callbacks.nextSequence = [weak]() -> std::optional<std::uint32_t> {
      auto self = weak.lock();
      return self ? self->nextSequence() : std::nullopt;
    };
    callbacks.sendNetworkPdu = [weak](const KVXBytes& pdu) {
      auto self = weak.lock();
      if (!self) return;
      auto transmitter = self->transmitter_.lock();
      const auto error = transmitter ? transmitter->send(pdu, pmesh::PduType::networkPdu)
                                     : std::optional<std::string>(kNoTransmitter);
      if (error) self->logLine(4, "Network PDU not sent: " + *error);
    };
    callbacks.accessReceived = [weak](const net::AccessMessage& message) {
      if (auto self = weak.lock()) self->onAccess(message);
    };
    slot = std::make_unique<net::MeshTransport>(queue_, key->keys, provisionerAddress_, timing_, std::move(callbacks));
    for (const auto& [index, app] : appKeys_) slot->setAppKey(index, app.key);
    for (const auto& n : nodes_) {
      if (n.deviceKey) slot->setDeviceKey(n.unicastAddress, *n.deviceKey);
    }
    if (auto iv = ivIndex_.current()) slot->setIvIndex(*iv, ivIndex_.ivUpdateInProgress());
  }
  return slot.get();
}

void MeshNetworkManager::whenIvIndexKnown(std::function<void()> run, std::function<void()> expire) {
  if (ivIndex_.current()) {
    run();
    return;
  }
  const auto id = nextWaitingId_++;
  Waiting waiting{id, std::move(run), std::move(expire), {}};
  waiting.timer = queue_->postAfter(kBeaconWait, [weak = weak_from_this(), id] {
    auto self = weak.lock();
    if (!self) return;
    auto it = std::find_if(self->waiting_.begin(), self->waiting_.end(), [id](const Waiting& w) { return w.id == id; });
    if (it == self->waiting_.end()) return;
    auto expire = std::move(it->expire);
    self->waiting_.erase(it);
    if (expire) expire();
  });
  waiting_.push_back(std::move(waiting));
}

pmesh::NetworkManager::SendResult MeshNetworkManager::send(const pmesh::OutgoingMessage& message) {
  if (!hasNetwork_ || !primaryKey()) return {std::nullopt, kNoNetwork};
  if (transmitter_.expired()) return {std::nullopt, kNoTransmitter};
  if (message.destination == 0) return {std::nullopt, kInvalidDestination};
  if (message.appKeyIndex && !appKeys_.count(*message.appKeyIndex)) return {std::nullopt, kNoApplicationKey};
  if (!message.appKeyIndex) {
    const auto n = node(message.destination);
    if (!net::isUnicast(message.destination) || !n || !n->deviceKey) return {std::nullopt, kNoDeviceKey};
  }
  const auto handle = nextHandle_++;
  std::weak_ptr<MeshNetworkManager> weak = weak_from_this();
  whenIvIndexKnown(
      [weak, message, handle] {
        if (auto self = weak.lock()) self->transmit(message, handle);
      },
      [weak, message, handle] {
        if (auto self = weak.lock()) self->reportSent(handle, message, net::describe(net::TransportError::noIvIndex));
      });
  return {handle, std::nullopt};
}

void MeshNetworkManager::transmit(const pmesh::OutgoingMessage& message, pmesh::MessageHandle handle) {
  auto* t = transport();
  if (!t) {
    reportSent(handle, message, std::string(kNoNetwork));
    return;
  }
  const auto opcode = net::splitOpcode(message.accessPayload);
  logLine(1, "Sending opcode " + hex(opcode ? opcode->opcode : 0, 4) + " from " + hex(provisionerAddress_, 4) +
                 " to " + hex(message.destination, 4) + ", length " + std::to_string(message.accessPayload.size()));
  net::MeshTransport::Outgoing out;
  out.dst = message.destination;
  out.accessPayload = message.accessPayload;
  out.appKeyIndex = message.appKeyIndex;
  out.forceSegmented = message.segmented;
  out.ttl = message.ttl;
  inFlight_.emplace(handle, message);
  std::weak_ptr<MeshNetworkManager> weak = weak_from_this();
  t->send(out, [weak, message, handle](std::optional<net::TransportError> error) {
    auto self = weak.lock();
    // A message of a dropped transport was already reported.
    if (!self || self->inFlight_.erase(handle) == 0) return;
    self->reportSent(handle, message, error ? std::optional<std::string>(net::describe(*error)) : std::nullopt);
  });
}

void MeshNetworkManager::dropTransports() {
  transports_.clear();
  for (const auto& [handle, message] : std::exchange(inFlight_, {})) reportSent(handle, message, kNetworkChanged);
}

void MeshNetworkManager::reportSent(pmesh::MessageHandle handle, const pmesh::OutgoingMessage& message,
                                    std::optional<std::string> error) {
  if (error) logLine(4, "Message " + std::to_string(handle) + " failed: " + *error);
  queue_->post([weak = weak_from_this(), handle, message, error = std::move(error)] {
    auto self = weak.lock();
    if (!self) return;
    auto d = self->delegate_.lock();
    if (!d) return;
    if (error) {
      d->failedToSendMessage(handle, message, *error);
    } else {
      d->didSendMessage(handle, message);
    }
  });
}

// ---- received PDUs ----

void MeshNetworkManager::bearerDidDeliver(pmesh::Bearer&, const pmesh::Bytes& data, pmesh::PduType type) {
  switch (type) {
    case pmesh::PduType::networkPdu:
      onNetworkPdu(data);
      break;
    case pmesh::PduType::meshBeacon:
      onBeacon(data);
      break;
    case pmesh::PduType::proxyConfiguration:
      onProxyConfiguration(data);
      break;
    case pmesh::PduType::provisioningPdu:
      break;
  }
}

void MeshNetworkManager::onNetworkPdu(const pmesh::Bytes& data) {
  if (!ivIndex_.current()) return;
  std::vector<std::uint16_t> indexes;
  for (const auto& [index, key] : netKeys_) indexes.push_back(index);
  for (const auto index : indexes) {
    if (auto* t = transport(index)) t->receive(data);
  }
}

void MeshNetworkManager::onBeacon(const pmesh::Bytes& data) {
  for (const auto& [index, key] : netKeys_) {
    const auto beacon = net::verifySecureBeacon(key.keys, data);
    if (!beacon) continue;
    const auto before = ivIndex_.current();
    if (!ivIndex_.accept(*beacon)) {
      logLine(3, "Secure network beacon refused: IV index " + hex(beacon->ivIndex, 8));
      return;
    }
    const auto iv = *ivIndex_.current();
    for (auto& [netIndex, transport] : transports_) transport->setIvIndex(iv, ivIndex_.ivUpdateInProgress());
    if (before != ivIndex_.current()) logLine(2, "IV index " + hex(iv, 8) + " from a secure network beacon");
    auto ready = std::exchange(waiting_, {});
    for (auto& w : ready) {
      w.timer.cancel();
      if (w.run) w.run();
    }
    return;
  }
  logLine(1, "Beacon ignored (" + std::to_string(data.size()) + " bytes)");
}

void MeshNetworkManager::onProxyConfiguration(const pmesh::Bytes& data) {
  const auto iv = ivIndex_.current();
  if (!iv) return;
  for (const auto& [index, key] : netKeys_) {
    const auto received = net::openProxyConfig(key.keys, *iv, data);
    if (!received) continue;
    if (const auto* status = std::get_if<net::FilterStatus>(&received->message)) {
      logLine(2, std::string("Proxy filter status from ") + hex(received->src, 4) + ": " +
                     (status->type == net::FilterType::inclusion ? "inclusion" : "exclusion") + " list, " +
                     std::to_string(status->listSize) + " address(es)");
    }
    return;
  }
}

void MeshNetworkManager::onAccess(const net::AccessMessage& message) {
  logLine(1, "Received opcode " + hex(message.opcode, 4) + " from " + hex(message.src, 4) + " to " +
                 hex(message.dst, 4) + ", length " + std::to_string(message.parameters.size()));
  updateNode(message);
  const auto payload = net::accessPayload(message.opcode, message.parameters);
  if (!payload) return;
  if (auto d = delegate_.lock()) d->messageReceived(*payload, message.src, message.dst);
}

void MeshNetworkManager::updateNode(const net::AccessMessage& message) {
  if (!message.deviceKey) return;
  auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const pmesh::Node& n) {
    return n.unicastAddress == message.src;
  });
  if (it == nodes_.end()) return;
  const ::dizodi::mesh::AccessMessage access{message.opcode, message.parameters};
  if (message.opcode == kCompositionDataStatus) {
    const auto composition = decodeCompositionData(access);
    if (!composition) return;
    it->compositionDataReceived = true;
    it->versionIdentifier = composition->versionIdentifier;
    it->elements.clear();
    pmesh::Address address = it->unicastAddress;
    for (const auto& e : composition->elements) {
      pmesh::Element element;
      element.unicastAddress = address++;
      element.location = e.location;
      for (const auto& m : e.models) element.models.push_back(pmesh::Model{m.modelIdentifier, m.companyIdentifier});
      it->elements.push_back(std::move(element));
    }
  } else if (message.opcode == kDefaultTtlStatus) {
    if (auto ttl = decodeDefaultTtlStatus(access)) it->defaultTtl = *ttl;
  }
}

// ---- proxy filter ----

std::optional<std::string> MeshNetworkManager::sendProxyConfig(const std::string& what,
                                                               net::ProxyConfigMessage message) {
  if (!hasNetwork_ || !primaryKey()) return kNoNetwork;
  if (transmitter_.expired()) return kNoTransmitter;
  if (!net::encodeProxyConfig(message)) return kInvalidFilter;
  std::weak_ptr<MeshNetworkManager> weak = weak_from_this();
  whenIvIndexKnown(
      [weak, what, message] {
        auto self = weak.lock();
        if (!self) return;
        const auto* key = self->primaryKey();
        const auto seq = self->nextSequence();
        auto transmitter = self->transmitter_.lock();
        if (!key || !seq || !transmitter) return;
        const auto pdu = net::sealProxyConfig(key->keys, *self->ivIndex_.transmitIvIndex(), *seq,
                                              self->provisionerAddress_, message);
        if (!pdu) return;
        self->logLine(1, "Proxy configuration " + what + " seq " + hex(*seq, 6) + ", length " +
                             std::to_string(pdu->size()));
        if (auto error = transmitter->send(*pdu, pmesh::PduType::proxyConfiguration)) {
          self->logLine(4, "Proxy configuration not sent: " + *error);
        }
      },
      [weak, what] {
        if (auto self = weak.lock()) {
          self->logLine(4, "Proxy configuration " + what + " dropped: " +
                               net::describe(net::TransportError::noIvIndex));
        }
      });
  return std::nullopt;
}

std::optional<std::string> MeshNetworkManager::setProxyFilterType(std::uint8_t filterType) {
  if (filterType > 0x01) return kInvalidFilter;
  return sendProxyConfig("set filter type", net::SetFilterType{static_cast<net::FilterType>(filterType)});
}

std::optional<std::string> MeshNetworkManager::addProxyFilterAddresses(const std::vector<pmesh::Address>& addresses) {
  return sendProxyConfig("add addresses", net::AddAddresses{addresses});
}

bool MeshNetworkManager::matchesNetworkId(const pmesh::Bytes& networkId) const {
  for (const auto& [index, key] : netKeys_) {
    if (networkId.size() == key.keys.networkId.size() &&
        std::equal(networkId.begin(), networkId.end(), key.keys.networkId.begin())) {
      return true;
    }
  }
  return false;
}

bool MeshNetworkManager::matchesNodeIdentity(const pmesh::Bytes& hash, const pmesh::Bytes& random) const {
  if (hash.size() != 8 || random.size() != 8) return false;
  pmesh::Bytes serviceData{0x01};
  serviceData.insert(serviceData.end(), hash.begin(), hash.end());
  serviceData.insert(serviceData.end(), random.begin(), random.end());
  for (const auto& [index, key] : netKeys_) {
    for (const auto& n : nodes_) {
      if (net::matchesNodeIdentity(key.keys, n.unicastAddress, serviceData)) return true;
    }
  }
  return false;
}

}  // namespace dizodi::mesh::stack
