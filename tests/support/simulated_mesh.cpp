/*
 * Plays both ends of a Bluetooth mesh in memory, so that code above the mesh stack can run against
 * simulated nodes. The phone side opens a GATT bearer, provisions a node through it and then sends
 * network PDUs by a transmitter; the node side reassembles characteristic writes, acts on them and
 * answers with notifications. Both sides share one plain PDU layout and one segmenting scheme. A
 * bearer must be open before it sends, and a network manager needs a created network, a
 * provisioner address and a transmitter before a message goes out. Closing and send outcomes reach
 * delegates through the library queue.
 */
#include "support/simulated_mesh.h"

#include <algorithm>

#include "dizodi/platform/scheduler.h"

namespace dizodi::test {

namespace {

void post(std::function<void()> task) { platform::libraryQueue()->post(std::move(task)); }

// High byte first: 0x1201 is appended as 0x12, 0x01.
void putBe16(pble::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Reads two bytes without a bounds check, so callers compare the PDU's size first.
std::uint16_t be16(const pble::Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Fills the key index field of a PDU sent under a device key. It cannot clash with an application
// key, as addApplicationKey() accepts indexes only up to 0x0FFF.
constexpr std::uint16_t kDeviceKeyTag = 0xFFFF;

// Provisioning PDU types of the plain exchange.
constexpr std::uint8_t kInvite = 0x00;
constexpr std::uint8_t kCapabilities = 0x01;
constexpr std::uint8_t kStart = 0x02;
constexpr std::uint8_t kData = 0x07;
constexpr std::uint8_t kComplete = 0x08;
constexpr std::uint8_t kFailed = 0x09;

// ---- GATT bearer ----

class SimulatedGattBearer;

// The bearer's side of the central and the peripheral (their delegate slots
// hold it weakly; the bearer owns it).
class BearerLink : public pble::CentralDelegate, public pble::PeripheralDelegate {
 public:
  explicit BearerLink(SimulatedGattBearer* bearer) : bearer_(bearer) {}
  void didConnect(const std::shared_ptr<pble::Peripheral>& peripheral) override;
  void didFailToConnect(const std::shared_ptr<pble::Peripheral>& peripheral,
                        const std::optional<std::string>& error) override;
  void didDisconnect(const std::shared_ptr<pble::Peripheral>& peripheral,
                     const std::optional<std::string>& error) override;
  void didDiscoverServices(pble::Peripheral& peripheral, const std::optional<std::string>& error) override;
  void didDiscoverCharacteristics(pble::Peripheral& peripheral, const std::string& service,
                                  const std::optional<std::string>& error) override;
  void didUpdateValue(pble::Peripheral& peripheral, const std::string& characteristic,
                      const pble::Bytes& value) override;

  // A plain pointer, because the bearer already owns this link and a shared one would form a
  // cycle. It is valid only while the bearer lives.
  SimulatedGattBearer* bearer_;
};

// Moves from closed through opening_ to open_, driven by the link's callbacks: connected(),
// servicesFound(), characteristicsFound(). Each of these steps returns at once unless opening_ is
// still set, so a callback that arrives after close() or a failure cannot reopen the bearer.
class SimulatedGattBearer : public pmesh::GattBearer, public std::enable_shared_from_this<SimulatedGattBearer> {
 public:
  SimulatedGattBearer(std::shared_ptr<pble::Peripheral> peripheral, bool provisioning)
      : peripheral_(std::move(peripheral)),
        provisioning_(provisioning),
        service_(provisioning ? "1827" : "1828"),
        in_(provisioning ? kPbGattIn : kProxyIn),
        out_(provisioning ? kPbGattOut : kProxyOut),
        link_(std::make_shared<BearerLink>(this)) {}

  void setDelegate(const std::shared_ptr<pmesh::BearerDelegate>& delegate) override { delegate_ = delegate; }
  void setDataDelegate(const std::shared_ptr<pmesh::BearerDataDelegate>& delegate) override {
    dataDelegate_ = delegate;
  }

  void open() override {
    if (open_ || opening_) return;
    auto adapter = platform::bluetoothAdapter();
    if (!adapter) {
      // open() returns nothing, so even this immediate failure is reported through bearerDidClose.
      closed("Bluetooth is unavailable");
      return;
    }
    // Set before connect(), since connected() ignores a connection that arrives while opening_ is
    // false.
    opening_ = true;
    central_ = adapter->makeCentral();
    central_->setDelegate(link_);
    central_->connect(peripheral_);
  }

  void close() override {
    // Remembered before the flags are cleared, so that closing an idle bearer reports nothing. The
    // flags fall before the connection is cancelled: lost() then ignores the resulting disconnect,
    // and the delegate hears of one close, without an error.
    const bool wasActive = open_ || opening_;
    open_ = false;
    opening_ = false;
    if (central_) central_->cancelPeripheralConnection(peripheral_);
    if (wasActive) closed(std::nullopt);
  }

  bool isOpen() const override { return open_; }
  bool supports(pmesh::PduType type) const override {
    // A provisioning bearer carries provisioning PDUs alone; a proxy bearer carries the other
    // types.
    return provisioning_ ? type == pmesh::PduType::provisioningPdu : type != pmesh::PduType::provisioningPdu;
  }

  dizodi::detail::Result<void> send(const pble::Bytes& data, pmesh::PduType type) override {
    if (!supports(type)) return pmesh::stackError("Unsupported PDU type");
    if (!open_) return pmesh::stackError("The bearer is closed");
    // Success means only that the segments were written without response, not that the node
    // accepted them. An answer comes back separately through value().
    const auto mtu = peripheral_->maximumWriteValueLength(pble::WriteType::withoutResponse);
    for (const auto& segment : proxySegments(data, type, mtu)) {
      peripheral_->writeValue(segment, in_, pble::WriteType::withoutResponse);
    }
    return {};
  }

  std::shared_ptr<pble::Peripheral> peripheral() const override { return peripheral_; }
  std::string identifier() const override { return peripheral_->identifier(); }

  // ---- from the link ----
  void connected() {
    if (!opening_) return;
    if (auto d = delegate_.lock()) d->bearerDidConnect(*this);
    // The link must be the peripheral's delegate before discovery starts, or the discovered
    // services would not reach servicesFound().
    peripheral_->setDelegate(link_);
    peripheral_->discoverServices();
  }
  void servicesFound(const std::optional<std::string>& error) {
    if (!opening_) return;
    const auto services = peripheral_->services();
    // A discovery error and a missing service both end the opening; the error's own text is
    // preferred when there is one.
    if (error || std::find(services.begin(), services.end(), service_) == services.end()) {
      fail(error.value_or("Service not found"));
      return;
    }
    if (auto d = delegate_.lock()) d->bearerDidDiscoverServices(*this);
    peripheral_->discoverCharacteristics(service_);
  }
  void characteristicsFound(const std::string& service) {
    if (!opening_ || service != service_) return;
    // Notifications are switched on before the bearer counts as open, so that the node's answer to
    // a first send has a way back. The flags change before the delegate is called, because a
    // delegate may send from bearerDidOpen and send() refuses while open_ is false.
    peripheral_->setNotifyValue(true, out_);
    opening_ = false;
    open_ = true;
    if (auto d = delegate_.lock()) d->bearerDidOpen(*this);
  }
  void value(const std::string& characteristic, const pble::Bytes& value) {
    if (!open_ || characteristic != out_) return;
    // The reassembler returns a value only with the segment that completes a PDU, so the data
    // delegate sees whole PDUs and not segments.
    if (auto whole = reassembler_.add(value)) {
      if (auto d = dataDelegate_.lock()) d->bearerDidDeliver(*this, whole->first, whole->second);
    }
  }
  // Serves both a failed connection and a later disconnect. A missing error becomes
  // "Disconnected", which lets the delegate tell a lost link from a requested close(), where the
  // error stays empty.
  void lost(const std::optional<std::string>& error) {
    if (!open_ && !opening_) return;
    open_ = false;
    opening_ = false;
    closed(error.value_or("Disconnected"));
  }

 private:
  void fail(const std::string& error) {
    // Cleared before the cancel, so that lost() does not report the same failure a second time.
    opening_ = false;
    if (central_) central_->cancelPeripheralConnection(peripheral_);
    closed(error);
  }
  void closed(std::optional<std::string> error) {
    // Holds the bearer weakly: if it is destroyed before the task runs, nothing is reported. The
    // delegate is looked up when the task runs, so one set in the meantime is the one told.
    post([weak = weak_from_this(), error = std::move(error)] {
      auto self = weak.lock();
      if (!self) return;
      if (auto d = self->delegate_.lock()) d->bearerDidClose(*self, error);
    });
  }

  std::shared_ptr<pble::Peripheral> peripheral_;
  bool provisioning_;
  std::string service_;
  std::string in_;
  std::string out_;
  std::shared_ptr<BearerLink> link_;
  std::shared_ptr<pble::Central> central_;
  std::weak_ptr<pmesh::BearerDelegate> delegate_;
  std::weak_ptr<pmesh::BearerDataDelegate> dataDelegate_;
  ProxyReassembler reassembler_;
  bool open_ = false;
  bool opening_ = false;
};

void BearerLink::didConnect(const std::shared_ptr<pble::Peripheral>& peripheral) {
  // Compares the shared pointers, so events of another peripheral on the same central are ignored.
  if (peripheral == bearer_->peripheral()) bearer_->connected();
}
void BearerLink::didFailToConnect(const std::shared_ptr<pble::Peripheral>& peripheral,
                                  const std::optional<std::string>& error) {
  if (peripheral == bearer_->peripheral()) bearer_->lost(error);
}
void BearerLink::didDisconnect(const std::shared_ptr<pble::Peripheral>& peripheral,
                               const std::optional<std::string>& error) {
  if (peripheral == bearer_->peripheral()) bearer_->lost(error);
}
void BearerLink::didDiscoverServices(pble::Peripheral&, const std::optional<std::string>& error) {
  bearer_->servicesFound(error);
}
void BearerLink::didDiscoverCharacteristics(pble::Peripheral&, const std::string& service,
                                            const std::optional<std::string>&) {
  bearer_->characteristicsFound(service);
}
void BearerLink::didUpdateValue(pble::Peripheral&, const std::string& characteristic, const pble::Bytes& value) {
  bearer_->value(characteristic, value);
}

// ---- provisioning manager ----

class SimulatedProvisioningManager : public pmesh::ProvisioningManager,
                                     public pmesh::BearerDataDelegate,
                                     public std::enable_shared_from_this<SimulatedProvisioningManager> {
 public:
  // The state runs from ready through requestingCapabilities (identify) and capabilitiesReceived
  // to provisioning (provisionWithoutOob), and ends in complete or failed. Answers arrive through
  // bearerDidDeliver, which works only once this object is the bearer's data delegate;
  // SimulatedNetworkManager::provisioningManager() sets that.
  SimulatedProvisioningManager(std::weak_ptr<SimulatedNetworkManager> manager, std::array<std::uint8_t, 16> uuid,
                               std::shared_ptr<pmesh::GattBearer> bearer)
      : manager_(std::move(manager)), uuid_(uuid), bearer_(std::move(bearer)) {}

  void setDelegate(const std::shared_ptr<pmesh::ProvisioningDelegate>& delegate) override { delegate_ = delegate; }
  pmesh::ProvisioningState state() const override { return state_; }
  std::optional<pmesh::ProvisioningCapabilities> capabilities() const override { return capabilities_; }

  // Empty until capabilities have arrived; after that it depends on bit 0 of the algorithms. A
  // node with supported off sends 0x0000 and gives false.
  std::optional<bool> isDeviceSupported() const override {
    if (!capabilities_) return std::nullopt;
    return (capabilities_->algorithms & 0x0001) != 0;
  }
  // Empty means not yet known, either because no capabilities have arrived or because the network
  // manager is gone. False means that the address is listed in the stack's invalidAddresses, or
  // that its range of elements leaves the unicast range or overlaps one in use.
  std::optional<bool> isUnicastAddressValid() const override {
    auto manager = manager_.lock();
    if (!capabilities_ || !manager) return std::nullopt;
    const auto address = unicastAddress();
    if (!address) return false;
    if (auto s = stack()) {
      if (s->invalidAddresses.contains(*address)) return false;
    }
    return manager->addressFree(*address, capabilities_->numberOfElements);
  }
  // An address set by the caller wins. Otherwise the lowest free range is searched anew on each
  // call, so the result can change as nodes are added. When no range is left the search gives 0,
  // which isUnicastAddressValid() then rejects.
  std::optional<pmesh::Address> unicastAddress() const override {
    if (address_) return address_;
    auto manager = manager_.lock();
    if (!capabilities_ || !manager) return std::nullopt;
    return manager->nextFreeAddress(capabilities_->numberOfElements);
  }
  void setUnicastAddress(std::optional<pmesh::Address> address) override { address_ = address; }

  dizodi::detail::Result<void> identify(std::uint8_t attentionSeconds) override {
    if (!bearer_->isOpen()) return pmesh::stackError("The bearer is closed");
    // A failed send returns before changeState(), so the state stays as it was and identify() can
    // be called again.
    if (auto sent = bearer_->send({kInvite, attentionSeconds}, pmesh::PduType::provisioningPdu); !sent.ok())
      return sent;
    changeState(pmesh::ProvisioningState::requestingCapabilities, std::nullopt);
    return {};
  }

  dizodi::detail::Result<void> provisionWithoutOob() override {
    if (state_ != pmesh::ProvisioningState::capabilitiesReceived) return pmesh::stackError("Invalid state");
    // Comparing the optional with true refuses both false and "not yet known".
    if (isDeviceSupported() != true) return pmesh::stackError("Unsupported device");
    if (isUnicastAddressValid() != true) return pmesh::stackError("Invalid unicast address");
    // The simulated node gives no answer to a plain Start, so the data follows at once instead of
    // waiting for a reply.
    if (auto sent = bearer_->send({kStart, 0x00, 0x00, 0x00, 0x00, 0x00}, pmesh::PduType::provisioningPdu);
        !sent.ok()) {
      return sent;
    }
    // The plain Provisioning Data: the key index, flags, IV index and address
    // (the simulation carries no key).
    pble::Bytes data{kData, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The eight bytes above put the address at offsets 8 and 9, where the node's onProvisioning()
    // reads it, and make the PDU the ten bytes it demands. The address has a value here because
    // isUnicastAddressValid() returned true.
    putBe16(data, *unicastAddress());
    if (auto sent = bearer_->send(data, pmesh::PduType::provisioningPdu); !sent.ok()) return sent;
    changeState(pmesh::ProvisioningState::provisioning, std::nullopt);
    return {};
  }

  void bearerDidDeliver(pmesh::Bearer&, const pble::Bytes& data, pmesh::PduType type) override {
    // The empty check guards the read of data[0] in the branches below. Capabilities and Complete
    // count only in the state that waits for them, while a Failed PDU is taken in any state.
    if (type != pmesh::PduType::provisioningPdu || data.empty()) return;
    // Twelve bytes are the type and eleven bytes of fields; the last field is read from offsets 10
    // and 11.
    if (data[0] == kCapabilities && data.size() == 12 && state_ == pmesh::ProvisioningState::requestingCapabilities) {
      pmesh::ProvisioningCapabilities c;
      c.numberOfElements = data[1];
      c.algorithms = be16(data, 2);
      c.publicKeyType = data[4];
      c.staticOobType = data[5];
      c.outputOobSize = data[6];
      c.outputOobActions = be16(data, 7);
      c.inputOobSize = data[9];
      c.inputOobActions = be16(data, 10);
      capabilities_ = c;
      changeState(pmesh::ProvisioningState::capabilitiesReceived, std::nullopt);
    } else if (data[0] == kComplete && state_ == pmesh::ProvisioningState::provisioning) {
      if (auto manager = manager_.lock()) {
        pmesh::Node node;
        node.uuid = uuid_;
        // Read before the node is stored. Once stored, its range counts as taken and an
        // automatically chosen address would move past it. The capabilities are present, since the
        // provisioning state is reached only with them.
        node.unicastAddress = *unicastAddress();
        node.elementCount = capabilities_->numberOfElements;
        // The simulation's device key: the device UUID's first byte, repeated.
        node.deviceKey.emplace();
        node.deviceKey->fill(uuid_[0]);
        manager->nodes[node.unicastAddress] = node;
      }
      // Announced after the node is stored, so that a delegate can find it in the manager on this
      // callback.
      changeState(pmesh::ProvisioningState::complete, std::nullopt);
    } else if (data[0] == kFailed && data.size() == 2) {
      // For example, the bytes 0x09, 0x03 give "Provisioning failed with error 3".
      changeState(pmesh::ProvisioningState::failed, "Provisioning failed with error " + std::to_string(data[1]));
    }
  }

 private:
  std::shared_ptr<SimulatedMeshStack> stack() const;
  void changeState(pmesh::ProvisioningState state, std::optional<std::string> error) {
    // Stored before the call, so a delegate that asks state() from its callback sees the new
    // value.
    state_ = state;
    if (auto d = delegate_.lock()) d->provisioningStateChanged(state, error);
  }

  std::weak_ptr<SimulatedNetworkManager> manager_;
  std::array<std::uint8_t, 16> uuid_;
  // Keeps the bearer alive for as long as provisioning is held. The bearer refers back weakly, so
  // there is no cycle.
  std::shared_ptr<pmesh::GattBearer> bearer_;
  std::weak_ptr<pmesh::ProvisioningDelegate> delegate_;
  pmesh::ProvisioningState state_ = pmesh::ProvisioningState::ready;
  std::optional<pmesh::ProvisioningCapabilities> capabilities_;
  std::optional<pmesh::Address> address_;
};

}  // namespace

// ---- network PDU and proxy segments ----

pble::Bytes SimulatedNetworkPdu::encode() const {
  // The header takes 11 bytes: TTL, three bytes of sequence number, source, destination, key index
  // and flags, with the access payload after it. Only the low 24 bits of seq are carried: 0x012345
  // becomes 0x01, 0x23, 0x45. A segmented PDU with high security has flags 3.
  pble::Bytes out{ttl, static_cast<std::uint8_t>(seq >> 16), static_cast<std::uint8_t>(seq >> 8),
                  static_cast<std::uint8_t>(seq)};
  putBe16(out, src);
  putBe16(out, dst);
  putBe16(out, appKeyIndex.value_or(kDeviceKeyTag));
  out.push_back(static_cast<std::uint8_t>((segmented ? 1 : 0) | (highSecurity ? 2 : 0)));
  out.insert(out.end(), access.begin(), access.end());
  return out;
}

std::optional<SimulatedNetworkPdu> SimulatedNetworkPdu::decode(const pble::Bytes& bytes) {
  // Eleven bytes are the bare header, so a PDU of exactly that size decodes with an empty access
  // payload.
  if (bytes.size() < 11) return std::nullopt;
  SimulatedNetworkPdu p;
  p.ttl = bytes[0];
  p.seq = (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
  p.src = be16(bytes, 4);
  p.dst = be16(bytes, 6);
  const auto key = be16(bytes, 8);
  if (key != kDeviceKeyTag) p.appKeyIndex = key;
  p.segmented = (bytes[10] & 1) != 0;
  p.highSecurity = (bytes[10] & 2) != 0;
  p.access.assign(bytes.begin() + 11, bytes.end());
  return p;
}

// Puts a header byte before each piece: the segment's position in the top two bits, the PDU type
// in the low six. With an mtu of 20, a 45-byte PDU is cut into pieces of 19, 19 and 7 bytes,
// headed by 0x40, 0x80 and 0xC0 combined with the type.
std::vector<pble::Bytes> proxySegments(const pble::Bytes& pdu, pmesh::PduType type, std::size_t mtu) {
  const auto t = static_cast<std::uint8_t>(type);
  // The added 1 is the header byte. An mtu below 2 has no room for a header and data; with 1 the
  // chunk would be 0 and the loop below would not end, so such a PDU goes out whole.
  if (pdu.size() + 1 <= mtu || mtu < 2) {
    pble::Bytes whole{t};
    whole.insert(whole.end(), pdu.begin(), pdu.end());
    return {whole};
  }
  std::vector<pble::Bytes> out;
  const auto chunk = mtu - 1;
  for (std::size_t at = 0; at < pdu.size(); at += chunk) {
    const bool first = at == 0;
    const bool last = at + chunk >= pdu.size();
    // No segment is both first and last here, because a PDU that fits in one chunk has already
    // been returned whole.
    const std::uint8_t sar = first ? 0x40 : (last ? 0xC0 : 0x80);
    pble::Bytes segment{static_cast<std::uint8_t>(sar | t)};
    segment.insert(segment.end(), pdu.begin() + static_cast<long>(at),
                   pdu.begin() + static_cast<long>(std::min(pdu.size(), at + chunk)));
    out.push_back(std::move(segment));
  }
  return out;
}

// Collects segments in order and returns the PDU with its last one. The type comes from the header
// of that last segment.
std::optional<std::pair<pble::Bytes, pmesh::PduType>> ProxyReassembler::add(const pble::Bytes& segment) {
  if (segment.empty()) return std::nullopt;
  // The two top bits as proxySegments() writes them: 0 is a whole PDU, 1 the first segment, 2 a
  // middle one and 3 the last.
  const auto sar = segment[0] >> 6;
  const auto type = static_cast<pmesh::PduType>(segment[0] & 0x3F);
  if (sar == 0 || sar == 1) {
    // A whole PDU or a first segment discards a half-collected one, so a message cut off by a lost
    // link does not spill into the next.
    buffer_.clear();
    inProgress_ = sar == 1;
  } else if (!inProgress_) {
    // A middle or last segment without a first one before it is dropped.
    return std::nullopt;
  }
  buffer_.insert(buffer_.end(), segment.begin() + 1, segment.end());
  if (sar == 0 || sar == 3) {
    inProgress_ = false;
    // The exchange hands the bytes over and leaves the buffer empty.
    return std::make_pair(std::exchange(buffer_, {}), type);
  }
  return std::nullopt;
}

// ---- node ----

std::shared_ptr<SimulatedMeshNode> SimulatedMeshNode::make(SimulatedAdapter& adapter, std::string identifier,
                                                           std::array<std::uint8_t, 16> uuid,
                                                           mesh::CompositionData composition) {
  auto peripheral = adapter.addPeripheral(std::move(identifier));
  // Both services are there from the start, so one peripheral serves provisioning and then proxy
  // traffic without being rebuilt.
  peripheral->addService("1827", {kPbGattIn, kPbGattOut});
  peripheral->addService("1828", {kProxyIn, kProxyOut});
  std::shared_ptr<SimulatedMeshNode> node(new SimulatedMeshNode(peripheral, uuid, std::move(composition)));
  // Captured weakly, because the node owns the peripheral and the peripheral holds this callback;
  // a shared capture would keep both alive for good.
  peripheral->onWrite = [weak = std::weak_ptr<SimulatedMeshNode>(node)](const SimulatedPeripheral::Write& w) {
    if (auto self = weak.lock()) self->onWrite(w);
  };
  return node;
}

SimulatedMeshNode::SimulatedMeshNode(std::shared_ptr<SimulatedPeripheral> peripheral, std::array<std::uint8_t, 16> uuid,
                                     mesh::CompositionData composition)
    : peripheral_(std::move(peripheral)), uuid_(uuid), composition_(std::move(composition)) {}

pble::Advertisement SimulatedMeshNode::unprovisionedAdvertisement() const {
  pble::Advertisement ad;
  // The service data is 18 bytes: the 16 of the UUID and two zero bytes.
  pble::Bytes data(uuid_.begin(), uuid_.end());
  data.push_back(0x00);
  data.push_back(0x00);
  ad.serviceData = {{"1827", data}};
  ad.serviceUuids = {"1827"};
  return ad;
}

// Lists payloads in order of arrival, including those that could not be decoded as an access
// message, since onNetwork() logs a PDU before decoding it.
std::vector<pble::Bytes> SimulatedMeshNode::accessLog() const {
  std::vector<pble::Bytes> out;
  for (const auto& p : pdus) out.push_back(p.access);
  return out;
}

namespace {

constexpr const char* kOtaService = "FE00";
constexpr const char* kOtaCharacteristic = "00010203-0405-0607-0809-0A0B0C0D2B12";

// CRC-16/MODBUS, written out here so the node does not check the library with itself.
std::uint16_t modbus(const pble::Bytes& bytes, std::size_t count) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// Low byte first, unlike be16(): the bytes 0x12, 0x01 give 0x0112. OTA messages use this order.
std::uint16_t le16(const pble::Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace

// Without this call the node does not offer the OTA service.
void SimulatedMeshNode::enableOta() { peripheral_->addService(kOtaService, {kOtaCharacteristic}); }

// Expects a start message, then 20-byte packets, then a 6-byte end message. A breach is noted in
// ota.faults and processing goes on, so one test run can show several faults together.
void SimulatedMeshNode::onOta(const pble::Bytes& value) {
  auto fault = [this](std::string text) { ota.faults.push_back(std::move(text)); };
  if (value == pble::Bytes{0x01, 0xFF}) {
    // A second start is noted but does not reset the packet count or the image.
    if (ota.started) fault("a second start message");
    ota.started = true;
    return;
  }
  if (!ota.started) fault("a write before the start message");
  if (ota.ended) fault("a write after the end message");
  if (value.size() == 20) {
    // A packet is a 2-byte index, 16 bytes of image and a CRC over those first 18 bytes.
    const auto index = le16(value, 0);
    // The index due is the number of packets received so far, beginning at 0. After a gap the
    // count still grows by one: if 0, 1, 3, 4 arrive, both 3 (where 2 was due) and 4 (where 3 was
    // due) are noted.
    if (index != ota.packets)
      fault("packet " + std::to_string(index) + " where " + std::to_string(ota.packets) + " was due");
    if (le16(value, 18) != modbus(value, 18)) fault("a wrong CRC in packet " + std::to_string(index));
    ota.image.insert(ota.image.end(), value.begin() + 2, value.begin() + 18);
    ++ota.packets;
    // Checked after the packet has been counted and stored, so a value of 3 cuts the link once the
    // third packet is in the image.
    if (disconnectAfterPackets && ota.packets == *disconnectAfterPackets) peripheral_->disconnect();
    return;
  }
  if (value.size() == 6 && value[0] == 0x02 && value[1] == 0xFF) {
    const auto last = le16(value, 2);
    // The end message names the last index, not the count: after three packets it must say 2. With
    // no packets received, whatever index it names is a fault.
    if (ota.packets == 0 || last != ota.packets - 1) fault("an end message for packet " + std::to_string(last));
    // The complement is computed as an int and must be cut back to 16 bits before comparing; for
    // index 2 it is 0xFFFD.
    if (le16(value, 4) != static_cast<std::uint16_t>(~last)) fault("an end message without the index's complement");
    ota.ended = true;
    return;
  }
  fault("an unknown write of " + std::to_string(value.size()) + " bytes");
}

void SimulatedMeshNode::onWrite(const SimulatedPeripheral::Write& write) {
  // OTA writes carry no proxy header byte, so they must leave before the reassembler, which would
  // take their first byte for one.
  if (write.characteristic == pble::normalizedUuid(kOtaCharacteristic)) {
    onOta(write.value);
    return;
  }
  // Each characteristic has its own reassembler, so segments written to one cannot mix with those
  // of another.
  auto whole = reassembly_[write.characteristic].add(write.value);
  if (!whole) return;
  if (write.characteristic == kPbGattIn && whole->second == pmesh::PduType::provisioningPdu) {
    onProvisioning(whole->first);
  } else if (write.characteristic == kProxyIn && whole->second == pmesh::PduType::networkPdu) {
    onNetwork(whole->first);
  } else if (write.characteristic == kProxyIn && whole->second == pmesh::PduType::proxyConfiguration) {
    // Filter messages are kept for the test to inspect; the node sends no answer to them.
    proxyConfiguration.push_back(whole->first);
  }
}

void SimulatedMeshNode::onProvisioning(const pble::Bytes& pdu) {
  if (pdu.empty()) return;
  // The invite is let through, so the capabilities still arrive and the failure comes only once
  // provisioning proper begins, with the Start PDU.
  if (failProvisioning && pdu[0] != kInvite) {
    send(kPbGattOut, {kFailed, 0x03}, pmesh::PduType::provisioningPdu);
    return;
  }
  // A composition without elements still reports one, since a node takes up at least its own
  // address.
  const auto elements = static_cast<std::uint8_t>(std::max<std::size_t>(1, composition_.elements.size()));
  switch (pdu[0]) {
    case kInvite:
      // Counts down with each invite: at 2, the first two invites cut the link and the third is
      // answered.
      if (dropProvisioningLinks > 0) {
        --dropProvisioningLinks;
        peripheral_->disconnect();
        return;
      }
      // The length must stay at 12, as the provisioning manager ignores Capabilities of another
      // size. The algorithms field is at offsets 2 and 3, so the supported flag sets its low bit.
      send(kPbGattOut,
           {kCapabilities, elements, 0x00, static_cast<std::uint8_t>(supported ? 0x01 : 0x00), 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x00, 0x00},
           pmesh::PduType::provisioningPdu);
      break;
    case kData:
      if (pdu.size() != 10) {
        send(kPbGattOut, {kFailed, 0x02}, pmesh::PduType::provisioningPdu);
        return;
      }
      // From here on onNetwork() accepts PDUs for this address; until then the node ignores them.
      address = be16(pdu, 8);
      send(kPbGattOut, {kComplete}, pmesh::PduType::provisioningPdu);
      break;
    default:
      break;
  }
}

// Returns the status code of a failure, or nothing when the element has the model. For a node at
// 0x0010 with three elements, 0x0010 to 0x0012 pass the address test and 0x0013 gives 0x01.
std::optional<std::uint8_t> SimulatedMeshNode::modelCheck(std::uint16_t elementAddress,
                                                          const mesh::ModelId& model) const {
  if (!address || elementAddress < *address || elementAddress >= *address + composition_.elements.size()) {
    return 0x01;  // Invalid Address
  }
  const auto& models = composition_.elements[elementAddress - *address].models;
  if (std::find(models.begin(), models.end(), model) == models.end()) return 0x02;  // Invalid Model
  return std::nullopt;
}

void SimulatedMeshNode::onNetwork(const pble::Bytes& bytes) {
  auto pdu = SimulatedNetworkPdu::decode(bytes);
  // Only the primary element's address is served. PDUs for a group or for another element are
  // dropped and not logged.
  if (!pdu || !address || pdu->dst != *address) return;
  pdus.push_back(*pdu);
  auto message = mesh::decodeAccessMessage(pdu->access);
  if (!message) return;
  const auto from = pdu->src;
  using namespace mesh;
  // No application key index means the device key, and so a configuration message. The decoders
  // are tried in turn, each yielding nothing for a message that is not its own, and the answers go
  // back under the device key too.
  if (!pdu->appKeyIndex) {
    if (decodeCompositionDataGet(*message)) {
      if (auto status = compositionDataStatus(composition_)) answer(from, *status, std::nullopt);
    } else if (message->opcode == kDefaultTtlGet) {
      answer(from, defaultTtlStatus(defaultTtl), std::nullopt);
    } else if (auto add = decodeAppKeyAdd(*message)) {
      // The node knows only network key 0. Adding an application key again succeeds again.
      std::uint8_t status = add->netKeyIndex == 0 ? kStatusSuccess : 0x04;  // Invalid NetKey Index
      if (status == kStatusSuccess) appKeys.insert(add->appKeyIndex);
      // The override changes only the status reported: a key that passed the check above stays
      // stored even when the answer says otherwise.
      answer(from, appKeyStatus(appKeyStatusOverride.value_or(status), add->netKeyIndex, add->appKeyIndex),
             std::nullopt);
    } else if (auto transmit = decodeNetworkTransmitSet(*message)) {
      networkTransmit = transmit;
      answer(from, networkTransmitStatus(*transmit), std::nullopt);
    } else if (auto bind = decodeModelAppBind(*message)) {
      auto status = modelCheck(bind->elementAddress, bind->model);
      // The model is checked first, so an unknown model with an unknown key reports 0x02, not
      // 0x03.
      if (!status && !appKeys.contains(bind->appKeyIndex)) status = 0x03;  // Invalid AppKey Index
      if (!status) boundModels.push_back(*bind);
      answer(from,
             modelAppStatus(status.value_or(kStatusSuccess), bind->elementAddress, bind->appKeyIndex, bind->model),
             std::nullopt);
    } else if (auto sub = decodeModelSubscriptionAdd(*message)) {
      auto status = modelCheck(sub->elementAddress, sub->model);
      if (!status) subscriptions.push_back(*sub);
      answer(from,
             modelSubscriptionStatus(status.value_or(kStatusSuccess), sub->elementAddress, sub->address, sub->model),
             std::nullopt);
    } else if (message->opcode == kNodeReset) {
      // The answer must go out before the address is cleared, because answer() sends nothing
      // without one.
      answer(from, nodeResetStatus(), std::nullopt);
      wasReset = true;
      address.reset();
      appKeys.clear();
    }
    // Configuration messages not handled above get no answer, and none of them reaches the vendor
    // part.
    return;
  }
  // Vendor messages arrive under an application key.
  if (!message->isVendor()) return;
  // The low six bits of the first opcode byte, without the two bits that mark a vendor opcode:
  // 0xE11102 gives 0x21. For 0xC01111 this gives 0, which is why that opcode is compared in full
  // below.
  const auto six = (message->opcode >> 16) & 0x3F;
  const auto company = message->vendorCompany();
  if (company != kCompanyMaker && company != kCompanyLegacy) return;
  if (six == 0x20 || message->opcode == 0xC01111) {
    if (message->parameters.size() == 2) {
      const auto& p = message->parameters;
      // The byte order depends on the opcode: the parameters 0x12, 0x34 mean 0x1234 under 0xC01111
      // and 0x3412 otherwise.
      hubAddress = message->opcode == 0xC01111 ? static_cast<std::uint16_t>((p[0] << 8) | p[1])
                                               : static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    }
    // The acknowledgement repeats the request's opcode and goes back under the application key it
    // came with.
    if (answerHubAddress) answer(from, {message->opcode, {0x01}}, pdu->appKeyIndex);
  } else if (six == 0x21) {
    // Counted whatever the reply setting is; a setting other than accept or reject leaves the
    // sender without an answer.
    ++secureKeys;
    if (secureKeyReply == SecureKeyReply::accept) answer(from, {0xE11102, {0x00, 0x01}}, pdu->appKeyIndex);
    if (secureKeyReply == SecureKeyReply::reject) answer(from, {0xE11102, {0x00, 0x02}}, pdu->appKeyIndex);
  }
}

void SimulatedMeshNode::answer(std::uint16_t to, const mesh::AccessMessage& message,
                               std::optional<std::uint16_t> appKeyIndex) {
  auto access = mesh::encodeAccessMessage(message);
  // An answer is dropped silently when it cannot be encoded or the node has no address to send it
  // from.
  if (!access || !address) return;
  SimulatedNetworkPdu pdu;
  pdu.ttl = defaultTtl;
  pdu.seq = ++seq_;
  pdu.src = *address;
  pdu.dst = to;
  pdu.appKeyIndex = appKeyIndex;
  pdu.access = std::move(*access);
  send(kProxyOut, pdu.encode(), pmesh::PduType::networkPdu);
}

void SimulatedMeshNode::send(const std::string& characteristic, const pble::Bytes& pdu, pmesh::PduType type) {
  for (const auto& segment : proxySegments(pdu, type, peripheral_->maxWriteLength)) {
    peripheral_->notify(characteristic, segment);
  }
}

// ---- stack ----

SimulatedMeshStack::Scoped::Scoped() : stack_(std::make_shared<SimulatedMeshStack>()) { pmesh::setMeshStack(stack_); }

// Clears the global stack instead of restoring an earlier one, so these objects must not be
// nested: the end of the inner one would leave the outer without its stack.
SimulatedMeshStack::Scoped::~Scoped() { pmesh::setMeshStack(nullptr); }

std::vector<std::shared_ptr<SimulatedNetworkManager>> SimulatedMeshStack::managers() const {
  std::vector<std::shared_ptr<SimulatedNetworkManager>> out;
  // Managers that no longer exist are skipped; the rest keep the order in which they were made.
  for (const auto& weak : managers_) {
    if (auto m = weak.lock()) out.push_back(m);
  }
  return out;
}

std::shared_ptr<pmesh::NetworkManager> SimulatedMeshStack::makeNetworkManager(const std::string& storageFile) {
  auto manager = std::make_shared<SimulatedNetworkManager>(weak_from_this(), storageFile);
  // Remembered weakly, so the list lets tests find a manager without prolonging its life.
  managers_.push_back(manager);
  return manager;
}

std::shared_ptr<pmesh::GattBearer> SimulatedMeshStack::makePbGattBearer(
    const std::shared_ptr<pble::Peripheral>& peripheral) {
  return std::make_shared<SimulatedGattBearer>(peripheral, true);
}

std::shared_ptr<pmesh::GattBearer> SimulatedMeshStack::makeProxyBearer(
    const std::shared_ptr<pble::Peripheral>& peripheral) {
  return std::make_shared<SimulatedGattBearer>(peripheral, false);
}

namespace {
// Null when no stack is installed or the installed one is of another type; isUnicastAddressValid()
// then skips the list of invalid addresses.
std::shared_ptr<SimulatedMeshStack> SimulatedProvisioningManager::stack() const {
  return std::dynamic_pointer_cast<SimulatedMeshStack>(pmesh::meshStack());
}
}  // namespace

// ---- network manager ----

SimulatedNetworkManager::SimulatedNetworkManager(std::weak_ptr<SimulatedMeshStack> stack, std::string storageFile)
    : storageFile(std::move(storageFile)), stack_(std::move(stack)) {}

// Drops nodes, keys and the provisioner address of an earlier network, so an address must be
// assigned again before send() works. The sequence number is left running.
void SimulatedNetworkManager::createNetwork(const std::string& network, const std::string& provisioner) {
  networkName = network;
  provisionerName = provisioner;
  provisionerAddress.reset();
  nodes.clear();
  appKeys.clear();
  // A new network comes with a random primary key, as a real stack's does.
  networkKeys = {pmesh::KeyRecord{0, "Primary Network Key", pmesh::Key{0xEE}}};
  hasNetwork_ = true;
}

dizodi::detail::Result<void> SimulatedNetworkManager::assignProvisionerAddress(pmesh::Address address) {
  auto stack = stack_.lock();
  // Accepts the unicast range 1 to 0x7FFF, and only after createNetwork().
  if (!hasNetwork_ || (stack && stack->refuseProvisionerAddress) || address == 0 || address > 0x7FFF) {
    return pmesh::stackError("Address not available");
  }
  provisionerAddress = address;
  return {};
}

dizodi::detail::Result<void> SimulatedNetworkManager::assignOwnProvisionerAddress() {
  auto stack = stack_.lock();
  // Without a stack the address is 0, which assignProvisionerAddress() refuses.
  return assignProvisionerAddress(stack ? stack->ownProvisionerAddress : 0);
}

dizodi::detail::Result<void> SimulatedNetworkManager::addNetworkKey(const pmesh::Key& key, std::uint16_t index,
                                                                    const std::string& name) {
  // Key indexes have 12 bits. Index 0 is already taken by the primary key that createNetwork()
  // adds, so further network keys start at 1.
  if (!hasNetwork_ || index > 0x0FFF) return pmesh::stackError("Invalid key index");
  for (const auto& k : networkKeys) {
    if (k.index == index) return pmesh::stackError("Key index in use");
  }
  networkKeys.push_back({index, name, key});
  return {};
}

dizodi::detail::Result<void> SimulatedNetworkManager::addApplicationKey(const pmesh::Key& key, std::uint16_t index,
                                                                        const std::string& name) {
  auto stack = stack_.lock();
  // Besides the real limits, a test can have chosen indexes refused through refusedAppKeyIndexes.
  if (!hasNetwork_ || index > 0x0FFF || (stack && stack->refusedAppKeyIndexes.contains(index))) {
    return pmesh::stackError("Invalid key index");
  }
  for (const auto& k : appKeys) {
    if (k.index == index) return pmesh::stackError("Key index in use");
  }
  appKeys.push_back({index, name, key});
  return {};
}

// Writes no file: it notes the file name in the stack's savedFiles, once for each successful call,
// or returns the text of failSave as an error.
dizodi::detail::Result<void> SimulatedNetworkManager::save() {
  auto stack = stack_.lock();
  if (stack && stack->failSave) return pmesh::stackError(*stack->failSave);
  if (stack) stack->savedFiles.push_back(storageFile);
  return {};
}

std::optional<pmesh::Node> SimulatedNetworkManager::node(const std::array<std::uint8_t, 16>& uuid) const {
  // The map is keyed by address, so a search by UUID has to walk through it.
  for (const auto& [address, n] : nodes) {
    if (n.uuid == uuid) return n;
  }
  return std::nullopt;
}

std::optional<pmesh::Node> SimulatedNetworkManager::node(pmesh::Address unicastAddress) const {
  auto it = nodes.find(unicastAddress);
  if (it == nodes.end()) return std::nullopt;
  return it->second;
}

// Checks the whole range of elements, both ends included, with 0 elements counted as 1. Ends are
// computed in 32 bits so that a high address does not wrap round to a low one. A request for 5
// with three elements covers 5 to 7, and a node at 7 with two elements covers 7 to 8; they share
// 7, so the address is not free.
bool SimulatedNetworkManager::addressFree(std::uint16_t address, std::uint8_t elements) const {
  const std::uint32_t last = std::uint32_t{address} + std::max<std::uint8_t>(elements, 1) - 1;
  if (address == 0 || last > 0x7FFF) return false;
  if (provisionerAddress && *provisionerAddress >= address && *provisionerAddress <= last) return false;
  for (const auto& [a, n] : nodes) {
    const std::uint32_t end = std::uint32_t{a} + std::max<std::uint8_t>(n.elementCount, 1) - 1;
    if (a <= last && end >= address) return false;
  }
  return true;
}

// Tries addresses upwards from 1. With the provisioner at 1 and a two-element node at 2, a
// one-element device gets 4. The result 0 means that no range is free.
std::uint16_t SimulatedNetworkManager::nextFreeAddress(std::uint8_t elements) const {
  for (std::uint32_t a = 1; a <= 0x7FFF; ++a) {
    if (addressFree(static_cast<std::uint16_t>(a), elements)) return static_cast<std::uint16_t>(a);
  }
  return 0;
}

std::shared_ptr<pmesh::ProvisioningManager> SimulatedNetworkManager::provisioningManager(
    const pmesh::UnprovisionedDevice& device, const std::shared_ptr<pmesh::GattBearer>& bearer) {
  if (!hasNetwork_ || !bearer) return nullptr;
  auto manager = std::make_shared<SimulatedProvisioningManager>(weak_from_this(), device.uuid(), bearer);
  // Provisioning answers reach the new manager only through this. It replaces the bearer's
  // previous data delegate.
  bearer->setDataDelegate(manager);
  // The bearer holds its data delegate weakly; the manager lives as long as
  // whoever asked for it keeps it.
  return manager;
}

// An error returned from here means that the message was not attempted. Once a handle exists, the
// outcome comes through the delegate, even when the transmitter refuses the PDU.
dizodi::detail::Result<pmesh::MessageHandle> SimulatedNetworkManager::send(const pmesh::OutgoingMessage& message) {
  auto stack = stack_.lock();
  if (!hasNetwork_ || !provisionerAddress) return pmesh::stackError("No network");
  if (stack && stack->refuseSends) return pmesh::stackError(*stack->refuseSends);
  // An application message needs its key in this manager but not a known destination; a device key
  // message needs the destination among the nodes, whose device key it would use.
  if (message.appKeyIndex) {
    const bool known = std::any_of(appKeys.begin(), appKeys.end(),
                                   [&](const pmesh::KeyRecord& k) { return k.index == *message.appKeyIndex; });
    if (!known) return pmesh::stackError("Application key not found");
  } else if (!nodes.contains(message.destination)) {
    return pmesh::stackError("Device key not found");
  }
  auto transmitter = transmitter_.lock();
  if (!transmitter) return pmesh::stackError("No transmitter");
  SimulatedNetworkPdu pdu;
  pdu.ttl = message.ttl.value_or(5);
  pdu.seq = ++seq_;
  pdu.src = *provisionerAddress;
  pdu.dst = message.destination;
  pdu.appKeyIndex = message.appKeyIndex;
  pdu.segmented = message.segmented;
  pdu.highSecurity = message.highSecurity;
  pdu.access = message.accessPayload;
  const auto handle = nextHandle_++;
  const auto carried = transmitter->send(pdu.encode(), pmesh::PduType::networkPdu);
  std::optional<std::string> error;  // how the send ends, told to the delegate
  if (!carried.ok()) error = carried.error().description();
  // Applied after the PDU has gone to the transmitter, so the node may have acted on a message
  // whose sender is told that it failed.
  if (!error && stack && stack->failSends) error = stack->failSends;
  // Holds only messages that ended well, so tests can compare it with what should have gone out.
  if (!error) sent.push_back(message);
  // Queued rather than called directly, so that the caller can have the handle before the delegate
  // is told about it.
  post([weak = weak_from_this(), handle, message, error] {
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
  return handle;
}

dizodi::detail::Result<void> SimulatedNetworkManager::setProxyFilterType(std::uint8_t filterType) {
  auto transmitter = transmitter_.lock();
  if (!transmitter) return pmesh::stackError("No transmitter");
  return transmitter->send(mesh::proxySetFilterType(filterType), pmesh::PduType::proxyConfiguration);
}

dizodi::detail::Result<void> SimulatedNetworkManager::addProxyFilterAddresses(
    const std::vector<pmesh::Address>& addresses) {
  auto transmitter = transmitter_.lock();
  if (!transmitter) return pmesh::stackError("No transmitter");
  const auto message = mesh::proxyAddAddresses(addresses);
  // The encoder yields nothing for a list it cannot put into a message, and nothing is sent then.
  if (!message) return pmesh::stackError("Invalid proxy filter addresses");
  return transmitter->send(*message, pmesh::PduType::proxyConfiguration);
}

pble::Bytes SimulatedNetworkManager::networkId() const {
  if (networkKeys.empty()) return {};
  const auto& k = networkKeys.front().key;
  // Skips the last eight bytes and takes the rest backwards: for a 16-byte key this is byte 7 down
  // to byte 0. The simulated network ID therefore follows directly from the first half of the key.
  return pble::Bytes(k.rbegin() + 8, k.rend());
}

// The address four times over: 0x0102 gives 01 02 01 02 01 02 01 02. Advertisements in a test must
// be built in the same way to match.
pble::Bytes SimulatedNetworkManager::nodeIdentityHash(std::uint16_t address) {
  pble::Bytes out;
  for (int i = 0; i < 4; ++i) putBe16(out, address);
  return out;
}

bool SimulatedNetworkManager::matchesNetworkId(const pble::Bytes& id) const {
  // Looks at each network key, while networkId() uses only the first.
  for (const auto& key : networkKeys) {
    if (pble::Bytes(key.key.rbegin() + 8, key.key.rend()) == id) return true;
  }
  return false;
}

bool SimulatedNetworkManager::matchesNodeIdentity(const pble::Bytes& hash, const pble::Bytes& random) const {
  // The simulated hash does not depend on the random part, so only its length is checked.
  if (random.size() != 8) return false;
  return std::any_of(nodes.begin(), nodes.end(), [&](const auto& n) { return nodeIdentityHash(n.first) == hash; });
}

void SimulatedNetworkManager::bearerDidDeliver(pmesh::Bearer&, const pble::Bytes& data, pmesh::PduType type) {
  if (type != pmesh::PduType::networkPdu) return;
  auto pdu = SimulatedNetworkPdu::decode(data);
  // Takes only messages for the provisioner's own address; before one is assigned, everything is
  // dropped.
  if (!pdu || !provisionerAddress || pdu->dst != *provisionerAddress) return;
  // The stack keeps what it learns of its nodes.
  if (auto message = mesh::decodeAccessMessage(pdu->access)) {
    auto it = nodes.find(pdu->src);
    if (it != nodes.end()) {
      if (auto composition = mesh::decodeCompositionData(*message)) {
        it->second.compositionDataReceived = true;
        it->second.versionIdentifier = composition->versionIdentifier;
        // Emptied first, so a composition received again replaces the elements instead of adding
        // to them.
        it->second.elements.clear();
        std::uint16_t address = pdu->src;
        for (const auto& e : composition->elements) {
          // Elements take consecutive addresses from the sender's: a node at 0x0010 with three
          // elements gets 0x0010, 0x0011 and 0x0012.
          pmesh::Element element{address++, e.location, {}};
          for (const auto& m : e.models) element.models.push_back({m.modelIdentifier, m.companyIdentifier});
          it->second.elements.push_back(std::move(element));
        }
      } else if (auto ttl = mesh::decodeDefaultTtlStatus(*message)) {
        it->second.defaultTtl = *ttl;
      }
    }
  }
  // Called after the node's record is updated, so the delegate reads the new values. It is also
  // told of messages from unknown senders and of payloads that did not decode.
  if (auto d = delegate_.lock()) d->messageReceived(pdu->access, pdu->src, pdu->dst);
}

}  // namespace dizodi::test
