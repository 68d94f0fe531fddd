#pragma once
// A simulated Bluetooth Mesh stack and simulated mesh nodes for tests, on the
// simulated Bluetooth adapter. There is no mesh cryptography: the stack and
// the nodes speak a plain network PDU of their own,
//
//   TTL(1) SEQ(3) SRC(2) DST(2) KEY(2: 0xFFFF device key, else app key index)
//   FLAGS(1: bit 0 segmented, bit 1 high security) access payload
//
// (multi-byte fields big-endian), and a plain provisioning exchange (Invite,
// Capabilities, Start, Data with the unicast address, Complete or Failed).
// Both travel as proxy PDUs (SAR and type in the first byte) in GATT writes
// and notifications of at most the peripheral's write length, so the bearers
// and connections above run on the real Bluetooth LE seam.
//
//   SimulatedAdapter::Scoped bt;
//   SimulatedMeshStack::Scoped mesh;
//   auto node = SimulatedMeshNode::make(*bt.get(), "node-1", uuid, lightComposition());
//   ... provision and configure through the library ...
//   EXPECT_EQ(node->accessLog()[0], (Bytes{0x80, 0x08, 0x00}));
//
// Every callback goes through the library queue.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dizodi/platform/mesh/mesh_stack.h"
#include "dizodi/mesh/access_messages.h"

#include "support/simulated_bluetooth.h"

namespace dizodi::test {

namespace pmesh = platform::mesh;

// The simulation's network PDU.
struct SimulatedNetworkPdu {
  std::uint8_t ttl = 0;
  std::uint32_t seq = 0;
  std::uint16_t src = 0;
  std::uint16_t dst = 0;
  std::optional<std::uint16_t> appKeyIndex;  // none: device key
  bool segmented = false;
  bool highSecurity = false;
  pble::Bytes access;

  pble::Bytes encode() const;
  static std::optional<SimulatedNetworkPdu> decode(const pble::Bytes& bytes);
};

// Splits a proxy PDU into writes of at most `mtu` bytes, and joins them back.
std::vector<pble::Bytes> proxySegments(const pble::Bytes& pdu, pmesh::PduType type, std::size_t mtu);
class ProxyReassembler {
 public:
  // The whole PDU and its type once the last segment arrived.
  std::optional<std::pair<pble::Bytes, pmesh::PduType>> add(const pble::Bytes& segment);

 private:
  pble::Bytes buffer_;
  bool inProgress_ = false;
};

inline constexpr const char* kPbGattIn = "2ADB";
inline constexpr const char* kPbGattOut = "2ADC";
inline constexpr const char* kProxyIn = "2ADD";
inline constexpr const char* kProxyOut = "2ADE";

// One mesh node on a simulated peripheral with both the provisioning and the
// proxy service. It answers the configuration messages (checking key indexes,
// elements and models), keeps its bindings and subscriptions, answers the
// library's vendor messages and logs every network PDU it receives.
class SimulatedMeshNode : public std::enable_shared_from_this<SimulatedMeshNode> {
 public:
  enum class SecureKeyReply { accept, reject, none };

  static std::shared_ptr<SimulatedMeshNode> make(SimulatedAdapter& adapter, std::string identifier,
                                                 std::array<std::uint8_t, 16> uuid, mesh::CompositionData composition);

  const std::shared_ptr<SimulatedPeripheral>& peripheral() const { return peripheral_; }
  // The advertisement of an unprovisioned device (service data of 0x1827).
  pble::Advertisement unprovisionedAdvertisement() const;

  // ---- knobs ----
  bool supported = true;                             // false: no algorithm in the capabilities
  bool failProvisioning = false;                     // answers Provisioning Failed (unexpected PDU)
  std::optional<std::uint8_t> appKeyStatusOverride;  // every AppKey Status carries it
  SecureKeyReply secureKeyReply = SecureKeyReply::accept;
  bool answerHubAddress = true;
  std::uint8_t defaultTtl = 5;
  int dropProvisioningLinks = 0;  // this many invitations are answered by dropping the link

  // ---- the firmware-update service (after enableOta) ----
  // The node checks every write of its OTA characteristic: the start message
  // 01 FF first, then 20-byte packets (index, 16 bytes, CRC-16/MODBUS, all
  // little-endian) numbered from 0, then the end message 02 FF with the last
  // index and its complement. What does not fit is listed in `faults`.
  struct OtaRun {
    bool started = false;
    bool ended = false;
    std::uint16_t packets = 0;
    pble::Bytes image;  // the packets' data, the last one padded with FF
    std::vector<std::string> faults;
  };
  void enableOta();
  OtaRun ota;
  std::optional<std::uint16_t> disconnectAfterPackets;  // drops the link after this many packets
  // Refuses writes without response from now on.
  void refuseWrites() { peripheral_->writeWithoutResponseBudget = 0; }

  // ---- what it saw ----
  std::vector<SimulatedNetworkPdu> pdus;        // network PDUs addressed to the node, in order
  std::vector<pble::Bytes> proxyConfiguration;  // proxy configuration PDUs
  // The access payloads of `pdus`.
  std::vector<pble::Bytes> accessLog() const;

  std::optional<std::uint16_t> address;  // once provisioned
  std::set<std::uint16_t> appKeys;
  std::vector<mesh::ModelAppBind> boundModels;
  std::vector<mesh::ModelSubscriptionAdd> subscriptions;
  std::optional<mesh::NetworkTransmit> networkTransmit;
  std::optional<std::uint16_t> hubAddress;
  int secureKeys = 0;
  bool wasReset = false;

 private:
  SimulatedMeshNode(std::shared_ptr<SimulatedPeripheral> peripheral, std::array<std::uint8_t, 16> uuid,
                    mesh::CompositionData composition);
  void onWrite(const SimulatedPeripheral::Write& write);
  void onOta(const pble::Bytes& value);
  void onProvisioning(const pble::Bytes& pdu);
  void onNetwork(const pble::Bytes& pdu);
  void answer(std::uint16_t to, const mesh::AccessMessage& message, std::optional<std::uint16_t> appKeyIndex);
  void send(const std::string& characteristic, const pble::Bytes& pdu, pmesh::PduType type);
  std::optional<std::uint8_t> modelCheck(std::uint16_t elementAddress, const mesh::ModelId& model) const;

  std::shared_ptr<SimulatedPeripheral> peripheral_;
  std::array<std::uint8_t, 16> uuid_;
  mesh::CompositionData composition_;
  std::map<std::string, ProxyReassembler> reassembly_;
  std::uint32_t seq_ = 0;
};

class SimulatedNetworkManager;

// The stack: network managers and GATT bearers. Knobs apply to every manager.
class SimulatedMeshStack : public pmesh::MeshStack, public std::enable_shared_from_this<SimulatedMeshStack> {
 public:
  // Installs a fresh stack as the process's for its lifetime.
  class Scoped {
   public:
    Scoped();
    ~Scoped();
    SimulatedMeshStack* operator->() const { return stack_.get(); }
    const std::shared_ptr<SimulatedMeshStack>& get() const { return stack_; }

   private:
    std::shared_ptr<SimulatedMeshStack> stack_;
  };

  // ---- knobs ----
  std::set<std::uint16_t> invalidAddresses;      // the address verdict is false for these
  std::optional<std::string> refuseSends;        // send() refuses with this text
  std::optional<std::string> failSends;          // sends leave, then fail with this text
  std::optional<std::string> failSave;           // save() fails with this text
  std::set<std::uint16_t> refusedAppKeyIndexes;  // addApplicationKey refuses these
  bool refuseProvisionerAddress = false;
  std::uint16_t ownProvisionerAddress = 0x2710;  // what assignOwnProvisionerAddress gives

  // ---- what it saw ----
  std::vector<std::string> savedFiles;  // storage file of every successful save
  std::vector<std::shared_ptr<SimulatedNetworkManager>> managers() const;

  // ---- MeshStack ----
  std::shared_ptr<pmesh::NetworkManager> makeNetworkManager(const std::string& storageFile) override;
  std::shared_ptr<pmesh::GattBearer> makePbGattBearer(const std::shared_ptr<pble::Peripheral>& peripheral) override;
  std::shared_ptr<pmesh::GattBearer> makeProxyBearer(const std::shared_ptr<pble::Peripheral>& peripheral) override;

 private:
  std::vector<std::weak_ptr<SimulatedNetworkManager>> managers_;
};

class SimulatedNetworkManager : public pmesh::NetworkManager,
                                public std::enable_shared_from_this<SimulatedNetworkManager> {
 public:
  SimulatedNetworkManager(std::weak_ptr<SimulatedMeshStack> stack, std::string storageFile);

  // ---- what it holds (read by tests) ----
  std::string storageFile;
  std::optional<pmesh::NetworkTiming> timing;
  std::string networkName;
  std::string provisionerName;
  std::optional<std::uint16_t> provisionerAddress;
  std::vector<pmesh::KeyRecord> networkKeys;
  std::vector<pmesh::KeyRecord> appKeys;
  std::map<std::uint16_t, pmesh::Node> nodes;  // by unicast address
  std::optional<std::uint32_t> localSequence;
  std::vector<pmesh::OutgoingMessage> sent;  // every message that left
  bool localElementsCleared = false;

  // ---- NetworkManager ----
  void setTiming(const pmesh::NetworkTiming& t) override { timing = t; }
  void setDelegate(const std::shared_ptr<pmesh::NetworkDelegate>& delegate) override { delegate_ = delegate; }
  void setLogger(const std::shared_ptr<pmesh::StackLogger>& logger) override { logger_ = logger; }
  void setTransmitter(const std::shared_ptr<pmesh::Transmitter>& transmitter) override { transmitter_ = transmitter; }
  void createNetwork(const std::string& networkName, const std::string& provisionerName) override;
  bool hasNetwork() const override { return hasNetwork_; }
  dizodi::detail::Result<void> assignProvisionerAddress(pmesh::Address address) override;
  dizodi::detail::Result<void> assignOwnProvisionerAddress() override;
  bool localProvisionerHasConfigurationCapabilities() const override { return hasNetwork_ && provisionerAddress; }
  void clearLocalElements() override { localElementsCleared = true; }
  void setLocalSequenceNumbers(std::uint32_t sequence) override { localSequence = sequence; }
  void removeAllNetworkKeys() override { networkKeys.clear(); }
  dizodi::detail::Result<void> addNetworkKey(const pmesh::Key& key, std::uint16_t index,
                                             const std::string& name) override;
  dizodi::detail::Result<void> addApplicationKey(const pmesh::Key& key, std::uint16_t index,
                                                 const std::string& name) override;
  std::vector<pmesh::KeyRecord> applicationKeys() const override { return appKeys; }
  dizodi::detail::Result<void> save() override;
  std::optional<pmesh::Node> node(const std::array<std::uint8_t, 16>& uuid) const override;
  std::optional<pmesh::Node> node(pmesh::Address unicastAddress) const override;
  void removeNode(pmesh::Address unicastAddress) override { nodes.erase(unicastAddress); }
  std::shared_ptr<pmesh::ProvisioningManager> provisioningManager(
      const pmesh::UnprovisionedDevice& device, const std::shared_ptr<pmesh::GattBearer>& bearer) override;
  dizodi::detail::Result<pmesh::MessageHandle> send(const pmesh::OutgoingMessage& message) override;
  dizodi::detail::Result<void> setProxyFilterType(std::uint8_t filterType) override;
  dizodi::detail::Result<void> addProxyFilterAddresses(const std::vector<pmesh::Address>& addresses) override;
  bool matchesNetworkId(const pble::Bytes& networkId) const override;
  bool matchesNodeIdentity(const pble::Bytes& hash, const pble::Bytes& random) const override;
  void bearerDidDeliver(pmesh::Bearer& bearer, const pble::Bytes& data, pmesh::PduType type) override;

  // The simulation's Network ID of the network (the first key's first 8
  // bytes, reversed) and a node's identity hash (its address, repeated).
  pble::Bytes networkId() const;
  static pble::Bytes nodeIdentityHash(std::uint16_t address);

  // Used by the provisioning manager.
  bool addressFree(std::uint16_t address, std::uint8_t elements) const;
  std::uint16_t nextFreeAddress(std::uint8_t elements) const;

 private:
  std::weak_ptr<SimulatedMeshStack> stack_;
  std::weak_ptr<pmesh::NetworkDelegate> delegate_;
  std::weak_ptr<pmesh::StackLogger> logger_;
  std::weak_ptr<pmesh::Transmitter> transmitter_;
  bool hasNetwork_ = false;
  pmesh::MessageHandle nextHandle_ = 1;
  std::uint32_t seq_ = 0;
};

}  // namespace dizodi::test
