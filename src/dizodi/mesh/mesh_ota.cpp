/*
 * Writes a firmware image to one mesh node over Bluetooth, or for LocateDevice sends just the
 * start and end messages and hands the peripheral back. start opens the proxy bearer, its opening
 * leads to the link, and the link to the discovery of two characteristics, after which delayed
 * steps do the writing. progress_ records how far this has come; the start timeout, the discovery
 * and the disconnect handler all decide by it. The completion handler is emptied on first use, so
 * the first result is the one the owner gets.
 */
#include "dizodi/mesh/mesh_ota.h"

#include <algorithm>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/log.h"
#include "dizodi/mesh/access_messages.h"
#include "dizodi/mesh/delayed_step.h"
#include "dizodi/mesh/mesh_network_builder.h"

namespace pble = dizodi::platform::ble;
namespace pmesh = dizodi::platform::mesh;

namespace {
void otaLog(std::string_view line) { dizodi::logLine(std::string("DIZodi mesh OTA: ").append(line)); }

// Compares by number, so the enum's values must stay in the order of the steps.
bool atMost(KVXSigGattOTAProgress a, KVXSigGattOTAProgress b) {
  return static_cast<std::int64_t>(a) <= static_cast<std::int64_t>(b);
}
}  // namespace

// The CRC-16 with start value 0xFFFF and reflected polynomial 0xA001, as used by Modbus: the text
// "123456789" gives 0x4B37. A count beyond the data is cut to its length, and no data gives
// 0xFFFF.
std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::size_t count) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < std::min(count, bytes.size()); ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// The object must belong to a shared_ptr before it is passed on as delegate, link user and logger.
// Without a usable network the manager stays null; start then refuses an OTA, but LocateDevice can
// still run.
std::shared_ptr<KVXMeshOTA> KVXMeshOTA::make(std::shared_ptr<KVXBleInstance> ble, const KVXDevice& hub,
                                             std::shared_ptr<Peripheral> peripheral, KVXMeshEngineAction action,
                                             std::optional<std::vector<std::uint8_t>> otaData,
                                             std::function<void(std::shared_ptr<Peripheral>)> didIdentify,
                                             std::function<void(std::int64_t)> didUpdateProgessing,
                                             std::function<void(bool)> didOtaCompletion) {
  std::shared_ptr<KVXMeshOTA> ota(new KVXMeshOTA());
  ota->centralManager_ = ble ? ble->centralManager() : nullptr;
  if (ota->centralManager_) ota->centralManager_->setDelegate(ota);
  ota->action_ = action;
  ota->hub_ = hub;
  ota->detectedPeripheral_ = std::move(peripheral);
  if (ota->detectedPeripheral_) {
    ota->link_ = pble::PeripheralLink::of(ota->detectedPeripheral_);
    ota->link_->addUser(ota);
    if (auto stack = pmesh::meshStack()) ota->proxy_ = stack->makeProxyBearer(ota->detectedPeripheral_);
  }
  ota->didIdentifyHandler_ = std::move(didIdentify);
  ota->didUpdateProgessing_ = std::move(didUpdateProgessing);
  ota->didOtaCompletionHandler_ = std::move(didOtaCompletion);
  ota->meshNetworkManager_ = dizodi::mesh::buildMeshNetwork(hub, ota);
  if (ota->meshNetworkManager_) {
    ota->setupNetworkConnection();
    ota->meshNetworkManager_->setLocalSequenceNumbers(0xFFFFFFFF);
  }
  ota->otaData_ = otaData.value_or(std::vector<std::uint8_t>{});
  return ota;
}

KVXMeshOTA::~KVXMeshOTA() {
  otaLog("deinit KVXMeshOTA");
  for (auto& t : timers_) t.cancel();
  if (proxy_) proxy_->close();
  if (link_) link_->removeUser(this);
}

// Joins manager and connection in both directions before opening: received data goes to the
// manager, and its own messages leave through the connection. It uses shared_from_this, so it
// cannot be called from the constructor.
void KVXMeshOTA::setupNetworkConnection() {
  connection_ = KVXNetworkConnection::make(meshNetworkManager_);
  KVXNetworkConnection::storeConnectionMode(false);
  connection_->setDataDelegate(meshNetworkManager_);
  connection_->setLogger(shared_from_this());
  meshNetworkManager_->setTransmitter(connection_);
  connection_->open();
}

// Keeps each timer so that close and the destructor can cancel it. The step gets a weak pointer,
// so waiting steps do not keep the object alive.
void KVXMeshOTA::later(double seconds, std::function<void(KVXMeshOTA&)> step) {
  timers_.push_back(dizodi::mesh::runLater<KVXMeshOTA>(weak_from_this(), seconds, std::move(step)));
}

// An OTA needs a network and an image of 1 to kMaxImageSize bytes, and otherwise reports failure
// at once. With the proxy already open a second call does nothing, so no second timeout is
// started.
void KVXMeshOTA::start() {
  if (action_ == KVXMeshEngineAction::OTA &&
      (!meshNetworkManager_ || otaData_.empty() || otaData_.size() > kMaxImageSize)) {
    report(false);
    return;
  }
  if (!proxy_ || proxy_->isOpen()) return;
  later(30.0, [](KVXMeshOTA& self) {
    // Relies on sendStartOTAMessage ranking after startOTATransfer: once sendStartOTA has run,
    // this timeout no longer applies.
    if (!atMost(self.progress_, KVXSigGattOTAProgress::startOTATransfer)) return;
    otaLog("no start message in 30 s");
    if (self.action_ == KVXMeshEngineAction::LocateDevice) {
      if (auto timedOut = std::exchange(self.didTimeOut, nullptr)) timedOut();
    } else {
      self.report(false);
    }
    self.disconnectNode();
  });
  proxy_->setDelegate(shared_from_this());
  proxy_->open();
}

// Drops the handlers before disconnecting, so that the disconnect this causes is not reported to
// the owner as a failure.
void KVXMeshOTA::close() {
  didOtaCompletionHandler_ = nullptr;
  didIdentifyHandler_ = nullptr;
  didUpdateProgessing_ = nullptr;
  didTimeOut = nullptr;
  for (auto& t : timers_) t.cancel();
  disconnectNode();
}

// Empties the handler before calling it; later results, or a call back into this object, find
// nothing to call.
void KVXMeshOTA::report(bool ok) {
  if (auto handler = std::exchange(didOtaCompletionHandler_, nullptr)) handler(ok);
}

void KVXMeshOTA::disconnectNode() {
  if (proxy_) proxy_->close();
  if (link_) link_->close(this);
}

// A write without response is not acknowledged, so the senders ask here first whether the
// peripheral can take one now.
bool KVXMeshOTA::canWrite() const {
  return detectedPeripheral_ && nodeConnected_ && otaCharacteristic_ &&
         detectedPeripheral_->canSendWriteWithoutResponse();
}

// ---- connecting the node ----

void KVXMeshOTA::bearerDidConnect(pmesh::Bearer&) { otaLog("Discovering services..."); }
void KVXMeshOTA::bearerDidDiscoverServices(pmesh::Bearer&) { otaLog("Initializing..."); }
void KVXMeshOTA::bearerDidClose(pmesh::Bearer&, const std::optional<std::string>&) { otaLog("bearer didClose..."); }

// The progress handler gets -2 here and -1 in nodeConnected, which mark the stages before the
// percentages.
void KVXMeshOTA::bearerDidOpen(pmesh::Bearer&) {
  otaLog("bearerDidOpen...");
  if (connection_) connection_->use(proxy_);
  if (didUpdateProgessing_) didUpdateProgessing_(-2);
  later(1.0, [](KVXMeshOTA& self) {
    if (self.link_) (void)self.link_->open(self.shared_from_this());
  });
}

// The connection can be reported by the central manager or by the link, and both end in
// nodeConnected. The manager's report names a peripheral, so others are filtered out.
void KVXMeshOTA::didConnect(const std::shared_ptr<Peripheral>& peripheral) {
  if (peripheral == detectedPeripheral_) nodeConnected();
}

void KVXMeshOTA::linkDidConnect(Peripheral&) { nodeConnected(); }

void KVXMeshOTA::nodeConnected() {
  otaLog("didconnect to " + detectedPeripheral_->name().value_or(""));
  nodeConnected_ = true;
  progress_ = KVXSigGattOTAProgress::peripheralConnected;
  if (didUpdateProgessing_) didUpdateProgessing_(-1);
  detectedPeripheral_->discoverServices();
  progress_ = KVXSigGattOTAProgress::discoveringPeripheralServicesAndCharacteristics;
}

void KVXMeshOTA::didDiscoverServices(Peripheral& peripheral, const std::optional<std::string>& error) {
  // The link also reports the proxy bearer's discoveries; ours start once connected.
  if (!nodeConnected_) return;
  if (error) {
    otaLog("Error discovering services: " + *error);
    return;
  }
  for (const auto& service : peripheral.services()) peripheral.discoverCharacteristics(service);
}

// Called once per service, so the two characteristics may turn up in different calls. The work
// starts when both are known.
void KVXMeshOTA::didDiscoverCharacteristics(Peripheral& peripheral, const std::string& service,
                                            const std::optional<std::string>&) {
  if (!nodeConnected_) return;
  for (const auto& c : peripheral.characteristics(service).value_or(std::vector<std::string>{})) {
    if (c == pble::normalizedUuid(kOtaCharacteristic)) {
      otaCharacteristic_ = c;
      otaLog("-------- set OTACharacteristic");
    } else if (c == pble::normalizedUuid(kProxyDataIn)) {
      peripheral.setNotifyValue(true, c);
      proxyInCharacteristic_ = c;
      otaLog("-------- set PROXY_InCharacteristic");
    }
  }
  // The progress test stops reports of further services from starting a second run.
  if (!otaCharacteristic_ || !proxyInCharacteristic_ ||
      !atMost(progress_, KVXSigGattOTAProgress::discoveringPeripheralServicesAndCharacteristics)) {
    return;
  }
  progress_ = KVXSigGattOTAProgress::startOTATransfer;
  if (action_ == KVXMeshEngineAction::OTA) {
    // An inclusion filter passes on only listed addresses, so 0xFFFF, the address of all nodes, is
    // added a second later. The transfer starts after both; with the pause in startOTATransfer the
    // first data packet leaves about four seconds from here.
    if (meshNetworkManager_) (void)meshNetworkManager_->setProxyFilterType(dizodi::mesh::kFilterTypeInclusion);
    later(1.0, [](KVXMeshOTA& self) {
      if (self.meshNetworkManager_) (void)self.meshNetworkManager_->addProxyFilterAddresses({0xFFFF});
    });
    later(2.0, [](KVXMeshOTA& self) { self.startOTATransfer(); });
  } else if (action_ == KVXMeshEngineAction::LocateDevice) {
    // The start message goes out after 1 second, the end message after 1.5 and the disconnect
    // after 2, with no image data between them.
    later(1.0, [](KVXMeshOTA& self) {
      if (self.detectedPeripheral_) self.sendStartOTA();
    });
    later(1.5, [](KVXMeshOTA& self) {
      if (self.detectedPeripheral_) self.sendEndOTA();
    });
    later(2.0, [](KVXMeshOTA& self) {
      if (!self.detectedPeripheral_) return;
      self.disconnectNode();
      if (auto identify = std::exchange(self.didIdentifyHandler_, nullptr)) identify(self.detectedPeripheral_);
    });
  }
}

void KVXMeshOTA::didDisconnect(const std::shared_ptr<Peripheral>& peripheral, const std::optional<std::string>&) {
  if (peripheral == detectedPeripheral_) nodeDisconnected();
}

void KVXMeshOTA::linkDidClose(Peripheral&, const std::optional<std::string>&) { nodeDisconnected(); }

void KVXMeshOTA::nodeDisconnected() {
  nodeConnected_ = false;
  otaLog("didDisconnectPeripheral: " + detectedPeripheral_->name().value_or(""));
  // After the end message the node is expected to leave, so this is no failure; the timer in
  // sendOTAPackages still reports success.
  if (progress_ == KVXSigGattOTAProgress::sendEndOTAMessage) return;
  report(false);
  disconnectNode();
}

// ---- the transfer ----

void KVXMeshOTA::startOTATransfer() {
  sendStartOTA();
  later(2.0, [](KVXMeshOTA& self) { self.sendOTAPackages(); });
}

// Counts refused writes in a row, as each possible write sets the count back to 0. The tenth
// reports failure, disconnects and returns true, which tells the start and end senders not to try
// again. At 0.05 seconds apart that is about half a second.
bool KVXMeshOTA::refused() {
  ++sendGATTMessageAttemptCount_;
  if (sendGATTMessageAttemptCount_ < 10) return false;
  report(false);
  disconnectNode();
  return true;
}

void KVXMeshOTA::sendStartOTA() {
  if (!otaCharacteristic_) return;
  progress_ = KVXSigGattOTAProgress::sendStartOTAMessage;
  const std::vector<std::uint8_t> message{0x01, 0xFF};
  otaLog("========== sendStartOTA " + bytesToHexString(message));
  if (canWrite()) {
    sendGATTMessageAttemptCount_ = 0;
    detectedPeripheral_->writeValue(message, *otaCharacteristic_, pble::WriteType::withoutResponse);
  } else if (nodeConnected_ && !refused()) {
    // Retried like a packet.
    later(0.05, [](KVXMeshOTA& self) { self.sendStartOTA(); });
  }
}

// Tells the node the index of the last packet, low byte first, followed by its bitwise inverse as
// a check. For index 5 the message is 02 FF 05 00 FA FF.
void KVXMeshOTA::sendEndOTA() {
  if (!otaCharacteristic_) return;
  // Set before the write, because nodeDisconnected reads it to tell an expected disconnect from a
  // failure.
  progress_ = KVXSigGattOTAProgress::sendEndOTAMessage;
  const auto index = static_cast<std::uint16_t>(static_cast<std::int16_t>(otaIndex_));
  const auto inverse = static_cast<std::uint16_t>(~index);
  const std::vector<std::uint8_t> message{0x02,
                                          0xFF,
                                          static_cast<std::uint8_t>(index & 0xFF),
                                          static_cast<std::uint8_t>(index >> 8),
                                          static_cast<std::uint8_t>(inverse & 0xFF),
                                          static_cast<std::uint8_t>(inverse >> 8)};
  otaLog("========== send end OTA: " + bytesToHexString(message));
  if (canWrite()) {
    sendGATTMessageAttemptCount_ = 0;
    detectedPeripheral_->writeValue(message, *otaCharacteristic_, pble::WriteType::withoutResponse);
  } else if (nodeConnected_ && !refused()) {
    later(0.05, [](KVXMeshOTA& self) { self.sendEndOTA(); });
  }
}

// Builds a 20-byte packet: two bytes of index, 16 of data and two of CRC, numbers low byte first.
// A last chunk of 5 bytes fills positions 2 to 6 and leaves 7 to 17 at 0xFF. The CRC covers the
// first 18 bytes, padding included, so it has to be computed last.
void KVXMeshOTA::sendOTAPacket(std::span<const std::uint8_t> chunk, std::int64_t index) {
  if (!otaCharacteristic_) return;
  std::vector<std::uint8_t> packet(20, 0xFF);
  std::copy_n(chunk.begin(), std::min<std::size_t>(chunk.size(), 16), packet.begin() + 2);
  packet[0] = static_cast<std::uint8_t>(index & 0xFF);
  packet[1] = static_cast<std::uint8_t>((index >> 8) & 0xFF);
  const auto crc = crc16(packet, 18);
  packet[18] = static_cast<std::uint8_t>(crc & 0xFF);
  packet[19] = static_cast<std::uint8_t>(crc >> 8);
  if (canWrite()) detectedPeripheral_->writeValue(packet, *otaCharacteristic_, pble::WriteType::withoutResponse);
}

// Sends one packet per call and schedules itself again. An image of 40 bytes goes out as 16, 16
// and 8 bytes with progress 40, 80 and 100, and the fourth call finds nothing left and sends the
// end message.
void KVXMeshOTA::sendOTAPackages() {
  if (isStopOTA_ || !detectedPeripheral_ || !nodeConnected_) return;
  const auto remaining = otaData_.size() - offset_;
  if (remaining == 0) {
    sendEndOTA();
    // Leaves time for retries of the end message. If those have already failed, report has used up
    // the handler and this success goes nowhere.
    later(3.0, [](KVXMeshOTA& self) {
      self.disconnectNode();
      self.report(true);
    });
    return;
  }
  ++otaIndex_;
  const auto n = std::min<std::size_t>(remaining, 16);
  const std::span<const std::uint8_t> chunk(otaData_.data() + offset_, n);
  offset_ += n;
  const float percent = static_cast<float>(offset_) * 100.0f / static_cast<float>(otaData_.size());
  otaLog("--- send ota data: " + std::to_string(percent));
  if (didUpdateProgessing_) didUpdateProgessing_(static_cast<std::int64_t>(percent));
  if (canWrite()) {
    sendGATTMessageAttemptCount_ = 0;
    sendOTAPacket(chunk, otaIndex_);
    later(0.001, [](KVXMeshOTA& self) { self.sendOTAPackages(); });
    return;
  }
  refused();
  // Holds back other calls until the retry below clears it.
  isStopOTA_ = true;
  later(0.05, [n](KVXMeshOTA& self) {
    otaLog("+++++++retry....");
    self.isStopOTA_ = false;
    // Index and offset were moved on before the write, so both go back by one packet and the same
    // data is sent again under the same index.
    --self.otaIndex_;
    self.offset_ -= n;
    self.sendOTAPackages();
  });
}

void KVXMeshOTA::log(std::string_view category, int level, std::string_view message) {
  otaLog(std::string(category) + " [" + std::to_string(level) + "] " + std::string(message));
}
