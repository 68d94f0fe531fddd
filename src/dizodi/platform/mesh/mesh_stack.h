#pragma once
// The Bluetooth Mesh seam: what the library uses of a mesh stack. A stack
// owns the mesh cryptography, the network and transport layers and the
// provisioning protocol; the library sees keys, nodes, bearers, PDUs it
// routes without reading them, and access messages (opcode and parameters,
// encoded by dizodi/mesh/access_messages.h) with their source and destination.
//
// Every callback (bearer, provisioning, network delegate, log) is delivered
// on the library queue, one at a time; an implementation posts there whatever
// its own threads produce. Operations may be called on the library queue only.
//
// Without a backend meshStack() is null and every mesh operation of the
// library answers the Bluetooth-unavailable error. The stack is reached only
// through the Bluetooth LE seam's peripherals (platform/ble), so a mesh stack
// needs a Bluetooth adapter as well.
//
// Key material (network keys, application keys, device keys) passes through
// this seam; neither side logs it. A stack that stores the network writes its
// file in the library's data folder, atomically, readable by the user only.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dizodi/core/result.h"
#include "dizodi/platform/ble/bluetooth_adapter.h"
#include "dizodi/platform/mesh/unprovisioned_device.h"

namespace dizodi::platform::mesh {

using Bytes = ble::Bytes;
using Address = std::uint16_t;
using Key = std::array<std::uint8_t, 16>;

// The error of a refusal: its text, with no code of its own (unknow).
inline KVXError stackError(std::string text) { return KVXError::custom(std::move(text), KVXErrorCode::unknow); }

// The proxy PDU types of a bearer.
enum class PduType : std::uint8_t {
  networkPdu = 0x00,
  meshBeacon = 0x01,
  proxyConfiguration = 0x02,
  provisioningPdu = 0x03,
};

// ---- bearers ----

class Bearer;

// What a bearer reports. Every method has an empty default.
class BearerDelegate {
 public:
  virtual ~BearerDelegate() = default;
  // GATT bearers: the peripheral connected, its services were discovered.
  virtual void bearerDidConnect(Bearer& /*bearer*/) {}
  virtual void bearerDidDiscoverServices(Bearer& /*bearer*/) {}
  virtual void bearerDidOpen(Bearer& /*bearer*/) {}
  // `error` names why, when the bearer did not close on request.
  virtual void bearerDidClose(Bearer& /*bearer*/, const std::optional<std::string>& /*error*/) {}
};

// Receives every PDU a bearer delivers.
class BearerDataDelegate {
 public:
  virtual ~BearerDataDelegate() = default;
  virtual void bearerDidDeliver(Bearer& bearer, const Bytes& data, PduType type) = 0;
};

// Something that carries PDUs to the network: a bearer, or a connection of
// several (the network manager's transmitter). Gives the error of a refused
// send.
class Transmitter {
 public:
  virtual ~Transmitter() = default;
  virtual dizodi::detail::Result<void> send(const Bytes& data, PduType type) = 0;
};

class Bearer : public Transmitter {
 public:
  // The delegates are held weakly.
  virtual void setDelegate(const std::shared_ptr<BearerDelegate>& delegate) = 0;
  virtual void setDataDelegate(const std::shared_ptr<BearerDataDelegate>& delegate) = 0;
  virtual void open() = 0;
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  virtual bool supports(PduType type) const = 0;
};

// A bearer over one peripheral's GATT service: PB-GATT (0x1827, provisioning
// PDUs only) or the Mesh Proxy Service (0x1828, every type but provisioning).
class GattBearer : public Bearer {
 public:
  virtual std::shared_ptr<ble::Peripheral> peripheral() const = 0;
  // The peripheral's identifier.
  virtual std::string identifier() const = 0;
};

// ---- provisioning ----

enum class ProvisioningState {
  ready,
  requestingCapabilities,
  capabilitiesReceived,
  provisioning,
  complete,
  failed,
};

// The device's Provisioning Capabilities.
struct ProvisioningCapabilities {
  std::uint8_t numberOfElements = 0;
  std::uint16_t algorithms = 0;
  std::uint8_t publicKeyType = 0;
  std::uint8_t staticOobType = 0;
  std::uint8_t outputOobSize = 0;
  std::uint16_t outputOobActions = 0;
  std::uint8_t inputOobSize = 0;
  std::uint16_t inputOobActions = 0;
};

class ProvisioningDelegate {
 public:
  virtual ~ProvisioningDelegate() = default;
  // `error` is set with `failed`.
  virtual void provisioningStateChanged(ProvisioningState state, const std::optional<std::string>& error) = 0;
};

// Provisions one device over one PB-GATT bearer.
class ProvisioningManager {
 public:
  virtual ~ProvisioningManager() = default;
  virtual void setDelegate(const std::shared_ptr<ProvisioningDelegate>& delegate) = 0;
  virtual ProvisioningState state() const = 0;
  virtual std::optional<ProvisioningCapabilities> capabilities() const = 0;
  // The verdicts, known once the capabilities arrived: whether the stack can
  // provision the device, and whether the unicast address (with the device's
  // element count) is free and valid in the network.
  virtual std::optional<bool> isDeviceSupported() const = 0;
  virtual std::optional<bool> isUnicastAddressValid() const = 0;
  // The address the device will get; unset: the stack picks one.
  virtual std::optional<Address> unicastAddress() const = 0;
  virtual void setUnicastAddress(std::optional<Address> address) = 0;
  // Provisioning Invite with the attention time; the error of a refusal.
  virtual dizodi::detail::Result<void> identify(std::uint8_t attentionSeconds) = 0;
  // Provisions with FIPS P-256, no OOB public key and no OOB authentication;
  // the error of a refusal.
  virtual dizodi::detail::Result<void> provisionWithoutOob() = 0;
};

// ---- the network ----

struct KeyRecord {
  std::uint16_t index = 0;
  std::string name;
  Key key{};
};

struct Model {
  std::uint16_t modelIdentifier = 0;
  std::optional<std::uint16_t> companyIdentifier;  // vendor models only
};

struct Element {
  Address unicastAddress = 0;
  std::uint16_t location = 0;
  std::vector<Model> models;
};

// A node of the network as the stack knows it.
struct Node {
  std::array<std::uint8_t, 16> uuid{};
  Address unicastAddress = 0;
  std::uint8_t elementCount = 0;
  bool compositionDataReceived = false;
  std::optional<std::uint8_t> defaultTtl;
  std::vector<Element> elements;                   // from the Composition Data, once received
  std::optional<std::uint16_t> versionIdentifier;  // the Composition Data's VID
  std::optional<Key> deviceKey;                    // secret: never logged
};

// One access message to send. Without `appKeyIndex` it is secured with the
// destination node's device key (configuration messages).
struct OutgoingMessage {
  Bytes accessPayload;  // opcode and parameters
  Address destination = 0;
  std::optional<std::uint16_t> appKeyIndex;
  std::optional<std::uint8_t> ttl;  // unset: the default TTL
  bool segmented = false;
  bool highSecurity = false;  // 64-bit TransMIC
};

using MessageHandle = std::uint64_t;

// What the network manager reports. Every method has an empty default.
class NetworkDelegate {
 public:
  virtual ~NetworkDelegate() = default;
  virtual void messageReceived(const Bytes& /*accessPayload*/, Address /*source*/, Address /*destination*/) {}
  virtual void didSendMessage(MessageHandle /*handle*/, const OutgoingMessage& /*message*/) {}
  virtual void failedToSendMessage(MessageHandle /*handle*/, const OutgoingMessage& /*message*/,
                                   const std::string& /*error*/) {}
};

// The stack's log: one line with a category and a level (0 and 1 debug,
// 2 info, 3 default, 4 error, other fault).
class StackLogger {
 public:
  virtual ~StackLogger() = default;
  virtual void log(std::string_view category, int level, std::string_view message) = 0;
};

struct NetworkTiming {
  double acknowledgmentTimerInterval = 0.15;
  double transmissionTimerInterval = 0.6;
  double incompleteMessageTimeout = 10.0;
  int retransmissionLimit = 2;
  double acknowledgmentMessageInterval = 4.2;
  double acknowledgmentMessageTimeout = 40.0;
};

// Owns one mesh network and its storage. It is the data delegate of the
// bearer or connection that carries its PDUs (setTransmitter's peer).
class NetworkManager : public BearerDataDelegate {
 public:
  virtual void setTiming(const NetworkTiming& timing) = 0;
  // Held weakly.
  virtual void setDelegate(const std::shared_ptr<NetworkDelegate>& delegate) = 0;
  virtual void setLogger(const std::shared_ptr<StackLogger>& logger) = 0;
  virtual void setTransmitter(const std::shared_ptr<Transmitter>& transmitter) = 0;

  // A new network (replacing any) owned by a new provisioner.
  virtual void createNetwork(const std::string& networkName, const std::string& provisionerName) = 0;
  virtual bool hasNetwork() const = 0;
  // The error of a refusal (taken, or outside the provisioner's range).
  virtual dizodi::detail::Result<void> assignProvisionerAddress(Address address) = 0;
  // Gives the provisioner the address this installation keeps for the
  // network of the first network key (added before): drawn at random once,
  // off the nodes the stack knows, and kept with the sequence numbers, so
  // that installations of one home never send from one address with one
  // sequence number. The error when none can be drawn or kept.
  virtual dizodi::detail::Result<void> assignOwnProvisionerAddress() = 0;
  virtual bool localProvisionerHasConfigurationCapabilities() const = 0;
  // Drops the local elements but the primary one.
  virtual void clearLocalElements() = 0;
  // Every local element's sequence number.
  virtual void setLocalSequenceNumbers(std::uint32_t sequence) = 0;

  virtual void removeAllNetworkKeys() = 0;
  // The error of a refused key (index taken or out of range).
  virtual dizodi::detail::Result<void> addNetworkKey(const Key& key, std::uint16_t index, const std::string& name) = 0;
  virtual dizodi::detail::Result<void> addApplicationKey(const Key& key, std::uint16_t index,
                                                         const std::string& name) = 0;
  virtual std::vector<KeyRecord> applicationKeys() const = 0;

  // Writes the network to its file; the error of a failure.
  virtual dizodi::detail::Result<void> save() = 0;

  virtual std::optional<Node> node(const std::array<std::uint8_t, 16>& uuid) const = 0;
  virtual std::optional<Node> node(Address unicastAddress) const = 0;
  virtual void removeNode(Address unicastAddress) = 0;

  // A provisioning manager for the device over the PB-GATT bearer; null when
  // there is no network.
  virtual std::shared_ptr<ProvisioningManager> provisioningManager(const UnprovisionedDevice& device,
                                                                   const std::shared_ptr<GattBearer>& bearer) = 0;

  // Sends from the primary local element; the handle, or the error of a
  // refusal (no network, no key, no transmitter...). A send that leaves may
  // still fail later (failedToSendMessage).
  virtual dizodi::detail::Result<MessageHandle> send(const OutgoingMessage& message) = 0;

  // The proxy filter of the connected proxy (Proxy Configuration messages).
  virtual dizodi::detail::Result<void> setProxyFilterType(std::uint8_t filterType) = 0;
  virtual dizodi::detail::Result<void> addProxyFilterAddresses(const std::vector<Address>& addresses) = 0;

  // Advertisement tests of the Mesh Proxy Service: a Network ID of one of
  // the network's keys; a Node Identity (hash, random) of one of its nodes.
  virtual bool matchesNetworkId(const Bytes& networkId) const = 0;
  virtual bool matchesNodeIdentity(const Bytes& hash, const Bytes& random) const = 0;
};

class MeshStack {
 public:
  virtual ~MeshStack() = default;
  // A network manager storing its network in `storageFile` (a file name in
  // the library's data folder).
  virtual std::shared_ptr<NetworkManager> makeNetworkManager(const std::string& storageFile) = 0;
  // Removes what `storageFile` holds of a network (its keys are the signed-in
  // user's); the reason when it could not. A stack that keeps nothing of its
  // own has nothing to remove.
  virtual dizodi::detail::Result<void, std::string> forgetNetwork(const std::string& storageFile) {
    (void)storageFile;
    return {};
  }
  virtual std::shared_ptr<GattBearer> makePbGattBearer(const std::shared_ptr<ble::Peripheral>& peripheral) = 0;
  virtual std::shared_ptr<GattBearer> makeProxyBearer(const std::shared_ptr<ble::Peripheral>& peripheral) = 0;
};

// The stack of the process. Unless one was installed, the first call while a
// Bluetooth adapter exists makes it with the backend: by default the
// library's own stack (makeLibraryMeshStack); without an adapter or a backend
// it is null.
std::shared_ptr<MeshStack> meshStack();
void setMeshStack(std::shared_ptr<MeshStack> stack);
// The stack made or installed so far, or null; never makes one, so it asks
// nothing of Bluetooth.
std::shared_ptr<MeshStack> madeMeshStack();

// Makes the process's stack; null means none.
using MeshStackBackend = std::function<std::shared_ptr<MeshStack>()>;
// Chooses the backend of the next meshStack() that finds none made (null: no
// backend); forgets a stack made by the backend before.
void setMeshStackBackend(MeshStackBackend backend);
// The library's own stack (defined with the stack's internals).
std::shared_ptr<MeshStack> makeLibraryMeshStack();

}  // namespace dizodi::platform::mesh
