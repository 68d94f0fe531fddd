#pragma once
// A simulated Bluetooth Mesh device for tests, on the simulated Bluetooth
// adapter, speaking the real bytes: PB-GATT (service 1827: Data In 2ADB
// written by the client, Data Out 2ADC notified) and the Mesh Proxy Service
// (1828: Data In 2ADD, Data Out 2ADE), both with Proxy SAR at the
// peripheral's write length. Behind them run the device's own state machines,
// built on the mesh stack's layers:
//
//   - the provisionee: Invite, Capabilities (one algorithm: FIPS P-256, no
//     OOB), Start, a fresh P-256 key, Confirmation and Random checked both
//     ways, Data decrypted, Complete; the device key derived as the
//     provisioner derives it;
//   - the proxy server: a secure network beacon when a client switches on
//     the proxy notifications, the proxy filter (Set Filter Type, Add and
//     Remove Addresses answered with Filter Status; a client's source address
//     joins an inclusion list, as the mesh profile says) and only messages
//     passing the filter forwarded to the client;
//   - the configuration server: Composition Data page 0, AppKey Add (key
//     indexes checked), Model App Bind, Model Subscription Add, Default TTL
//     Get, Network Transmit Set, Node Reset;
//   - the library's vendor messages: the hub address and the secure key
//     (answered 00 01, 00 02 or not at all);
//   - segmentation and reassembly with acknowledgements and replay
//     protection (the stack's transport layer, one per element).
//
//   SimulatedAdapter::Scoped bt;
//   auto device = SimulatedMeshDevice::make(*bt.get(), "node-1", uuid, composition);
//   bt->advertise(device->peripheral(), device->unprovisionedAdvertisement(), -50);
//   ... provision and configure ...
//   EXPECT_EQ(device->accessLog(), mesh_light::addLog());
//
// Every reaction runs on the library queue (the adapter posts each write), so
// a test pumps the queue; timers (Proxy SAR, segment acknowledgements) use the
// queue's clock. Keys never leave the device except through the accessors a
// test reads.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dizodi/mesh/access_messages.h"
#include "dizodi/mesh/internal/crypto/mesh_crypto.h"
#include "dizodi/mesh/internal/net/access.h"
#include "dizodi/mesh/internal/net/network_pdu.h"
#include "dizodi/mesh/internal/net/proxy_config.h"
#include "dizodi/mesh/internal/net/proxy_pdu.h"
#include "dizodi/mesh/internal/prov/prov_keys.h"
#include "dizodi/mesh/internal/prov/prov_pdu.h"

#include "support/simulated_bluetooth.h"

namespace dizodi::test {

class SimulatedMeshDevice : public std::enable_shared_from_this<SimulatedMeshDevice> {
 public:
  enum class SecureKeyReply { accept, reject, none };

  // Named points at which the device drops the link (instead of answering).
  enum class DisconnectPoint {
    none,
    onInvite,        // instead of the Capabilities
    onStart,         // after the Start, before the public keys
    onPublicKey,     // instead of its public key
    onConfirmation,  // instead of its Confirmation
    onRandom,        // instead of its Random
    onData,          // instead of Provisioning Complete
    onProxyConnect,  // when the proxy client switches on notifications
  };

  // The device's answer to a provisioning PDU of type `on`: Provisioning
  // Failed with `code` in place of its own answer.
  struct ProvisioningFailure {
    mesh::prov::PduType on = mesh::prov::PduType::start;
    mesh::prov::FailureCode code = mesh::prov::FailureCode::unexpectedError;
  };

  // A network PDU from the client that opened with the network key, as the
  // device saw it (before replay protection: a replayed one is listed too).
  struct ReceivedNetworkPdu {
    mesh::net::NetworkHeader header;  // its SEQ, SRC, DST, TTL, CTL
    std::uint32_t ivIndex = 0;
    dizodi::Bytes transportPdu;  // the lower transport PDU
  };

  static std::shared_ptr<SimulatedMeshDevice> make(SimulatedAdapter& adapter, std::string identifier,
                                                   std::array<std::uint8_t, 16> uuid,
                                                   mesh::CompositionData composition);
  ~SimulatedMeshDevice();
  SimulatedMeshDevice(const SimulatedMeshDevice&) = delete;
  SimulatedMeshDevice& operator=(const SimulatedMeshDevice&) = delete;

  const std::shared_ptr<SimulatedPeripheral>& peripheral() const { return peripheral_; }
  const std::array<std::uint8_t, 16>& uuid() const { return uuid_; }

  // The unprovisioned device beacon's service data (1827: UUID and OOB
  // information 00 00).
  pble::Advertisement unprovisionedAdvertisement() const;
  // Once provisioned: the proxy advertisement (1828) with the Network ID, or
  // with the Node Identity (hash and the given random); nothing before.
  std::optional<pble::Advertisement> networkIdAdvertisement() const;
  std::optional<pble::Advertisement> nodeIdentityAdvertisement(const std::array<std::uint8_t, 8>& random) const;

  // ---- knobs (set before the exchange they change) ----
  // The ATT MTU of the link: writes and notifications carry MTU - 3 bytes
  // (23 gives 20, 69 gives 66).
  void setMtu(std::size_t mtu);
  bool wrongConfirmation = false;    // its Confirmation does not match its Random
  bool reflectConfirmation = false;  // sends back the provisioner's Confirmation
  bool reflectPublicKey = false;     // sends back the provisioner's public key
  bool invalidPublicKey = false;     // sends a key that is not a point of the curve
  std::optional<ProvisioningFailure> provisioningFailure;
  // Takes this provisioning PDU and every later one of the run without
  // answering, so the provisioner waits out its limit.
  std::optional<mesh::prov::PduType> stallOn;
  // Drops the first copy of segment N of incoming segmented messages, once.
  std::optional<std::uint8_t> dropSegment;
  bool beacon = true;         // sends the secure network beacon to a new proxy client
  bool forgedBeacon = false;  // ... with an authentication value that does not match
  // A client's source address joins an inclusion filter (and leaves an
  // exclusion one), as the mesh profile says; false: only what it adds.
  bool addClientAddress = true;
  DisconnectPoint disconnectAt = DisconnectPoint::none;
  // Drops the link once, when this many whole proxy PDUs (of any type, on
  // either service) have arrived from the client, before handling the last
  // one; the knob then clears. (disconnectAt drops it every time.)
  std::optional<std::size_t> disconnectAfterPdus;
  // After provisioning: answers nothing over the proxy (no access messages,
  // no acknowledgements, no filter status); the beacon still goes out.
  bool silent = false;
  // Answers this many access messages after provisioning, then falls silent.
  std::optional<std::size_t> silentAfter;
  // Handles the first access message with this opcode but its answer is
  // lost (counted in answersDropped); the knob then clears.
  std::optional<std::uint32_t> dropFirstAnswerTo;
  SecureKeyReply secureKeyReply = SecureKeyReply::accept;
  bool answerHubAddress = true;
  std::uint8_t defaultTtl = 5;
  // Every AppKey Status carries this status code instead of the real one.
  std::optional<std::uint8_t> appKeyStatusOverride;
  // Every Model App Status carries this status code instead of the real one;
  // a bind answered with a refusal is not kept.
  std::optional<std::uint8_t> modelAppStatusOverride;

  // Puts the device on a network as if it had been provisioned with `data`
  // and `deviceKey` (for tests that start with a node).
  void joinNetwork(const mesh::prov::ProvisioningData& data, const mesh::crypto::Key& deviceKey);
  // Adds the firmware-update service; its writes are kept in otaWrites.
  void enableOta();
  std::vector<dizodi::Bytes> otaWrites;

  // ---- what it saw ----
  // Every whole provisioning PDU from the client, in order.
  std::vector<dizodi::Bytes> provisioningPdus;
  // Every network PDU from the client addressed to one of its elements (or
  // to a group), in order.
  std::vector<ReceivedNetworkPdu> networkPdus;
  // The SEQ of every access segment among them, or of segment `segO` only.
  std::vector<std::uint32_t> segmentSequences(std::optional<std::uint8_t> segO = std::nullopt) const;
  // How many Provisioning Invites arrived (one per provisioning run begun).
  std::size_t invites() const;
  // The access payloads (opcode and parameters) delivered to the device, in
  // order, after reassembly, decryption and replay protection.
  std::vector<dizodi::Bytes> accessLog() const { return accessLog_; }
  // Every proxy configuration message from the client, in order.
  std::vector<mesh::net::ReceivedProxyConfig> proxyConfiguration;
  mesh::net::FilterType filterType() const { return filterType_; }
  const std::set<std::uint16_t>& filter() const { return filter_; }
  // Every Filter Status it sent, in order.
  std::vector<mesh::net::FilterStatus> filterStatusesSent;
  // Messages it did not forward because of the filter.
  std::size_t filteredOut = 0;
  std::size_t beaconsSent = 0;
  std::size_t segmentsDropped = 0;
  std::size_t answersDropped = 0;
  // Its own network PDUs sent to the client, in order (SEQ strictly rising).
  std::vector<dizodi::Bytes> sentNetworkPdus;

  // ---- its state ----
  bool provisioned() const { return address_.has_value(); }
  std::optional<std::uint16_t> address() const { return address_; }
  std::optional<mesh::crypto::Key> deviceKey() const { return deviceKey_; }
  std::optional<mesh::prov::ProvisioningData> provisioningData() const { return data_; }
  std::uint32_t sequence() const { return seq_; }
  std::map<std::uint16_t, mesh::crypto::Key> appKeys;
  std::vector<mesh::ModelAppBind> boundModels;
  std::vector<mesh::ModelSubscriptionAdd> subscriptions;
  std::optional<mesh::NetworkTransmit> networkTransmit;
  std::optional<std::uint16_t> hubAddress;
  int secureKeys = 0;
  bool wasReset = false;

 private:
  struct Provisionee;
  struct Network;

  SimulatedMeshDevice(std::shared_ptr<SimulatedPeripheral> peripheral, std::array<std::uint8_t, 16> uuid,
                      mesh::CompositionData composition);
  void onWrite(const SimulatedPeripheral::Write& write);
  void onNotifyChange(const std::string& characteristic, bool enabled);
  bool countPdu();
  void onProvisioning(const dizodi::Bytes& pdu);
  void onNetworkPdu(const dizodi::Bytes& pdu);
  void onProxyConfiguration(const dizodi::Bytes& pdu);
  void onAccess(std::uint16_t element, const mesh::net::AccessMessage& message);
  void answerConfiguration(std::uint16_t element, std::uint16_t from, const mesh::AccessMessage& message);
  void answerVendor(std::uint16_t element, std::uint16_t from, const mesh::AccessMessage& message,
                    std::uint16_t appKeyIndex);
  void reply(std::uint16_t element, std::uint16_t to, const mesh::AccessMessage& message,
             std::optional<std::uint16_t> appKeyIndex);
  void sendProvisioning(const dizodi::Bytes& pdu);
  void failProvisioning(mesh::prov::FailureCode code);
  void dropLink();
  void sendToClient(mesh::net::ProxyMessageType type, const dizodi::Bytes& data);
  void sendNetworkPdu(const dizodi::Bytes& pdu);
  void becomeNode(const mesh::prov::ProvisioningData& data, const mesh::crypto::Key& deviceKey);
  void reset();
  bool passesFilter(std::uint16_t dst) const;
  std::optional<std::uint8_t> modelCheck(std::uint16_t elementAddress, const mesh::ModelId& model) const;
  std::optional<std::uint32_t> nextSequence();

  std::shared_ptr<SimulatedPeripheral> peripheral_;
  std::array<std::uint8_t, 16> uuid_;
  mesh::CompositionData composition_;
  std::unique_ptr<mesh::net::ProxyReassembler> provisioningIn_;
  std::unique_ptr<mesh::net::ProxyReassembler> proxyIn_;
  std::unique_ptr<Provisionee> provisionee_;
  std::unique_ptr<Network> network_;
  std::optional<std::uint16_t> address_;
  std::optional<mesh::crypto::Key> deviceKey_;
  std::optional<mesh::prov::ProvisioningData> data_;
  std::uint32_t seq_ = 0;
  std::size_t pdusFromClient_ = 0;
  bool segmentDropped_ = false;
  bool stalled_ = false;
  bool dropAnswer_ = false;  // the message being handled has its answer lost
  mesh::net::FilterType filterType_ = mesh::net::FilterType::inclusion;
  std::set<std::uint16_t> filter_;
  std::map<std::uint16_t, std::uint32_t> proxyConfigSeq_;  // last SEQ by source
  std::vector<dizodi::Bytes> accessLog_;
};

}  // namespace dizodi::test
