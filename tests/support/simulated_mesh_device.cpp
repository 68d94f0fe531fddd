/*
 * Plays the device side of Bluetooth Mesh over a simulated peripheral, with real key agreement,
 * encryption and network PDUs. Writes pass through a proxy reassembler to either the provisioning
 * state machine or the network and proxy configuration handlers. A finished provisioning run, or
 * joinNetwork, calls becomeNode, which builds one transport per element; until then network
 * traffic is ignored. Access messages come back from those transports, are answered by the
 * configuration or vendor handler, and leave through the proxy filter as notifications. Test knobs
 * along this path drop, forge, stall or silence steps, while counters and logs record what
 * happened.
 */
#include "support/simulated_mesh_device.h"

#include <algorithm>
#include <openssl/rand.h>

#include "dizodi/platform/scheduler.h"
#include "dizodi/mesh/internal/crypto/p256.h"
#include "dizodi/mesh/internal/net/beacon.h"
#include "dizodi/mesh/internal/net/lower_transport.h"
#include "dizodi/mesh/internal/net/transport.h"

namespace dizodi::test {

namespace crypto = mesh::crypto;
namespace net = mesh::net;
namespace prov = mesh::prov;

namespace {

// The four-digit UUIDs are compared as they stand with the names the peripheral reports, so their
// spelling has to match; the long OTA UUID goes through normalizedUuid first.
constexpr const char* kProvisioningService = "1827";
constexpr const char* kProxyService = "1828";
constexpr const char* kProvisioningIn = "2ADB";
constexpr const char* kProvisioningOut = "2ADC";
constexpr const char* kProxyIn = "2ADD";
constexpr const char* kProxyOut = "2ADE";
constexpr const char* kOtaService = "00010203-0405-0607-0809-0A0B0C0D1912";
constexpr const char* kOtaCharacteristic = "00010203-0405-0607-0809-0A0B0C0D2B12";

// Configuration status codes.
constexpr std::uint8_t kInvalidAddress = 0x01;
// modelCheck and the AppKey, bind and subscription branches of answerConfiguration pick from
// these; an empty optional there means success.
constexpr std::uint8_t kInvalidModel = 0x02;
constexpr std::uint8_t kInvalidAppKeyIndex = 0x03;
constexpr std::uint8_t kInvalidNetKeyIndex = 0x04;
constexpr std::uint8_t kKeyIndexAlreadyStored = 0x06;

// A failing random source aborts the test process, so a run cannot go on with the zero-filled
// block.
crypto::Block randomBlock() {
  crypto::Block block{};
  if (RAND_bytes(block.data(), static_cast<int>(block.size())) != 1) std::abort();
  return block;
}

// The parameters of a PDU as they enter the confirmation inputs.
void appendParameters(dizodi::Bytes& inputs, const dizodi::Bytes& pdu) {
  // Skips the first byte, the PDU type, so the PDU must not be empty.
  inputs.insert(inputs.end(), pdu.begin() + 1, pdu.end());
}

// Takes 0xC000 to 0xFFFE. The all-nodes address 0xFFFF is left out, so a subscription to it is
// answered with kInvalidAddress.
bool isGroup(std::uint16_t address) { return address >= 0xC000 && address != 0xFFFF; }

}  // namespace

// One provisioning run on the device's side; wiped when it ends.
struct SimulatedMeshDevice::Provisionee {
  // Names the PDU the run waits for. From Start on, a PDU that arrives in another state ends the
  // run with unexpectedPdu.
  enum class State { awaitInvite, awaitStart, awaitPublicKey, awaitConfirmation, awaitRandom, awaitData };
  State state = State::awaitInvite;
  // Grows in a fixed order: Invite, Capabilities and Start parameters, then the provisioner's
  // public key and the device's. Both sides derive the confirmation key from these bytes, so a
  // missing or swapped part makes the confirmations disagree.
  dizodi::Bytes confirmationInputs;
  std::optional<crypto::P256KeyPair> keyPair;
  // Set when the public keys are exchanged and needed twice: for the confirmation key at once, and
  // for the session keys after the Random.
  std::optional<crypto::SharedSecret> ecdh;
  prov::SessionKeys keys;
  crypto::Block randomDevice{};
  // Kept from the Confirmation PDU until the Random PDU reveals the value it must match.
  crypto::Block confirmationProvisioner{};
  crypto::Block confirmationDevice{};

  // Runs on every way out of a run: failure, dropped link, completion or a new Invite. Resetting
  // provisionee_ is therefore enough to clear these secrets.
  ~Provisionee() {
    crypto::wipe(confirmationInputs);
    if (ecdh) crypto::wipe(*ecdh);
    crypto::wipe(randomDevice);
  }
};

// The device's network: its keys, IV index and one transport per element.
struct SimulatedMeshDevice::Network {
  // Declared before the transports, so on destruction the transports go first and the keys after
  // them.
  net::NetworkKeys keys;
  std::uint32_t ivIndex = 0;
  bool ivUpdate = false;
  bool keyRefresh = false;
  std::map<std::uint16_t, std::unique_ptr<net::MeshTransport>> transports;  // by element address
};

// Creates the device with both GATT services already in place, then hooks it to the peripheral's
// callbacks.
std::shared_ptr<SimulatedMeshDevice> SimulatedMeshDevice::make(SimulatedAdapter& adapter, std::string identifier,
                                                               std::array<std::uint8_t, 16> uuid,
                                                               mesh::CompositionData composition) {
  auto peripheral = adapter.addPeripheral(std::move(identifier));
  peripheral->addService(kProvisioningService, {kProvisioningIn, kProvisioningOut});
  peripheral->addService(kProxyService, {kProxyIn, kProxyOut});
  std::shared_ptr<SimulatedMeshDevice> device(new SimulatedMeshDevice(peripheral, uuid, std::move(composition)));
  std::weak_ptr<SimulatedMeshDevice> weak = device;
  // The device owns a reference to the peripheral, and the peripheral stores this callback. A
  // strong capture would form a cycle and neither would be freed; with the weak one, writes after
  // the device is gone do nothing.
  peripheral->onWrite = [weak](const SimulatedPeripheral::Write& w) {
    if (auto self = weak.lock()) self->onWrite(w);
  };
  peripheral->onNotifyChange = [weak](const std::string& characteristic, bool enabled) {
    if (auto self = weak.lock()) self->onNotifyChange(characteristic, enabled);
  };
  return device;
}

SimulatedMeshDevice::SimulatedMeshDevice(std::shared_ptr<SimulatedPeripheral> peripheral,
                                         std::array<std::uint8_t, 16> uuid, mesh::CompositionData composition)
    : peripheral_(std::move(peripheral)), uuid_(uuid), composition_(std::move(composition)) {
  // Guarantees a primary element. The last-address sum subtracts one from the element count, and
  // the transport lookups use at(), which would throw if becomeNode had created no transport.
  if (composition_.elements.empty()) composition_.elements.emplace_back();
  auto queue = platform::libraryQueue();
  // The type is tested before countPdu, so a PDU of another type on this characteristic is neither
  // counted nor able to trigger the disconnect knob. The raw this is valid because the device owns
  // the reassembler.
  provisioningIn_ = std::make_unique<net::ProxyReassembler>(queue, [this](net::ProxyMessage m) {
    if (m.type == net::ProxyMessageType::provisioningPdu && countPdu()) onProvisioning(m.data);
  });
  proxyIn_ = std::make_unique<net::ProxyReassembler>(queue, [this](net::ProxyMessage m) {
    // countPdu may drop the link; when it returns false the PDU must go no further.
    if (m.type == net::ProxyMessageType::provisioningPdu || !countPdu()) return;
    if (m.type == net::ProxyMessageType::networkPdu) onNetworkPdu(m.data);
    if (m.type == net::ProxyMessageType::proxyConfiguration) onProxyConfiguration(m.data);
  });
}

// Wipes the same keys as reset, for a device that is destroyed while still a node.
SimulatedMeshDevice::~SimulatedMeshDevice() {
  if (deviceKey_) crypto::wipe(*deviceKey_);
  for (auto& [index, key] : appKeys) crypto::wipe(key);
}

// ---- advertisements ----

pble::Advertisement SimulatedMeshDevice::unprovisionedAdvertisement() const {
  pble::Advertisement ad;
  // The service data is the 16 UUID bytes followed by two zero bytes of OOB information, 18 bytes
  // in all.
  pble::Bytes data(uuid_.begin(), uuid_.end());
  data.push_back(0x00);
  data.push_back(0x00);
  ad.serviceData = {{kProvisioningService, data}};
  ad.serviceUuids = {kProvisioningService};
  return ad;
}

// Type byte 0x00 followed by the Network ID. Empty until the device has joined a network, since
// the ID is derived from the network key.
std::optional<pble::Advertisement> SimulatedMeshDevice::networkIdAdvertisement() const {
  if (!network_) return std::nullopt;
  pble::Advertisement ad;
  pble::Bytes data{0x00};
  data.insert(data.end(), network_->keys.networkId.begin(), network_->keys.networkId.end());
  ad.serviceData = {{kProxyService, data}};
  ad.serviceUuids = {kProxyService};
  return ad;
}

// Type byte 0x01, then the hash, then the random value it was computed with. The client needs that
// random to repeat the hash over the node's address, so both must come from the same call.
std::optional<pble::Advertisement> SimulatedMeshDevice::nodeIdentityAdvertisement(
    const std::array<std::uint8_t, 8>& random) const {
  if (!network_ || !address_) return std::nullopt;
  const auto hash = net::nodeIdentityHash(network_->keys, random, *address_);
  pble::Advertisement ad;
  pble::Bytes data{0x01};
  data.insert(data.end(), hash.begin(), hash.end());
  data.insert(data.end(), random.begin(), random.end());
  ad.serviceData = {{kProxyService, data}};
  ad.serviceUuids = {kProxyService};
  return ad;
}

// Reads the sequence numbers of received access segments from the log, optionally for one segment
// index. A segment sent twice shows up as two entries, which makes retransmissions visible; a
// segment discarded through dropSegment is included, because it is logged first.
std::vector<std::uint32_t> SimulatedMeshDevice::segmentSequences(std::optional<std::uint8_t> segO) const {
  std::vector<std::uint32_t> out;
  for (const auto& pdu : networkPdus) {
    const auto lower = net::decodeLowerTransport(pdu.header.ctl, pdu.transportPdu);
    const auto* segment = lower ? std::get_if<net::SegmentedAccess>(&*lower) : nullptr;
    if (segment && (!segO || segment->segO == *segO)) out.push_back(pdu.header.seq);
  }
  return out;
}

// Counts from the raw log, so Invites that were failed, stalled or met with a disconnect are
// included.
std::size_t SimulatedMeshDevice::invites() const {
  const auto isInvite = [](const dizodi::Bytes& p) {
    return !p.empty() && p[0] == static_cast<std::uint8_t>(prov::PduType::invite);
  };
  return static_cast<std::size_t>(std::count_if(provisioningPdus.begin(), provisioningPdus.end(), isInvite));
}

// A write carries three bytes less than the ATT MTU: 23 gives 20. An MTU of 3 or less gives 1,
// which also keeps the unsigned subtraction from wrapping.
void SimulatedMeshDevice::setMtu(std::size_t mtu) { peripheral_->maxWriteLength = mtu > 3 ? mtu - 3 : 1; }

// ---- the link ----

void SimulatedMeshDevice::enableOta() { peripheral_->addService(kOtaService, {kOtaCharacteristic}); }

// Makes the device a node without a provisioning exchange, ending any run in progress.
void SimulatedMeshDevice::joinNetwork(const prov::ProvisioningData& data, const crypto::Key& deviceKey) {
  provisionee_.reset();
  becomeNode(data, deviceKey);
}

void SimulatedMeshDevice::onWrite(const SimulatedPeripheral::Write& write) {
  // OTA writes are only recorded. The other two characteristics feed a reassembler, which calls
  // back once a whole message is there.
  if (write.characteristic == pble::normalizedUuid(kOtaCharacteristic)) otaWrites.push_back(write.value);
  if (write.characteristic == kProvisioningIn) provisioningIn_->receive(write.value);
  if (write.characteristic == kProxyIn) proxyIn_->receive(write.value);
}

// Counts a client PDU and says whether it may be handled. With disconnectAfterPdus at 3, the first
// two pass and the third drops the link unhandled. The knob clears itself, while the count runs on
// across connections, so a later setting is measured against the total.
bool SimulatedMeshDevice::countPdu() {
  ++pdusFromClient_;
  if (disconnectAfterPdus && pdusFromClient_ >= *disconnectAfterPdus) {
    disconnectAfterPdus.reset();
    dropLink();
    return false;
  }
  return true;
}

// Ends a provisioning run with the link, but keeps the node's network, address and keys, so a
// provisioned device can be reconnected to.
void SimulatedMeshDevice::dropLink() {
  peripheral_->disconnect();
  provisionee_.reset();
}

void SimulatedMeshDevice::onNotifyChange(const std::string& characteristic, bool enabled) {
  if (characteristic != kProxyOut || !enabled) return;
  // A new proxy client: its filter starts as an empty inclusion list.
  filterType_ = net::FilterType::inclusion;
  // With an empty inclusion list nothing passes, so the client hears no network PDU until its
  // address is listed.
  filter_.clear();
  if (disconnectAt == DisconnectPoint::onProxyConnect) return dropLink();
  if (!network_ || !beacon) return;
  const net::SecureBeacon content{network_->keyRefresh, network_->ivUpdate, network_->ivIndex};
  auto bytes = net::makeSecureBeacon(network_->keys, content);
  // Flips one bit in the authentication value at the end of the beacon, so its contents still read
  // normally but the check over them fails.
  if (forgedBeacon && !bytes.empty()) bytes.back() ^= 0x01;
  ++beaconsSent;
  sendToClient(net::ProxyMessageType::meshBeacon, bytes);
}

// Splits a message to the peripheral's current write length and notifies on the characteristic
// that belongs to its type. If it cannot be segmented, nothing is sent.
void SimulatedMeshDevice::sendToClient(net::ProxyMessageType type, const dizodi::Bytes& data) {
  const auto writes = net::segmentProxyMessage(net::ProxyMessage{type, data}, peripheral_->maxWriteLength);
  if (!writes) return;
  const char* characteristic = type == net::ProxyMessageType::provisioningPdu ? kProvisioningOut : kProxyOut;
  for (const auto& w : *writes) peripheral_->notify(characteristic, w);
}

// ---- the provisionee ----

void SimulatedMeshDevice::sendProvisioning(const dizodi::Bytes& pdu) {
  sendToClient(net::ProxyMessageType::provisioningPdu, pdu);
}

// The run goes first, so after a failure anything but a new Invite is answered with unexpectedPdu.
void SimulatedMeshDevice::failProvisioning(prov::FailureCode code) {
  provisionee_.reset();
  sendProvisioning(prov::encodeFailed(code));
}

// Order matters here: the PDU is logged, then ignored if the device is a node, then decoded, and
// only then do the failure, disconnect and stall knobs apply, in that order. A PDU caught by a
// knob never reaches the state machine.
void SimulatedMeshDevice::onProvisioning(const dizodi::Bytes& bytes) {
  provisioningPdus.push_back(bytes);
  if (address_) return;  // a node does not take part in provisioning
  const auto pdu = prov::decodePdu(bytes);
  if (!pdu) return failProvisioning(prov::FailureCode::invalidPdu);
  if (provisioningFailure && provisioningFailure->on == pdu->type) return failProvisioning(provisioningFailure->code);
  using P = prov::PduType;
  // Translates the PDU type into its disconnect point. Types without one give none, which the next
  // test excludes, so an unset disconnectAt does not match them.
  const DisconnectPoint point = pdu->type == P::invite         ? DisconnectPoint::onInvite
                                : pdu->type == P::start        ? DisconnectPoint::onStart
                                : pdu->type == P::publicKey    ? DisconnectPoint::onPublicKey
                                : pdu->type == P::confirmation ? DisconnectPoint::onConfirmation
                                : pdu->type == P::random       ? DisconnectPoint::onRandom
                                : pdu->type == P::data         ? DisconnectPoint::onData
                                                               : DisconnectPoint::none;
  if (point != DisconnectPoint::none && point == disconnectAt) return dropLink();
  // The stall is sticky: after the chosen PDU every later one is ignored too, until an Invite
  // re-evaluates the flag.
  if (pdu->type != P::invite && (stalled_ || (stallOn && *stallOn == pdu->type))) {
    stalled_ = true;
    return;
  }

  using S = Provisionee::State;
  if (pdu->type == P::invite) {
    // An Invite starts a new run at any time.
    stalled_ = stallOn == P::invite;
    if (stalled_) return;
    // Replacing the run destroys and wipes an older one, so its inputs and keys cannot leak into
    // this one.
    provisionee_ = std::make_unique<Provisionee>();
    auto& run = *provisionee_;
    // The first entries of the confirmation inputs. The Capabilities parameters follow once
    // encoded, taken from the very bytes that are sent.
    appendParameters(run.confirmationInputs, bytes);
    prov::Capabilities caps;
    caps.elements = static_cast<std::uint8_t>(composition_.elements.size());
    // Only bit 0, the FIPS P-256 algorithm, is offered, matching what the Start handler accepts.
    caps.algorithms = 0x0001;
    const auto answer = prov::encodeCapabilities(caps);
    appendParameters(run.confirmationInputs, answer);
    run.state = S::awaitStart;
    return sendProvisioning(answer);
  }
  if (!provisionee_) return failProvisioning(prov::FailureCode::unexpectedPdu);
  auto& run = *provisionee_;
  const auto& p = pdu->parameters;
  switch (pdu->type) {
    case P::start: {
      if (run.state != S::awaitStart) return failProvisioning(prov::FailureCode::unexpectedPdu);
      // FIPS P-256, no OOB public key, no OOB authentication.
      if (std::any_of(p.begin(), p.end(), [](std::uint8_t b) { return b != 0; })) {
        return failProvisioning(prov::FailureCode::invalidFormat);
      }
      appendParameters(run.confirmationInputs, bytes);
      run.state = S::awaitPublicKey;
      return;
    }
    case P::publicKey: {
      if (run.state != S::awaitPublicKey) return failProvisioning(prov::FailureCode::unexpectedPdu);
      crypto::PublicKey theirs{};
      std::copy(p.begin(), p.end(), theirs.begin());
      // Checked before the key is used: a point off the curve must not enter the key agreement.
      if (!crypto::isValidPublicKey(theirs)) return failProvisioning(prov::FailureCode::unexpectedError);
      run.keyPair = crypto::P256KeyPair::generate();
      crypto::PublicKey ours = run.keyPair->publicKey();
      // The altered key goes into the answer and the confirmation inputs only; the key agreement
      // below still uses the generated pair.
      if (reflectPublicKey) ours = theirs;
      // The key is valid on entry, so the loop flips at least once. An X has just two valid Y
      // values, and the first flip can at worst reach the other one, so the second pass ends it.
      if (invalidPublicKey) {
        // The same X with another Y: not a point of the curve.
        for (std::uint8_t flip = 1; crypto::isValidPublicKey(ours); ++flip) ours[63] ^= flip;
      }
      run.ecdh = run.keyPair->ecdh(theirs);
      if (!run.ecdh) return failProvisioning(prov::FailureCode::unexpectedError);
      appendParameters(run.confirmationInputs, bytes);
      // Uses the key as sent, altered or not, so the inputs match the bytes the client saw. The
      // key derivation must come after this, when the inputs are complete.
      run.confirmationInputs.insert(run.confirmationInputs.end(), ours.begin(), ours.end());
      prov::deriveConfirmationKey(run.keys, *run.ecdh, run.confirmationInputs);
      run.state = S::awaitConfirmation;
      return sendProvisioning(prov::encodePublicKey(ours));
    }
    case P::confirmation: {
      if (run.state != S::awaitConfirmation) return failProvisioning(prov::FailureCode::unexpectedPdu);
      std::copy(p.begin(), p.end(), run.confirmationProvisioner.begin());
      // Committed to by the Confirmation now and revealed only in the answer to the provisioner's
      // Random.
      run.randomDevice = randomBlock();
      run.confirmationDevice = prov::confirmationValue(run.keys, run.randomDevice, crypto::Block{});
      // A provisioner that reflects the device's own Confirmation is refused.
      if (run.confirmationProvisioner == run.confirmationDevice) {
        return failProvisioning(prov::FailureCode::confirmationFailed);
      }
      // A copy, so the knobs change what goes out and not the stored value. With both set, the
      // reflected Confirmation wins.
      crypto::Block sent = run.confirmationDevice;
      if (wrongConfirmation) sent[0] ^= 0x01;
      if (reflectConfirmation) sent = run.confirmationProvisioner;
      run.state = S::awaitRandom;
      return sendProvisioning(prov::encodeConfirmation(sent));
    }
    case P::random: {
      if (run.state != S::awaitRandom) return failProvisioning(prov::FailureCode::unexpectedPdu);
      crypto::Block randomProvisioner{};
      std::copy(p.begin(), p.end(), randomProvisioner.begin());
      // Recomputes the Confirmation from the revealed random. A mismatch means the provisioner did
      // not commit to this value, and the device ends the run without revealing its own random.
      if (prov::confirmationValue(run.keys, randomProvisioner, crypto::Block{}) != run.confirmationProvisioner) {
        return failProvisioning(prov::FailureCode::confirmationFailed);
      }
      // Session keys depend on the shared secret and both randoms, so this is the first point
      // where they can be derived.
      prov::deriveSessionKeys(run.keys, *run.ecdh, randomProvisioner, run.randomDevice);
      run.state = S::awaitData;
      return sendProvisioning(prov::encodeRandom(run.randomDevice));
    }
    case P::data: {
      if (run.state != S::awaitData) return failProvisioning(prov::FailureCode::unexpectedPdu);
      auto data = prov::openProvisioningData(run.keys, p);
      if (!data) return failProvisioning(prov::FailureCode::decryptionFailed);
      // Every element needs a unicast address. Two elements from 0x7FFE end at 0x7FFF and fit;
      // three would end at 0x8000 and are refused. The sum is wider than 16 bits, so it cannot
      // wrap back into range.
      const std::uint32_t last = std::uint32_t{data->unicastAddress} + composition_.elements.size() - 1;
      if (!net::isUnicast(data->unicastAddress) || last > 0x7FFF) {
        return failProvisioning(prov::FailureCode::invalidFormat);
      }
      // Copied out because the next line destroys the run that holds it; run must not be touched
      // after that.
      const crypto::Key deviceKey = run.keys.deviceKey;
      provisionee_.reset();
      becomeNode(*data, deviceKey);
      // Wiped only after becomeNode has derived the network keys and stored its own copy of the
      // data.
      crypto::wipe(data->netKey);
      return sendProvisioning(prov::encodeComplete());
    }
    default:
      // Types a device has no handler for, such as Capabilities or Complete, which it sends
      // itself.
      return failProvisioning(prov::FailureCode::unexpectedPdu);
  }
}

// Installs the network and a transport per element. Both the provisioning exchange and joinNetwork
// end here.
void SimulatedMeshDevice::becomeNode(const prov::ProvisioningData& data, const crypto::Key& deviceKey) {
  address_ = data.unicastAddress;
  deviceKey_ = deviceKey;
  // Kept for its network key index, which each AppKey Add must name.
  data_ = data;
  auto network = std::make_unique<Network>();
  network->keys = net::NetworkKeys::derive(data.netKey);
  network->ivIndex = data.ivIndex;
  // Bit 0 is key refresh and bit 1 IV update, so flags of 0x02 set only the latter.
  network->keyRefresh = (data.flags & 0x01) != 0;
  network->ivUpdate = (data.flags & 0x02) != 0;
  auto queue = platform::libraryQueue();
  for (std::size_t i = 0; i < composition_.elements.size(); ++i) {
    // Elements take consecutive addresses: three elements from 0x0005 get 0x0005, 0x0006 and
    // 0x0007.
    const auto element = static_cast<std::uint16_t>(data.unicastAddress + i);
    net::MeshTransport::Callbacks callbacks;
    // All transports draw from the one device counter, so no two of the node's PDUs share a
    // sequence number. The raw this holds because the device owns the network and its transports.
    callbacks.nextSequence = [this] { return nextSequence(); };
    callbacks.sendNetworkPdu = [this](const dizodi::Bytes& pdu) { sendNetworkPdu(pdu); };
    callbacks.accessReceived = [this, element](const net::AccessMessage& m) { onAccess(element, m); };
    auto transport = std::make_unique<net::MeshTransport>(queue, network->keys, element, net::TransportTiming{},
                                                          std::move(callbacks));
    transport->setIvIndex(network->ivIndex, network->ivUpdate);
    transport->setDefaultTtl(defaultTtl);
    network->transports.emplace(element, std::move(transport));
  }
  // Published last, when the transports are complete; an earlier network is destroyed here along
  // with its transports.
  network_ = std::move(network);
}

// Returns the device to the unprovisioned state. The transports are destroyed first, so this must
// not be called from one of their callbacks. The sequence counter and the logs are kept.
void SimulatedMeshDevice::reset() {
  network_.reset();
  address_.reset();
  if (deviceKey_) crypto::wipe(*deviceKey_);
  deviceKey_.reset();
  data_.reset();
  for (auto& [index, key] : appKeys) crypto::wipe(key);
  appKeys.clear();
  boundModels.clear();
  subscriptions.clear();
  filter_.clear();
  proxyConfigSeq_.clear();
}

// Hands out kMaxSequence as the last number, then returns empty for good rather than wrap, since
// receivers treat a repeated number as a replay.
std::optional<std::uint32_t> SimulatedMeshDevice::nextSequence() {
  if (seq_ > net::kMaxSequence) return std::nullopt;
  return seq_++;
}

// ---- the proxy server ----

bool SimulatedMeshDevice::passesFilter(std::uint16_t dst) const {
  // With 0x0001 listed, an inclusion filter passes only 0x0001 and an exclusion filter everything
  // else. An empty exclusion list passes every destination.
  const bool listed = filter_.contains(dst);
  return filterType_ == net::FilterType::inclusion ? listed : !listed;
}

// Decodes the PDU here for routing, logging and the knobs, then gives the transport the original
// bytes, which still need its own processing.
void SimulatedMeshDevice::onNetworkPdu(const dizodi::Bytes& bytes) {
  if (!network_ || !address_) return;
  auto pdu = net::decodeNetworkPdu(network_->keys, network_->ivIndex, bytes);
  if (!pdu) return;
  const auto& h = pdu->header;
  const std::uint16_t primary = *address_;
  // With primary address 0x0010 and two elements, 0x0010 and 0x0011 are local and 0x0012 is not.
  const bool toElement = h.dst >= primary && h.dst < primary + composition_.elements.size();
  if (net::isUnicast(h.dst) && !toElement) return;  // for another node: nothing to relay to here
  if (h.dst == 0) return;
  // The client's own address joins an inclusion list (and leaves an exclusion list).
  if (addClientAddress && net::isUnicast(h.src)) {
    if (filterType_ == net::FilterType::inclusion)
      filter_.insert(h.src);
    else
      filter_.erase(h.src);
  }
  // Logged before the drop below, so tests also see the segment that was discarded.
  networkPdus.push_back(ReceivedNetworkPdu{h, pdu->ivIndex, pdu->transportPdu});
  // Loses the first access segment with the chosen index, once per device. A repeat of it gets
  // through, which lets a test observe the client's retransmission.
  if (dropSegment && !segmentDropped_ && !h.ctl) {
    const auto lower = net::decodeLowerTransport(false, pdu->transportPdu);
    const auto* segment = lower ? std::get_if<net::SegmentedAccess>(&*lower) : nullptr;
    if (segment && segment->segO == *dropSegment) {
      segmentDropped_ = true;
      ++segmentsDropped;
      return;
    }
  }
  // A destination that is not an element address, such as a group, is handled by the primary
  // element's transport alone.
  auto& transport = *network_->transports.at(toElement ? h.dst : primary);
  // The client's address is known only from its PDUs, so the device key is registered for that
  // source before the transport has to open the message.
  if (net::isUnicast(h.src) && deviceKey_) transport.setDeviceKey(h.src, *deviceKey_);
  transport.receive(bytes);
}

// Outlet for the transports' PDUs. The node's own PDU is decoded again just to learn its
// destination for the proxy filter; what the filter stops is counted, not logged as sent.
void SimulatedMeshDevice::sendNetworkPdu(const dizodi::Bytes& pdu) {
  if (silent || !network_) return;
  const auto decoded = net::decodeNetworkPdu(network_->keys, network_->ivIndex, pdu);
  if (!decoded) return;
  if (!passesFilter(decoded->header.dst)) {
    ++filteredOut;
    return;
  }
  sentNetworkPdus.push_back(pdu);
  sendToClient(net::ProxyMessageType::networkPdu, pdu);
}

void SimulatedMeshDevice::onProxyConfiguration(const dizodi::Bytes& bytes) {
  if (!network_ || !address_) return;
  auto received = net::openProxyConfig(network_->keys, network_->ivIndex, bytes);
  if (!received) return;
  // Replayed: not newer than the last one from the same source.
  const auto last = proxyConfigSeq_.find(received->src);
  // After sequence number 7 from a source, 7 and 6 are ignored and 8 is accepted. Numbers are
  // tracked per source and forgotten on reset.
  if (last != proxyConfigSeq_.end() && received->seq <= last->second) return;
  proxyConfigSeq_[received->src] = received->seq;
  proxyConfiguration.push_back(*received);
  if (const auto* set = std::get_if<net::SetFilterType>(&received->message)) {
    // Setting the type also empties the list, even if the type stays the same.
    filterType_ = set->type;
    filter_.clear();
  } else if (const auto* add = std::get_if<net::AddAddresses>(&received->message)) {
    filter_.insert(add->addresses.begin(), add->addresses.end());
  } else if (const auto* remove = std::get_if<net::RemoveAddresses>(&received->message)) {
    for (auto a : remove->addresses) filter_.erase(a);
  } else {
    return;  // a Filter Status is not for a server
  }
  // A silent device still applies the filter change; it only withholds the status.
  if (silent) return;
  const auto seq = nextSequence();
  if (!seq) return;
  // Built after the change, so it reports the new type and size. The size is capped at 0xFFFF to
  // fit the 16-bit field.
  const net::FilterStatus status{filterType_,
                                 static_cast<std::uint16_t>(std::min<std::size_t>(filter_.size(), 0xFFFF))};
  const auto pdu = net::sealProxyConfig(network_->keys, network_->ivIndex, *seq, *address_, status);
  if (!pdu) return;
  filterStatusesSent.push_back(status);
  sendToClient(net::ProxyMessageType::proxyConfiguration, *pdu);
}

// ---- the access layer ----

void SimulatedMeshDevice::onAccess(std::uint16_t element, const net::AccessMessage& m) {
  // Called by an element's transport with a complete, decrypted message. It is logged before any
  // handling, so unanswered messages appear too.
  if (auto payload = net::accessPayload(m.opcode, m.parameters)) accessLog_.push_back(*payload);
  const mesh::AccessMessage message{m.opcode, m.parameters};
  // Holds for this call only and is read by reply. The knob clears itself at once, so a repeat of
  // the same message is answered.
  dropAnswer_ = dropFirstAnswerTo == m.opcode;
  if (dropAnswer_) dropFirstAnswerTo.reset();
  if (m.deviceKey) {
    // The configuration server lives in the primary element.
    if (address_ && element == *address_) answerConfiguration(element, m.src, message);
  } else if (m.appKeyIndex) {
    // Messages under an application key are answered from whichever element received them, with
    // the same key.
    answerVendor(element, m.src, message, *m.appKeyIndex);
  }
  // Cleared before the silence check, which comes after the handlers: with silentAfter at 2, the
  // second message still reaches its handler before the device goes silent.
  dropAnswer_ = false;
  // Silent from the next message on: no acknowledgement of its segments either.
  if (silentAfter && accessLog_.size() >= *silentAfter) silent = true;
}

// Empty means the element exists and carries the model. The address is checked first because it
// becomes the index: with primary 0x0010, address 0x0011 selects element 1.
std::optional<std::uint8_t> SimulatedMeshDevice::modelCheck(std::uint16_t elementAddress,
                                                            const mesh::ModelId& model) const {
  if (!address_ || elementAddress < *address_ || elementAddress >= *address_ + composition_.elements.size()) {
    return kInvalidAddress;
  }
  const auto& models = composition_.elements[elementAddress - *address_].models;
  if (std::find(models.begin(), models.end(), model) == models.end()) return kInvalidModel;
  return std::nullopt;
}

// Tries the known messages in turn and answers the first that decodes, without an application key
// index. Anything else gets no answer.
void SimulatedMeshDevice::answerConfiguration(std::uint16_t element, std::uint16_t from,
                                              const mesh::AccessMessage& message) {
  using namespace mesh;
  if (decodeCompositionDataGet(message)) {
    if (auto status = compositionDataStatus(composition_)) reply(element, from, *status, std::nullopt);
  } else if (message.opcode == kDefaultTtlGet && message.parameters.empty()) {
    reply(element, from, defaultTtlStatus(defaultTtl), std::nullopt);
  } else if (auto add = decodeAppKeyAdd(message)) {
    std::uint8_t status = kStatusSuccess;
    const auto known = appKeys.find(add->appKeyIndex);
    if (!data_ || add->netKeyIndex != data_->keyIndex) {
      status = kInvalidNetKeyIndex;
    } else if (known != appKeys.end() && known->second != add->key) {
      status = kKeyIndexAlreadyStored;
    } else {
      appKeys[add->appKeyIndex] = add->key;
      // Every element's transport needs the key, since each opens its own messages.
      for (auto& [address, transport] : network_->transports) transport->setAppKey(add->appKeyIndex, add->key);
    }
    crypto::wipe(add->key);
    // The override changes only the reported status; a key accepted above stays stored.
    reply(element, from, appKeyStatus(appKeyStatusOverride.value_or(status), add->netKeyIndex, add->appKeyIndex),
          std::nullopt);
  } else if (auto transmit = decodeNetworkTransmitSet(message)) {
    networkTransmit = transmit;
    reply(element, from, networkTransmitStatus(*transmit), std::nullopt);
  } else if (auto bind = decodeModelAppBind(message)) {
    auto status = modelCheck(bind->elementAddress, bind->model);
    if (!status && !appKeys.contains(bind->appKeyIndex)) status = kInvalidAppKeyIndex;
    // Replaces the checked result before the binding is recorded, so a success override records a
    // binding the checks refused, and an error override prevents a good one.
    if (modelAppStatusOverride) status = modelAppStatusOverride;
    if (status.value_or(kStatusSuccess) == kStatusSuccess) boundModels.push_back(*bind);
    reply(element, from,
          modelAppStatus(status.value_or(kStatusSuccess), bind->elementAddress, bind->appKeyIndex, bind->model),
          std::nullopt);
  } else if (auto sub = decodeModelSubscriptionAdd(message)) {
    auto status = modelCheck(sub->elementAddress, sub->model);
    if (!status && !isGroup(sub->address)) status = kInvalidAddress;
    if (!status) subscriptions.push_back(*sub);
    reply(element, from,
          modelSubscriptionStatus(status.value_or(kStatusSuccess), sub->elementAddress, sub->address, sub->model),
          std::nullopt);
  } else if (message.opcode == kNodeReset && message.parameters.empty()) {
    // Sent before the reset, because reply needs the network that reset destroys.
    reply(element, from, nodeResetStatus(), std::nullopt);
    wasReset = true;
    // Not inside the transport's own callback: it goes away with the network.
    platform::libraryQueue()->post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->reset();
    });
  }
}

// Answers vendor messages of the two known companies under the application key they came with.
void SimulatedMeshDevice::answerVendor(std::uint16_t element, std::uint16_t from, const mesh::AccessMessage& message,
                                       std::uint16_t appKeyIndex) {
  if (!message.isVendor()) return;
  const auto company = message.vendorCompany();
  if (company != mesh::kCompanyMaker && company != mesh::kCompanyLegacy) return;
  // The low six bits of the first of three opcode bytes: 0xE11102 gives 0x21. For 0xC01111 they
  // are zero, so that opcode is compared whole.
  const auto six = (message.opcode >> 16) & 0x3F;
  if (six == 0x20 || message.opcode == 0xC01111) {
    if (message.parameters.size() == 2) {
      const auto& p = message.parameters;
      // The byte order depends on the opcode: bytes 12 34 read as 0x1234 for 0xC01111 and as
      // 0x3412 otherwise. Parameters of another length leave the address unchanged but are still
      // answered.
      hubAddress = message.opcode == 0xC01111 ? static_cast<std::uint16_t>((p[0] << 8) | p[1])
                                              : static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    }
    if (answerHubAddress) reply(element, from, {message.opcode, {0x01}}, appKeyIndex);
  } else if (six == 0x21) {
    // Counted whatever the reply setting, so a test with no reply can still see the attempts.
    ++secureKeys;
    if (secureKeyReply == SecureKeyReply::accept) reply(element, from, {0xE11102, {0x00, 0x01}}, appKeyIndex);
    if (secureKeyReply == SecureKeyReply::reject) reply(element, from, {0xE11102, {0x00, 0x02}}, appKeyIndex);
  }
}

// Common exit for answers. Silence is tested first, so a silent device does not count a dropped
// answer.
void SimulatedMeshDevice::reply(std::uint16_t element, std::uint16_t to, const mesh::AccessMessage& message,
                                std::optional<std::uint16_t> appKeyIndex) {
  if (silent || !network_) return;
  if (dropAnswer_) {
    ++answersDropped;
    return;
  }
  auto payload = mesh::encodeAccessMessage(message);
  if (!payload) return;
  // The element must be one becomeNode created a transport for, as at() throws otherwise; callers
  // pass the address their transport was bound to.
  auto& transport = *network_->transports.at(element);
  // Applied again for each answer, because the TTL knob may have changed since the device joined.
  transport.setDefaultTtl(defaultTtl);
  net::MeshTransport::Outgoing out;
  out.dst = to;
  out.accessPayload = std::move(*payload);
  out.appKeyIndex = appKeyIndex;
  transport.send(out, nullptr);
}

}  // namespace dizodi::test
