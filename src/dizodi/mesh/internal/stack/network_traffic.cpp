// The network manager's traffic: sends through the transport of a network
// key, what the connection delivers (network PDUs, beacons, proxy
// configuration), the proxy filter client and the advertisement checks.
#include <algorithm>

#include "dizodi/mesh/access_messages.h"
#include "dizodi/mesh/internal/net/proxy_config.h"
#include "dizodi/mesh/internal/stack/log_text.h"
#include "dizodi/mesh/internal/stack/network_manager.h"

namespace dizodi::mesh::stack {

namespace {

// The status that answers a configuration message, when the stack waits
// for it; nothing for an application's message (its protocol is its own)
// and for a Node Reset.
std::optional<std::uint32_t> awaitedStatus(const pmesh::OutgoingMessage& message) {
  // A message with an application key index returns here, so `expectStatus` registers no wait for
  // it and it goes out once. An access payload too malformed to split into an opcode is treated
  // the same way.
  if (message.appKeyIndex) return std::nullopt;
  const auto opcode = net::splitOpcode(message.accessPayload);
  if (!opcode) return std::nullopt;
  switch (opcode->opcode) {
    case kCompositionDataGet:
      return kCompositionDataStatus;
    case kDefaultTtlGet:
      return kDefaultTtlStatus;
    case kAppKeyAdd:
      return kAppKeyStatus;
    case kNetworkTransmitSet:
      return kNetworkTransmitStatus;
    case kModelAppBind:
      return kModelAppStatus;
    case kModelSubscriptionAdd:
    // Both subscription messages share one status. Since pending waits are matched on destination
    // and status, a virtual address add to a node takes the place of a plain add still waiting on
    // that node.
    case kModelSubscriptionVirtualAddressAdd:
      return kModelSubscriptionStatus;
    default:
      return std::nullopt;
  }
}

net::MeshTransport::Outgoing outgoing(const pmesh::OutgoingMessage& message) {
  net::MeshTransport::Outgoing out;
  out.dst = message.destination;
  out.accessPayload = message.accessPayload;
  out.appKeyIndex = message.appKeyIndex;
  out.forceSegmented = message.segmented;
  out.ttl = message.ttl;
  return out;
}

}  // namespace

// ---- transport ----

net::MeshTransport* MeshNetworkManager::transport(std::optional<std::uint16_t> netKeyIndex) {
  // Transports are built on first use and kept in `transports_` under the key's index. An unknown
  // index, or no primary key, gives null, which callers must check. The map owns the object, so
  // the returned pointer must not be kept across `dropTransports()`.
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
    // The manager owns the transport, which owns these callbacks. A strong reference here would
    // form a cycle and keep the manager alive for good, so each callback locks a weak one and does
    // nothing once the manager is gone.
    std::weak_ptr<MeshNetworkManager> weak = weak_from_this();
    net::MeshTransport::Callbacks callbacks;
    callbacks.nextSequence = [weak]() -> std::optional<std::uint32_t> {
      auto self = weak.lock();
      return self ? self->nextSequence() : std::nullopt;
    };
    // A bearer failure is only logged here; the callback returns nothing, so the transport does
    // not learn from it that the PDU was not sent.
    callbacks.sendNetworkPdu = [weak](const dizodi::Bytes& pdu) {
      auto self = weak.lock();
      if (!self) return;
      auto transmitter = self->transmitter_.lock();
      const auto sent =
          transmitter ? transmitter->send(pdu, pmesh::PduType::networkPdu) : pmesh::stackError(kNoTransmitter);
      if (!sent.ok()) self->logLine(4, "Network PDU not sent: " + sent.error().description());
    };
    callbacks.accessReceived = [weak](const net::AccessMessage& message) {
      if (auto self = weak.lock()) self->onAccess(message);
    };
    slot = std::make_unique<net::MeshTransport>(queue_, key->keys, provisionerAddress_, timing_, std::move(callbacks));
    // A late-built transport has to catch up with what the manager already knows: application
    // keys, the nodes' device keys and the IV index. If no beacon has been accepted yet the index
    // stays unset, and `onBeacon` hands it over later.
    for (const auto& [index, app] : appKeys_) slot->setAppKey(index, app.key);
    for (const auto& n : nodes_) {
      if (n.deviceKey) slot->setDeviceKey(n.unicastAddress, *n.deviceKey);
    }
    if (auto iv = ivIndex_.current()) slot->setIvIndex(*iv, ivIndex_.ivUpdateInProgress());
  }
  return slot.get();
}

// With a known IV index `run` is called synchronously, before this returns. Otherwise exactly one
// of the two callbacks is meant to run: `onBeacon` takes the entry out and runs it, or the timer
// takes it out and expires it.
void MeshNetworkManager::whenIvIndexKnown(std::function<void()> run, std::function<void()> expire) {
  if (ivIndex_.current()) {
    run();
    return;
  }
  const auto id = nextWaitingId_++;
  Waiting waiting{id, std::move(run), std::move(expire), {}};
  // The timer finds its entry by id, because other entries may be added to or removed from the
  // deque in the meantime. An entry that `onBeacon` has already taken is not found, and the timer
  // does nothing.
  waiting.timer = queue_->postAfter(kBeaconWait, [weak = weak_from_this(), id] {
    auto self = weak.lock();
    if (!self) return;
    auto it = std::find_if(self->waiting_.begin(), self->waiting_.end(), [id](const Waiting& w) { return w.id == id; });
    if (it == self->waiting_.end()) return;
    // The callback is moved out and its entry erased before the call, so `expire` may change
    // `waiting_` without touching an entry in use.
    auto expire = std::move(it->expire);
    self->waiting_.erase(it);
    if (expire) expire();
  });
  waiting_.push_back(std::move(waiting));
}

// Errors returned from here concern what can be checked at once; they use up no handle and bring
// no delegate call. After a handle is returned, failures such as a missing beacon or a transport
// error reach the delegate through `reportSent`.
dizodi::detail::Result<pmesh::MessageHandle> MeshNetworkManager::send(const pmesh::OutgoingMessage& message) {
  if (!hasNetwork_ || !primaryKey()) return pmesh::stackError(kNoNetwork);
  if (transmitter_.expired()) return pmesh::stackError(kNoTransmitter);
  if (message.destination == 0) return pmesh::stackError(kInvalidDestination);
  if (message.appKeyIndex && !appKeys_.count(*message.appKeyIndex)) return pmesh::stackError(kNoApplicationKey);
  // Without an application key the message is sealed with the device key, which belongs to one
  // node. The destination must therefore be the unicast address of a node known here whose device
  // key is held; a group address is refused.
  if (!message.appKeyIndex) {
    const auto n = node(message.destination);
    if (!net::isUnicast(message.destination) || !n || !n->deviceKey) return pmesh::stackError(kNoDeviceKey);
  }
  const auto handle = nextHandle_++;
  // Before the first copy: a copy that fails at once ends the wait too.
  expectStatus(handle, message);
  std::weak_ptr<MeshNetworkManager> weak = weak_from_this();
  whenIvIndexKnown(
      [weak, message, handle] {
        if (auto self = weak.lock()) self->transmit(message, handle);
      },
      [weak, message, handle] {
        if (auto self = weak.lock()) self->reportSent(handle, message, net::describe(net::TransportError::noIvIndex));
      });
  return handle;
}

void MeshNetworkManager::expectStatus(pmesh::MessageHandle handle, const pmesh::OutgoingMessage& message) {
  const auto status = awaitedStatus(message);
  if (!status) return;
  // At most one wait is kept per destination and status, as an incoming status could not tell two
  // apart. Example: a second Default TTL Get to 0x0005 cancels the first one's request and removes
  // its entry before registering its own.
  for (auto it = awaited_.begin(); it != awaited_.end();) {
    if (it->second.destination == message.destination && it->second.status == *status) {
      acknowledged_.cancel(it->second.request);
      it = awaited_.erase(it);
    } else {
      ++it;
    }
  }
  std::weak_ptr<MeshNetworkManager> weak = weak_from_this();
  // The count is shared so that copies of the callback see the same number. The first call finds
  // 0, raises it to 1 and returns; the second finds 1 and calls `resend`.
  auto copies = std::make_shared<int>(0);
  const auto request = acknowledged_.expect(
      message.destination, *status,
      [weak, handle, message, copies] {
        // The first copy is send()'s own.
        if ((*copies)++ == 0) return;
        if (auto self = weak.lock()) self->resend(handle, message);
      },
      [weak, handle, message](std::optional<net::AccessMessage> answer) {
        auto self = weak.lock();
        if (!self) return;
        // The entry goes first, so that the `reportSent` below finds nothing in `awaited_` and
        // does not cancel a request that is just ending.
        self->awaited_.erase(handle);
        if (!answer) self->reportSent(handle, message, std::string(kNoAnswer));
      });
  awaited_[handle] = Awaited{request, message.destination, *status};
}

void MeshNetworkManager::resend(pmesh::MessageHandle handle, const pmesh::OutgoingMessage& message) {
  // A copy is skipped while the original or an earlier copy is still with a transport, or while
  // the message has no IV index to go out with. Skipping leaves `awaited_` alone, so the wait for
  // the status goes on.
  if (inFlight_.count(handle) || resending_.count(handle) || !ivIndex_.current()) return;
  auto* t = transport();
  if (!t) return;
  const auto opcode = net::splitOpcode(message.accessPayload);
  logLine(2, "Message " + std::to_string(handle) + " sent again: no status yet");
  // `sending_` describes the message only for the duration of the `send` call below, as in
  // `transmit`.
  sending_ = Sending{opcode ? opcode->opcode : 0, message.destination, message.accessPayload.size()};
  resending_.insert(handle);
  std::weak_ptr<MeshNetworkManager> weak = weak_from_this();
  // The message was reported sent: a copy's fate is only logged.
  t->send(outgoing(message), [weak, handle](std::optional<net::TransportError> error) {
    auto self = weak.lock();
    if (!self) return;
    self->resending_.erase(handle);
    if (error) self->logLine(3, "Copy of message " + std::to_string(handle) + " failed: " + net::describe(*error));
  });
  sending_.reset();
}

void MeshNetworkManager::transmit(const pmesh::OutgoingMessage& message, pmesh::MessageHandle handle) {
  // No index is passed, so access messages go out under the primary network key.
  auto* t = transport();
  if (!t) {
    reportSent(handle, message, std::string(kNoNetwork));
    return;
  }
  const auto opcode = net::splitOpcode(message.accessPayload);
  // Logged with its (first) sequence number when the transport takes one.
  sending_ = Sending{opcode ? opcode->opcode : 0, message.destination, message.accessPayload.size()};
  // Recorded before the transport gets the message: the completion below reports only handles it
  // can erase from `inFlight_`, and it could run before `send` returns.
  inFlight_.emplace(handle, message);
  std::weak_ptr<MeshNetworkManager> weak = weak_from_this();
  t->send(outgoing(message), [weak, message, handle](std::optional<net::TransportError> error) {
    auto self = weak.lock();
    // A message of a dropped transport was already reported.
    if (!self || self->inFlight_.erase(handle) == 0) return;
    self->reportSent(handle, message, error ? std::optional<std::string>(net::describe(*error)) : std::nullopt);
  });
  // Cleared once the transport has returned, so that a sequence number taken later for other
  // traffic is not logged as this message's.
  sending_.reset();
}

void MeshNetworkManager::dropTransports() {
  transports_.clear();
  // `inFlight_` is emptied before anything is reported. A completion that comes later for one of
  // these handles erases nothing and returns, so the message is not reported twice.
  for (const auto& [handle, message] : std::exchange(inFlight_, {})) reportSent(handle, message, kNetworkChanged);
}

void MeshNetworkManager::reportSent(pmesh::MessageHandle handle, const pmesh::OutgoingMessage& message,
                                    std::optional<std::string> error) {
  // Success leaves the wait in place, because a message that was sent may still need its status.
  // Only an error ends it here.
  if (error) {
    logLine(4, "Message " + std::to_string(handle) + " failed: " + *error);
    // A message that failed awaits no status.
    if (auto it = awaited_.find(handle); it != awaited_.end()) {
      acknowledged_.cancel(it->second.request);
      awaited_.erase(it);
    }
  }
  // The delegate is called from the queue and not from here, since this may run inside `send()`,
  // before the caller has the handle. The delegate is looked up when the task runs, so one set in
  // the meantime gets the call.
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
  // Network PDUs are decrypted with a nonce that includes the IV index, so nothing can be read
  // before a beacon has supplied it. Such PDUs are dropped, not kept.
  if (!ivIndex_.current()) return;
  // The indexes are copied because receiving a PDU can reach the delegate, which may change the
  // keys. `transport(index)` looks each one up again and gives null for a key removed meanwhile.
  std::vector<std::uint16_t> indexes;
  for (const auto& [index, key] : netKeys_) indexes.push_back(index);
  for (const auto index : indexes) {
    if (auto* t = transport(index)) t->receive(data);
  }
}

void MeshNetworkManager::onBeacon(const pmesh::Bytes& data) {
  for (const auto& [index, key] : netKeys_) {
    const auto beacon = net::verifySecureBeacon(key.keys, data);
    // The beacon does not authenticate under this key, so the next one is tried. The first key
    // that fits decides, and the function returns from within the loop.
    if (!beacon) continue;
    const auto before = ivIndex_.current();
    // A refused beacon changes nothing: the transports keep their index, and waiting sends stay
    // queued until an accepted beacon or their time-out.
    if (!ivIndex_.accept(*beacon)) {
      logLine(3, "Secure network beacon refused: IV index " + hexText(beacon->ivIndex, 8));
      return;
    }
    const auto iv = *ivIndex_.current();
    // The transports need the index before the waiting sends run below, as those hand messages to
    // them straight away.
    for (auto& [netIndex, transport] : transports_) transport->setIvIndex(iv, ivIndex_.ivUpdateInProgress());
    if (before != ivIndex_.current()) logLine(2, "IV index " + hexText(iv, 8) + " from a secure network beacon");
    // The queue is swapped out first, so a callback that adds a new wait does not disturb this
    // loop. The sends run in the order they were queued.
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
  // Keys are tried until one opens the PDU. A filter status is only logged; it is not compared
  // with the filter that was asked for.
  for (const auto& [index, key] : netKeys_) {
    const auto received = net::openProxyConfig(key.keys, *iv, data);
    if (!received) continue;
    if (const auto* status = std::get_if<net::FilterStatus>(&received->message)) {
      logLine(2, std::string("Proxy filter status from ") + hexText(received->src, 4) + ": " +
                     (status->type == net::FilterType::inclusion ? "inclusion" : "exclusion") + " list, " +
                     std::to_string(status->listSize) + " address(es)");
    }
    return;
  }
}

void MeshNetworkManager::onAccess(const net::AccessMessage& message) {
  logLine(1, "Received opcode " + hexText(message.opcode, 4) + " from " + hexText(message.src, 4) + " to " +
                 hexText(message.dst, 4) + ", length " + std::to_string(message.parameters.size()));
  // The order matters to the receiver: the node record is up to date and the status has been
  // offered to the pending requests before the delegate hears of the message, so it can read the
  // new composition or TTL from `node()`.
  updateNode(message);
  // Only messages under a device key can answer a configuration request; one under an application
  // key never ends a wait.
  if (message.deviceKey) acknowledged_.offer(message);
  const auto payload = net::accessPayload(message.opcode, message.parameters);
  if (!payload) return;
  if (auto d = delegate_.lock()) d->messageReceived(*payload, message.src, message.dst);
}

void MeshNetworkManager::updateNode(const net::AccessMessage& message) {
  // Node records change only on messages under the device key whose source is the node's own
  // unicast address. The change is made in memory; nothing is saved here.
  if (!message.deviceKey) return;
  auto it =
      std::find_if(nodes_.begin(), nodes_.end(), [&](const pmesh::Node& n) { return n.unicastAddress == message.src; });
  if (it == nodes_.end()) return;
  const ::dizodi::mesh::AccessMessage access{message.opcode, message.parameters};
  if (message.opcode == kCompositionDataStatus) {
    const auto composition = decodeCompositionData(access);
    // A composition that does not decode leaves the record as it was, which is why decoding comes
    // before the `clear()` below.
    if (!composition) return;
    it->compositionDataReceived = true;
    it->versionIdentifier = composition->versionIdentifier;
    // Cleared so that a repeated status replaces the elements and does not append to them.
    it->elements.clear();
    pmesh::Address address = it->unicastAddress;
    for (const auto& e : composition->elements) {
      pmesh::Element element;
      // Elements take consecutive addresses from the node's unicast address, in composition order:
      // three elements on a node at 0x0005 get 0x0005, 0x0006 and 0x0007.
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

dizodi::detail::Result<void> MeshNetworkManager::sendProxyConfig(const std::string& what,
                                                                 net::ProxyConfigMessage message) {
  if (!hasNetwork_ || !primaryKey()) return pmesh::stackError(kNoNetwork);
  if (transmitter_.expired()) return pmesh::stackError(kNoTransmitter);
  // Encoded once just to refuse an invalid message while the caller can still be told. The PDU
  // itself is sealed later, when the IV index is known.
  if (!net::encodeProxyConfig(message)) return pmesh::stackError(kInvalidFilter);
  std::weak_ptr<MeshNetworkManager> weak = weak_from_this();
  whenIvIndexKnown(
      [weak, what, message] {
        auto self = weak.lock();
        if (!self) return;
        // Key, sequence number and transmitter are fetched at sending time, since they may have
        // changed during the wait for a beacon. If one is missing the message is dropped without a
        // report.
        const auto* key = self->primaryKey();
        const auto seq = self->nextSequence();
        auto transmitter = self->transmitter_.lock();
        if (!key || !seq || !transmitter) return;
        // The transmit IV index is used here because it can differ from the current one while an
        // IV update is in progress. It is set by this point, as the callback runs only once an
        // index is known.
        const auto pdu = net::sealProxyConfig(key->keys, *self->ivIndex_.transmitIvIndex(), *seq,
                                              self->provisionerAddress_, message);
        if (!pdu) return;
        self->logLine(
            1, "Proxy configuration " + what + " seq " + hexText(*seq, 6) + ", length " + std::to_string(pdu->size()));
        if (auto sent = transmitter->send(*pdu, pmesh::PduType::proxyConfiguration); !sent.ok()) {
          self->logLine(4, "Proxy configuration not sent: " + sent.error().description());
        }
      },
      [weak, what] {
        if (auto self = weak.lock()) {
          self->logLine(4,
                        "Proxy configuration " + what + " dropped: " + net::describe(net::TransportError::noIvIndex));
        }
      });
  // Success means the message was accepted, not that it was sent; later failures appear only in
  // the log.
  return {};
}

dizodi::detail::Result<void> MeshNetworkManager::setProxyFilterType(std::uint8_t filterType) {
  // Checked before the cast so that no value outside the two filter types reaches the enum: 0x02
  // is refused here.
  if (filterType > 0x01) return pmesh::stackError(kInvalidFilter);
  return sendProxyConfig("set filter type", net::SetFilterType{static_cast<net::FilterType>(filterType)});
}

dizodi::detail::Result<void> MeshNetworkManager::addProxyFilterAddresses(const std::vector<pmesh::Address>& addresses) {
  return sendProxyConfig("add addresses", net::AddAddresses{addresses});
}

bool MeshNetworkManager::matchesNetworkId(const pmesh::Bytes& networkId) const {
  for (const auto& [index, key] : netKeys_) {
    // The sizes are compared first because `std::equal` is bounded by its first range only, and a
    // longer id would read past the key's.
    if (networkId.size() == key.keys.networkId.size() &&
        std::equal(networkId.begin(), networkId.end(), key.keys.networkId.begin())) {
      return true;
    }
  }
  return false;
}

bool MeshNetworkManager::matchesNodeIdentity(const pmesh::Bytes& hash, const pmesh::Bytes& random) const {
  if (hash.size() != 8 || random.size() != 8) return false;
  // The rebuilt service data is 17 bytes: the leading byte, 8 of hash and 8 of random. The size
  // check above keeps both parts at their fixed offsets.
  pmesh::Bytes serviceData{0x01};
  serviceData.insert(serviceData.end(), hash.begin(), hash.end());
  serviceData.insert(serviceData.end(), random.begin(), random.end());
  // The hash does not name its node, so each network key is tried with each known node's unicast
  // address until one pair matches. The cost grows with keys times nodes, and a node not in
  // `nodes_` cannot match.
  for (const auto& [index, key] : netKeys_) {
    for (const auto& n : nodes_) {
      if (net::matchesNodeIdentity(key.keys, n.unicastAddress, serviceData)) return true;
    }
  }
  return false;
}

}  // namespace dizodi::mesh::stack
