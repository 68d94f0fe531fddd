#pragma once
// The mesh stack's network manager: one network (keys, provisioner, nodes),
// the transport of each network key over the connection it is handed, the IV
// index learnt from authenticated secure network beacons only, the proxy
// filter client, and the network's storage. Sends wait for a first beacon at
// most kBeaconWait, then fail.
//
// The configuration messages that a status answers are acknowledged: a copy
// goes again every acknowledgement-message interval (a copy still on its way,
// a segmented message the transport still delivers, is not doubled) until
// the node's status arrives; a message still unanswered at the
// acknowledgement-message time-out fails (failedToSendMessage, kNoAnswer),
// after it was reported sent. A message sent again to the same node for the
// same status takes the earlier one's place. A Node Reset is not: the node
// forgets the network as it answers.
//
// The stack's log lines carry opcodes, addresses, sequence numbers and
// lengths, never key material nor the parameters of a message.
//
// Library queue only.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dizodi/platform/mesh/mesh_stack.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/mesh/internal/net/acknowledged_requests.h"
#include "dizodi/mesh/internal/net/beacon.h"
#include "dizodi/mesh/internal/net/proxy_config.h"
#include "dizodi/mesh/internal/net/transport.h"
#include "dizodi/mesh/internal/stack/provisioning_manager.h"
#include "dizodi/mesh/internal/store/network_store.h"
#include "dizodi/mesh/internal/store/sequence_store.h"

namespace dizodi::mesh::stack {

inline constexpr const char* kNoNetwork = "No mesh network";
inline constexpr const char* kNoTransmitter = "No connection to the mesh network";
inline constexpr const char* kKeyIndexOutOfRange = "Key index out of range";
inline constexpr const char* kKeyIndexTaken = "Key index already in use";
inline constexpr const char* kAddressTaken = "Unicast address already in use";
inline constexpr const char* kAddressOutOfRange = "Unicast address outside the provisioner's range";
inline constexpr const char* kNoApplicationKey = "No such application key";
inline constexpr const char* kNoDeviceKey = "No device key for the destination";
inline constexpr const char* kInvalidDestination = "Invalid destination address";
inline constexpr const char* kInvalidFilter = "Invalid proxy filter message";
inline constexpr const char* kSequenceExhausted = "Mesh: sequence numbers exhausted";
inline constexpr const char* kNoStorage = "No storage for the mesh network";
inline constexpr const char* kNetworkChanged = "The mesh network changed";
inline constexpr const char* kNoAnswer = "No answer from the node";

class MeshNetworkManager : public pmesh::NetworkManager,
                           public ProvisioningNetwork,
                           public std::enable_shared_from_this<MeshNetworkManager> {
 public:
  static constexpr std::chrono::seconds kBeaconWait{10};

  // Without stores the network and its sequence numbers live in memory only
  // (and save() fails).
  static std::shared_ptr<MeshNetworkManager> make(std::shared_ptr<platform::Scheduler> queue,
                                                  std::shared_ptr<store::NetworkStore> networkStore = nullptr,
                                                  std::shared_ptr<store::SequenceStore> sequenceStore = nullptr);
  ~MeshNetworkManager() override;

  // ---- NetworkManager ----
  void setTiming(const pmesh::NetworkTiming& timing) override;
  void setDelegate(const std::shared_ptr<pmesh::NetworkDelegate>& delegate) override { delegate_ = delegate; }
  void setLogger(const std::shared_ptr<pmesh::StackLogger>& logger) override { logger_ = logger; }
  void setTransmitter(const std::shared_ptr<pmesh::Transmitter>& transmitter) override { transmitter_ = transmitter; }
  void createNetwork(const std::string& networkName, const std::string& provisionerName) override;
  bool hasNetwork() const override { return hasNetwork_; }
  dizodi::detail::Result<void> assignProvisionerAddress(pmesh::Address address) override;
  dizodi::detail::Result<void> assignOwnProvisionerAddress() override;
  bool localProvisionerHasConfigurationCapabilities() const override { return hasNetwork_; }
  void clearLocalElements() override {}
  void setLocalSequenceNumbers(std::uint32_t sequence) override;
  void removeAllNetworkKeys() override;
  dizodi::detail::Result<void> addNetworkKey(const pmesh::Key& key, std::uint16_t index,
                                             const std::string& name) override;
  dizodi::detail::Result<void> addApplicationKey(const pmesh::Key& key, std::uint16_t index,
                                                 const std::string& name) override;
  std::vector<pmesh::KeyRecord> applicationKeys() const override;
  dizodi::detail::Result<void> save() override;
  std::optional<pmesh::Node> node(const std::array<std::uint8_t, 16>& uuid) const override;
  std::optional<pmesh::Node> node(pmesh::Address unicastAddress) const override;
  void removeNode(pmesh::Address unicastAddress) override;
  std::shared_ptr<pmesh::ProvisioningManager> provisioningManager(
      const pmesh::UnprovisionedDevice& device, const std::shared_ptr<pmesh::GattBearer>& bearer) override;
  dizodi::detail::Result<pmesh::MessageHandle> send(const pmesh::OutgoingMessage& message) override;
  dizodi::detail::Result<void> setProxyFilterType(std::uint8_t filterType) override;
  dizodi::detail::Result<void> addProxyFilterAddresses(const std::vector<pmesh::Address>& addresses) override;
  bool matchesNetworkId(const pmesh::Bytes& networkId) const override;
  bool matchesNodeIdentity(const pmesh::Bytes& hash, const pmesh::Bytes& random) const override;

  // ---- BearerDataDelegate ----
  void bearerDidDeliver(pmesh::Bearer& bearer, const pmesh::Bytes& data, pmesh::PduType type) override;

  // ---- ProvisioningNetwork ----
  bool isUnicastRangeFree(pmesh::Address address, std::uint8_t elements) const override;
  std::optional<pmesh::Address> nextFreeUnicastAddress(std::uint8_t elements) const override;
  std::optional<prov::ProvisioningData> provisioningData(pmesh::Address address) const override;
  void addProvisionedNode(const std::array<std::uint8_t, 16>& uuid, pmesh::Address address, std::uint8_t elements,
                          const crypto::Key& deviceKey) override;
  void logLine(int level, const std::string& message) const override;

  pmesh::Address provisionerAddress() const { return provisionerAddress_; }
  std::optional<std::uint32_t> ivIndex() const { return ivIndex_.current(); }
  // Provisioning runs' key pairs and randoms (known-answer tests only).
  void setProvisioningSources(prov::ProvisioningInitiator::Sources sources) { sources_ = std::move(sources); }

 private:
  struct NetKey {
    pmesh::KeyRecord record;
    net::NetworkKeys keys;
  };
  struct Waiting {
    std::uint64_t id = 0;
    std::function<void()> run;
    std::function<void()> expire;
    platform::TimerHandle timer;
  };

  MeshNetworkManager(std::shared_ptr<platform::Scheduler> queue, std::shared_ptr<store::NetworkStore> networkStore,
                     std::shared_ptr<store::SequenceStore> sequenceStore);
  const NetKey* primaryKey() const;
  // The transport of a network key (the primary one when unset).
  net::MeshTransport* transport(std::optional<std::uint16_t> netKeyIndex = std::nullopt);
  // Drops the transports; messages they still carried fail.
  void dropTransports();
  void onBeacon(const pmesh::Bytes& data);
  void onNetworkPdu(const pmesh::Bytes& data);
  void onProxyConfiguration(const pmesh::Bytes& data);
  void onAccess(const net::AccessMessage& message);
  void updateNode(const net::AccessMessage& message);
  void transmit(const pmesh::OutgoingMessage& message, pmesh::MessageHandle handle);
  dizodi::detail::Result<void> sendProxyConfig(const std::string& what, net::ProxyConfigMessage message);
  // Runs `run` once the IV index is known (now, when it is); else `expire` after kBeaconWait.
  void whenIvIndexKnown(std::function<void()> run, std::function<void()> expire);
  std::optional<std::uint32_t> nextSequence();
  // The addresses of every element of the nodes known here and in the
  // network's file.
  std::set<pmesh::Address> knownNodeAddresses() const;
  // The line of the message being handed to a transport, once its first
  // sequence number is known.
  void logSending(std::uint32_t seq);
  void reportSent(pmesh::MessageHandle handle, const pmesh::OutgoingMessage& message, std::optional<std::string> error);
  // Sends `message` again until its status arrives, when it is acknowledged.
  void expectStatus(pmesh::MessageHandle handle, const pmesh::OutgoingMessage& message);
  // Another copy of an acknowledged message, unless one is still on its way.
  void resend(pmesh::MessageHandle handle, const pmesh::OutgoingMessage& message);

  std::shared_ptr<platform::Scheduler> queue_;
  std::shared_ptr<store::NetworkStore> networkStore_;
  std::shared_ptr<store::SequenceStore> sequenceStore_;
  std::uint32_t memorySequence_ = 0;  // without a sequence store
  net::TransportTiming timing_;
  std::weak_ptr<pmesh::NetworkDelegate> delegate_;
  std::weak_ptr<pmesh::StackLogger> logger_;
  std::weak_ptr<pmesh::Transmitter> transmitter_;
  prov::ProvisioningInitiator::Sources sources_;

  bool hasNetwork_ = false;
  std::string networkName_;
  std::string provisionerName_;
  pmesh::Address provisionerAddress_ = 0x0001;
  std::map<std::uint16_t, NetKey> netKeys_;
  std::map<std::uint16_t, pmesh::KeyRecord> appKeys_;
  std::vector<pmesh::Node> nodes_;
  net::IvIndexState ivIndex_;
  std::map<std::uint16_t, std::unique_ptr<net::MeshTransport>> transports_;
  struct Sending {
    std::uint32_t opcode = 0;
    pmesh::Address destination = 0;
    std::size_t length = 0;
  };
  std::optional<Sending> sending_;
  std::map<pmesh::MessageHandle, pmesh::OutgoingMessage> inFlight_;  // handed to a transport
  net::AcknowledgedRequests acknowledged_;
  struct Awaited {
    std::uint64_t request = 0;
    pmesh::Address destination = 0;
    std::uint32_t status = 0;
  };
  std::map<pmesh::MessageHandle, Awaited> awaited_;  // acknowledged messages waiting for their status
  std::set<pmesh::MessageHandle> resending_;         // copies handed to a transport
  std::deque<Waiting> waiting_;
  std::uint64_t nextWaitingId_ = 1;
  pmesh::MessageHandle nextHandle_ = 1;
};

}  // namespace dizodi::mesh::stack
