#pragma once
// The access messages the library exchanges with mesh nodes, as bytes: the
// foundation configuration messages it sends and the statuses it reads, the
// Composition Data page 0, the proxy filter messages and the library's own
// vendor messages. Multi-byte fields are little-endian as in the mesh access
// layer, except the proxy filter addresses (big-endian) and the vendor
// payloads given below.
//
// Every decoder reads only inside its input and gives nothing for a short,
// long or foreign message.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dizodi::mesh {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// ---- opcodes ----
inline constexpr std::uint32_t kAppKeyAdd = 0x00;
inline constexpr std::uint32_t kCompositionDataStatus = 0x02;
inline constexpr std::uint32_t kAppKeyStatus = 0x8003;
inline constexpr std::uint32_t kCompositionDataGet = 0x8008;
inline constexpr std::uint32_t kDefaultTtlGet = 0x800C;
inline constexpr std::uint32_t kDefaultTtlStatus = 0x800E;
inline constexpr std::uint32_t kModelSubscriptionAdd = 0x801B;
inline constexpr std::uint32_t kModelSubscriptionStatus = 0x801F;
inline constexpr std::uint32_t kModelSubscriptionVirtualAddressAdd = 0x8020;
inline constexpr std::uint32_t kNetworkTransmitSet = 0x8024;
inline constexpr std::uint32_t kNetworkTransmitStatus = 0x8025;
inline constexpr std::uint32_t kModelAppBind = 0x803D;
inline constexpr std::uint32_t kModelAppStatus = 0x803E;
inline constexpr std::uint32_t kNodeReset = 0x8049;
inline constexpr std::uint32_t kNodeResetStatus = 0x804A;

// The status code of a configuration status message that reports success.
inline constexpr std::uint8_t kStatusSuccess = 0x00;

// ---- the access layer ----

// An opcode and its parameters. Opcodes of one byte are 0x00-0x7E (0x7F is
// reserved), of two bytes 0x8000-0xBFFF, of three bytes 0xC00000-0xFFFFFF (the
// six-bit opcode with its two upper bits set, then the company identifier,
// low byte first).
struct AccessMessage {
  std::uint32_t opcode = 0;
  Bytes parameters;

  bool isVendor() const { return opcode >= 0xC00000; }
  // The company of a vendor opcode (its two last bytes, low byte first).
  std::uint16_t vendorCompany() const {
    return static_cast<std::uint16_t>(((opcode & 0xFF) << 8) | ((opcode >> 8) & 0xFF));
  }

  friend bool operator==(const AccessMessage&, const AccessMessage&) = default;
};

// Nothing for an opcode that has no encoding (0x7F, 0x7F..0x7FFF, 0xC000..0xBFFFFF...).
std::optional<Bytes> encodeAccessMessage(const AccessMessage& message);
std::optional<AccessMessage> decodeAccessMessage(ByteView bytes);

// ---- models ----

// A model of an element: a SIG model (16-bit id) or a vendor model (company
// and model id).
struct ModelId {
  std::uint16_t modelIdentifier = 0;
  std::optional<std::uint16_t> companyIdentifier;

  friend bool operator==(const ModelId&, const ModelId&) = default;
};

// ---- configuration messages (client side: what the library sends) ----

AccessMessage compositionDataGet(std::uint8_t page);
AccessMessage defaultTtlGet();
// A key index is 12 bits; nothing when either does not fit.
std::optional<AccessMessage> appKeyAdd(std::uint16_t netKeyIndex, std::uint16_t appKeyIndex,
                                       const std::array<std::uint8_t, 16>& key);
// count 0-7 (transmissions - 1), intervalSteps 0-31 (10 ms units - 1);
// nothing when either does not fit.
std::optional<AccessMessage> networkTransmitSet(std::uint8_t count, std::uint8_t intervalSteps);
std::optional<AccessMessage> modelAppBind(std::uint16_t elementAddress, std::uint16_t appKeyIndex,
                                          const ModelId& model);
AccessMessage modelSubscriptionAdd(std::uint16_t elementAddress, std::uint16_t address, const ModelId& model);
AccessMessage modelSubscriptionVirtualAddressAdd(std::uint16_t elementAddress,
                                                 const std::array<std::uint8_t, 16>& label, const ModelId& model);
AccessMessage nodeReset();

// ---- the statuses the library reads ----

struct AppKeyStatus {
  std::uint8_t status = 0;
  std::uint16_t netKeyIndex = 0;
  std::uint16_t appKeyIndex = 0;
};
struct ModelStatus {  // Model App Status and Model Subscription Status
  std::uint8_t status = 0;
  std::uint16_t elementAddress = 0;
  std::uint16_t value = 0;  // the application key index, or the subscribed address
  ModelId model;
};
struct NetworkTransmit {
  std::uint8_t count = 0;
  std::uint8_t intervalSteps = 0;
};

std::optional<AppKeyStatus> decodeAppKeyStatus(const AccessMessage& message);
std::optional<ModelStatus> decodeModelAppStatus(const AccessMessage& message);
std::optional<ModelStatus> decodeModelSubscriptionStatus(const AccessMessage& message);
std::optional<NetworkTransmit> decodeNetworkTransmitStatus(const AccessMessage& message);
std::optional<std::uint8_t> decodeDefaultTtlStatus(const AccessMessage& message);

// ---- the node's side (what a node answers; used by simulators and tests) ----

AccessMessage appKeyStatus(std::uint8_t status, std::uint16_t netKeyIndex, std::uint16_t appKeyIndex);
AccessMessage modelAppStatus(std::uint8_t status, std::uint16_t elementAddress, std::uint16_t appKeyIndex,
                             const ModelId& model);
AccessMessage modelSubscriptionStatus(std::uint8_t status, std::uint16_t elementAddress, std::uint16_t address,
                                      const ModelId& model);
AccessMessage networkTransmitStatus(NetworkTransmit transmit);
AccessMessage defaultTtlStatus(std::uint8_t ttl);
AccessMessage nodeResetStatus();

struct AppKeyAdd {
  std::uint16_t netKeyIndex = 0;
  std::uint16_t appKeyIndex = 0;
  std::array<std::uint8_t, 16> key{};
};
struct ModelAppBind {
  std::uint16_t elementAddress = 0;
  std::uint16_t appKeyIndex = 0;
  ModelId model;
};
struct ModelSubscriptionAdd {
  std::uint16_t elementAddress = 0;
  std::uint16_t address = 0;
  ModelId model;
};
std::optional<AppKeyAdd> decodeAppKeyAdd(const AccessMessage& message);
std::optional<ModelAppBind> decodeModelAppBind(const AccessMessage& message);
std::optional<ModelSubscriptionAdd> decodeModelSubscriptionAdd(const AccessMessage& message);
std::optional<NetworkTransmit> decodeNetworkTransmitSet(const AccessMessage& message);
std::optional<std::uint8_t> decodeCompositionDataGet(const AccessMessage& message);

// ---- Composition Data page 0 ----

struct CompositionElement {
  std::uint16_t location = 0;
  std::vector<ModelId> models;  // SIG models first, then vendor models, as listed
};
struct CompositionData {
  std::uint16_t companyIdentifier = 0;
  std::uint16_t productIdentifier = 0;
  std::uint16_t versionIdentifier = 0;
  std::uint16_t replayProtectionCount = 0;
  std::uint16_t features = 0;
  std::vector<CompositionElement> elements;
};

// The Composition Data Status of page 0; nothing when an element has more
// than 255 SIG or vendor models.
std::optional<AccessMessage> compositionDataStatus(const CompositionData& data);
// Page 0 of a Composition Data Status; nothing for another page or a message
// that ends inside an element or holds no element.
std::optional<CompositionData> decodeCompositionData(const AccessMessage& message);

// ---- proxy configuration (the proxy filter) ----

inline constexpr std::uint8_t kFilterTypeInclusion = 0x00;
inline constexpr std::uint8_t kFilterTypeExclusion = 0x01;

Bytes proxySetFilterType(std::uint8_t filterType);
// Nothing for an empty list or more than 5 addresses (what one unsegmented
// proxy configuration message holds).
std::optional<Bytes> proxyAddAddresses(std::span<const std::uint16_t> addresses);
struct ProxyFilterStatus {
  std::uint8_t filterType = 0;
  std::uint16_t listSize = 0;
};
Bytes proxyFilterStatus(ProxyFilterStatus status);
// Nothing for another message, a wrong length or a filter type other than
// inclusion or exclusion.
std::optional<ProxyFilterStatus> decodeProxyFilterStatus(ByteView bytes);

// ---- the library's vendor messages ----

// The companies whose vendor messages the library reads.
inline constexpr std::uint16_t kCompanyMaker = 0x0211;
inline constexpr std::uint16_t kCompanyLegacy = 0x1111;

}  // namespace dizodi::mesh

// One vendor message to send. `opCode` is the three-byte opcode as one number,
// first byte highest (0xE11102: opcode 0x21 of company 0x0211). The stack
// reads the opcode, the parameters, segmentation and security; the other
// fields travel with the record. A received message never makes one.
struct RuntimeVendorMessage {
  enum class Security { low, high };

  std::uint32_t opCode = 0;
  std::optional<std::vector<std::uint8_t>> parameters;
  std::uint16_t modelIdentifier = 0;
  std::uint16_t applicationKeyIndex = 0;
  std::uint16_t companyIdentifier = 0;
  bool isSegmented = false;
  Security security = Security::low;

  // The hub address message. `addressLowFirst` picks the order of the address
  // bytes and the opcode: true gives 0xE0 + the company (low byte, high byte),
  // false 0xC01111 (high byte, low byte) with model 0x1111, key index 1 and
  // company 0x1111.
  static RuntimeVendorMessage hubAddress(std::uint16_t hubAddress, std::uint16_t vendorCompany, bool addressLowFirst);
  // The secure key message: 0xE1 + the company, the 8-byte payload.
  static RuntimeVendorMessage secureKey(std::uint16_t vendorCompany, const std::array<std::uint8_t, 8>& payload);

  dizodi::mesh::AccessMessage accessMessage() const;
};
