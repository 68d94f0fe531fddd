/*
 * Holds one mesh network in memory (keys, nodes, the provisioner's address) and writes it out
 * through the NetworkStore, if it has one. A change of timing, network keys or provisioner address
 * drops the transports, while new application and device keys are handed to the existing ones.
 * Sequence numbers come from the SequenceStore, filed under the primary key's network id and the
 * provisioner's address, or else from a counter in memory. Adding keys, assigning an address and
 * saving all fail with kNoNetwork until there is a network.
 */
#include "dizodi/mesh/internal/stack/network_manager.h"

#include <algorithm>
#include <openssl/rand.h>

#include "dizodi/mesh/internal/stack/log_text.h"

namespace dizodi::mesh::stack {

namespace {

constexpr std::uint16_t kMaxKeyIndex = 0x0fff;
// Unicast addresses run from 0x0001 to this value; 0x0000 stands for no address.
constexpr pmesh::Address kLastUnicast = 0x7fff;

// Rounds to the nearest millisecond instead of cutting off: 0.0296 s becomes 30 ms, not 29.
std::chrono::milliseconds ms(double seconds) {
  return std::chrono::round<std::chrono::milliseconds>(platform::secondsToDuration(seconds));
}

// For the temporary copies of a network that save() and knownNodeAddresses() handle: freeing
// memory does not erase the keys in it.
void wipeKeys(store::StoredNetwork& network) {
  for (auto& key : network.networkKeys) crypto::wipe(key.key);
  for (auto& key : network.applicationKeys) crypto::wipe(key.key);
  for (auto& n : network.nodes) {
    if (n.deviceKey) crypto::wipe(*n.deviceKey);
  }
}

std::optional<pmesh::Key> randomKey() {
  pmesh::Key key{};
  // RAND_bytes returns 1 only on success. In any other case there is no key at all, rather than
  // one left at zeros.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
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
    : queue_(std::move(queue)),
      networkStore_(std::move(networkStore)),
      sequenceStore_(std::move(sequenceStore)),
      acknowledged_(queue_, timing_) {}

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

// Takes seconds and keeps milliseconds; a negative retransmission limit becomes 0. acknowledged_
// receives the new values in place, whereas the transports are dropped.
void MeshNetworkManager::setTiming(const pmesh::NetworkTiming& t) {
  timing_.acknowledgmentTimerInterval = ms(t.acknowledgmentTimerInterval);
  timing_.transmissionTimerInterval = ms(t.transmissionTimerInterval);
  timing_.incompleteMessageTimeout = ms(t.incompleteMessageTimeout);
  timing_.retransmissionLimit = std::max(0, t.retransmissionLimit);
  timing_.acknowledgmentMessageInterval = ms(t.acknowledgmentMessageInterval);
  timing_.acknowledgmentMessageTimeout = ms(t.acknowledgmentMessageTimeout);
  acknowledged_.setTiming(timing_);
  dropTransports();
}

// ---- the network ----

void MeshNetworkManager::createNetwork(const std::string& networkName, const std::string& provisionerName) {
  dropTransports();
  // Keys are overwritten before the containers are cleared. memorySequence_ is not reset, so
  // numbers counted in memory go on from one network to the next.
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
  // A starting value; assignProvisionerAddress() and assignOwnProvisionerAddress() can replace it.
  provisionerAddress_ = 0x0001;
  // Must be set before addNetworkKey() below, which refuses to work without a network.
  hasNetwork_ = true;
  // A new network comes with a fresh primary network key.
  if (auto key = randomKey()) {
    (void)addNetworkKey(*key, 0, "Primary Network Key");  // the network was just emptied: index 0 is free
    // The network holds its own copy by now, so the local one is wiped.
    crypto::wipe(*key);
  } else {
    logLine(4, "No random network key: the network has none");
  }
}

dizodi::detail::Result<void> MeshNetworkManager::assignProvisionerAddress(pmesh::Address address) {
  if (!hasNetwork_) return pmesh::stackError(kNoNetwork);
  if (address == 0 || address > kLastUnicast) return pmesh::stackError(kAddressOutOfRange);
  for (const auto& node : nodes_) {
    // A node takes one address per element, and at least one: a node at 0x0010 with 3 elements
    // covers 0x0010 to 0x0012. The sum is an int, so it cannot wrap at 16 bits. Only nodes in
    // memory are compared here, not those in the network file.
    if (address >= node.unicastAddress && address < node.unicastAddress + std::max<int>(1, node.elementCount)) {
      return pmesh::stackError(kAddressTaken);
    }
  }
  // Assigning the same address again leaves the transports in place.
  if (address != provisionerAddress_) {
    provisionerAddress_ = address;
    dropTransports();
  }
  return {};
}

// Joins the element addresses of the nodes in memory with those in the network file, which may
// list nodes this manager does not hold. If the file cannot be read, that is logged and the result
// covers memory only.
std::set<pmesh::Address> MeshNetworkManager::knownNodeAddresses() const {
  std::set<pmesh::Address> addresses;
  auto add = [&](const pmesh::Node& n) {
    // Counted in 32 bits: for a node at 0xffff the end is 0x10000, which a 16-bit counter would
    // never reach.
    const std::uint32_t end = std::uint32_t{n.unicastAddress} + std::max(1, int{n.elementCount});
    for (std::uint32_t a = n.unicastAddress; a < end; ++a) addresses.insert(static_cast<pmesh::Address>(a));
  };
  for (const auto& n : nodes_) add(n);
  if (networkStore_) {
    auto stored = networkStore_->load();
    if (!stored.ok()) {
      logLine(3, "Nodes of the network file unknown: " + stored.error());
    } else if (stored.value()) {
      for (const auto& n : stored.value()->nodes) add(n);
      wipeKeys(*stored.value());
    }
  }
  return addresses;
}

// Picks an address that no known node uses. The primary key is needed because the sequence store
// looks up this installation's own address by network id.
dizodi::detail::Result<void> MeshNetworkManager::assignOwnProvisionerAddress() {
  if (!hasNetwork_) return pmesh::stackError(kNoNetwork);
  const auto* key = primaryKey();
  if (!key) return pmesh::stackError(kProvisioningNoNetworkKey);
  const auto taken = knownNodeAddresses();
  if (sequenceStore_) {
    auto source = sequenceStore_->ownSource(key->keys.networkId, taken);
    if (!source.ok()) return pmesh::stackError(source.error());
    return assignProvisionerAddress(source.value());
  }
  // In memory only: a new draw for every network.
  auto drawn = store::drawOwnSource(taken, store::systemRandomNumber);
  if (!drawn.ok()) return pmesh::stackError(drawn.error());
  if (auto assigned = assignProvisionerAddress(drawn->source); !assigned.ok()) return assigned;
  // Raised only after the address was accepted, and never lowered: a draw below the current
  // counter must not lead to numbers being used twice.
  memorySequence_ = std::max(memorySequence_, drawn->firstSequence);
  return {};
}

void MeshNetworkManager::setLocalSequenceNumbers(std::uint32_t sequence) {
  // Sequence numbers never go back and never wrap: the element continues at
  // least from the stored value. A value past the 24-bit space asks for "as
  // high as allowed", which is the stored value itself.
  if (sequence > net::kMaxSequence) return;
  const auto* key = primaryKey();
  if (sequenceStore_ && key) {
    // atLeast() returns an error text or nothing, so a value here means that it failed.
    if (auto error = sequenceStore_->atLeast(key->keys.networkId, provisionerAddress_, sequence)) {
      logLine(4, "Sequence number not raised: " + *error);
    }
    return;
  }
  memorySequence_ = std::max(memorySequence_, sequence);
}

void MeshNetworkManager::logSending(std::uint32_t seq) {
  if (!sending_) return;
  logLine(1, "Sending opcode " + hexText(sending_->opcode, 4) + " from " + hexText(provisionerAddress_, 4) + " to " +
                 hexText(sending_->destination, 4) + ", seq " + hexText(seq, 6) + ", length " +
                 std::to_string(sending_->length));
  // Cleared after the first line, so when one message takes several sequence numbers only the
  // first is logged.
  sending_.reset();
}

std::optional<std::uint32_t> MeshNetworkManager::nextSequence() {
  const auto* key = primaryKey();
  // Without a primary key there is no network id to file the number under, so the counter in
  // memory serves even if a store exists.
  if (sequenceStore_ && key) {
    auto seq = sequenceStore_->reserve(key->keys.networkId, provisionerAddress_);
    if (!seq.ok()) {
      logLine(4, "No sequence number: " + seq.error());
      return std::nullopt;
    }
    logSending(seq.value());
    return seq.value();
  }
  // kMaxSequence itself is still handed out. The counter then stands one above it, and later calls
  // get nothing instead of starting over at a used number.
  if (memorySequence_ > net::kMaxSequence) {
    logLine(4, kSequenceExhausted);
    return std::nullopt;
  }
  logSending(memorySequence_);
  return memorySequence_++;
}

// ---- keys ----

void MeshNetworkManager::removeAllNetworkKeys() {
  for (auto& [index, key] : netKeys_) crypto::wipe(key.record.key);
  netKeys_.clear();
  dropTransports();
}

dizodi::detail::Result<void> MeshNetworkManager::addNetworkKey(const pmesh::Key& key, std::uint16_t index,
                                                               const std::string& name) {
  if (!hasNetwork_) return pmesh::stackError(kNoNetwork);
  if (index > kMaxKeyIndex) return pmesh::stackError(kKeyIndexOutOfRange);
  if (netKeys_.count(index)) return pmesh::stackError(kKeyIndexTaken);
  // The derived keys are worked out once and kept beside the record. An index in use was refused
  // above, so adding never replaces a key.
  netKeys_.emplace(index, NetKey{pmesh::KeyRecord{index, name, key}, net::NetworkKeys::derive(key)});
  dropTransports();
  return {};
}

dizodi::detail::Result<void> MeshNetworkManager::addApplicationKey(const pmesh::Key& key, std::uint16_t index,
                                                                   const std::string& name) {
  if (!hasNetwork_) return pmesh::stackError(kNoNetwork);
  if (index > kMaxKeyIndex) return pmesh::stackError(kKeyIndexOutOfRange);
  if (appKeys_.count(index)) return pmesh::stackError(kKeyIndexTaken);
  appKeys_.emplace(index, pmesh::KeyRecord{index, name, key});
  // Existing transports learn the key in place, so unlike a new network key it does not cost them
  // their state.
  for (auto& [netIndex, transport] : transports_) transport->setAppKey(index, key);
  return {};
}

std::vector<pmesh::KeyRecord> MeshNetworkManager::applicationKeys() const {
  std::vector<pmesh::KeyRecord> out;
  for (const auto& [index, key] : appKeys_) out.push_back(key);
  return out;
}

// The first entry of netKeys_, which need not have index 0: after removeAllNetworkKeys() and one
// added key with index 5, that key is the primary one. The pointer is good only while its entry
// stays in netKeys_.
const MeshNetworkManager::NetKey* MeshNetworkManager::primaryKey() const {
  return netKeys_.empty() ? nullptr : &netKeys_.begin()->second;
}

dizodi::detail::Result<void> MeshNetworkManager::save() {
  if (!hasNetwork_) return pmesh::stackError(kNoNetwork);
  if (!networkStore_) return pmesh::stackError(kNoStorage);
  store::StoredNetwork stored;
  stored.name = networkName_;
  stored.provisionerName = provisionerName_;
  stored.provisionerAddress = provisionerAddress_;
  for (const auto& [index, key] : netKeys_) stored.networkKeys.push_back(key.record);
  stored.applicationKeys = applicationKeys();
  stored.nodes = nodes_;
  // An IV index not known yet is stored as 0.
  stored.ivIndex = ivIndex_.current().value_or(0);
  stored.ivUpdateActive = ivIndex_.ivUpdateInProgress();
  auto error = networkStore_->save(stored);
  // Wiped before the error is looked at, so the copied keys are erased whether or not the save
  // worked.
  wipeKeys(stored);
  if (error) return pmesh::stackError(std::move(*error));
  return {};
}

// ---- nodes ----

std::optional<pmesh::Node> MeshNetworkManager::node(const std::array<std::uint8_t, 16>& uuid) const {
  for (const auto& n : nodes_) {
    if (n.uuid == uuid) return n;
  }
  return std::nullopt;
}

// Finds a node by the address of any of its elements: one at 0x0005 with 2 elements is also found
// for 0x0006.
std::optional<pmesh::Node> MeshNetworkManager::node(pmesh::Address unicastAddress) const {
  for (const auto& n : nodes_) {
    if (unicastAddress >= n.unicastAddress && unicastAddress < n.unicastAddress + std::max<int>(1, n.elementCount)) {
      return n;
    }
  }
  return std::nullopt;
}

// Matches the node's first address only; unlike node(), the address of a further element removes
// nothing.
void MeshNetworkManager::removeNode(pmesh::Address unicastAddress) {
  std::erase_if(nodes_, [&](pmesh::Node& n) {
    if (n.unicastAddress != unicastAddress) return false;
    if (n.deviceKey) crypto::wipe(*n.deviceKey);
    return true;
  });
}

bool MeshNetworkManager::isUnicastRangeFree(pmesh::Address address, std::uint8_t elements) const {
  const std::uint32_t first = address;
  // Zero elements count as one, and 32 bits keep a range near the top from wrapping before it is
  // compared with kLastUnicast.
  const std::uint32_t last = first + std::max<std::uint32_t>(1, elements) - 1;
  if (first == 0 || last > kLastUnicast) return false;
  if (provisionerAddress_ >= first && provisionerAddress_ <= last) return false;
  for (const auto& n : nodes_) {
    const std::uint32_t nodeFirst = n.unicastAddress;
    const std::uint32_t nodeLast = nodeFirst + std::max<std::uint32_t>(1, n.elementCount) - 1;
    // Two ranges overlap when each starts no later than the other ends. With a node at 5 to 7, a
    // request for 4 to 5 is refused (4 <= 7 and 5 <= 5), while 8 to 9 is free (8 <= 7 fails).
    if (first <= nodeLast && nodeFirst <= last) return false;
  }
  return true;
}

// Tries addresses upward and takes the first that fits the whole range. With the provisioner at 1
// and a node at 2 to 4, a request for 2 elements gives 5. Gives nothing when no gap is wide
// enough.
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
  // Bit 1 tells the new node that an IV update is in progress; bit 0, the key refresh flag, is
  // never set here.
  data.flags = ivIndex_.ivUpdateInProgress() ? 0x02 : 0x00;
  data.ivIndex = ivIndex_.current().value_or(0);
  data.unicastAddress = address;
  return data;
}

void MeshNetworkManager::addProvisionedNode(const std::array<std::uint8_t, 16>& uuid, pmesh::Address address,
                                            std::uint8_t elements, const crypto::Key& deviceKey) {
  // A device provisioned again keeps a single entry, with its new address and device key. The
  // change stays in memory until save() is called.
  std::erase_if(nodes_, [&](const pmesh::Node& n) { return n.uuid == uuid; });
  pmesh::Node n;
  n.uuid = uuid;
  n.unicastAddress = address;
  n.elementCount = elements;
  n.deviceKey = deviceKey;
  nodes_.push_back(n);
  for (auto& [netIndex, transport] : transports_) transport->setDeviceKey(address, deviceKey);
  logLine(2, "Node added at " + hexText(address, 4) + " with " + std::to_string(elements) + " element(s)");
}

std::shared_ptr<pmesh::ProvisioningManager> MeshNetworkManager::provisioningManager(
    const pmesh::UnprovisionedDevice& device, const std::shared_ptr<pmesh::GattBearer>& bearer) {
  if (!hasNetwork_ || !bearer) return nullptr;
  // The provisioning run gets only a weak pointer to this manager and so does not keep it alive.
  return MeshProvisioningManager::make(queue_, weak_from_this(), device.uuid(), bearer, sources_);
}

}  // namespace dizodi::mesh::stack
