/*
 * Carries access messages over the network layer, splitting long ones into segments and rebuilding
 * those that arrive. A send encrypts the payload with an application or device key; segments to a
 * unicast address are kept until they are acknowledged, refused or timed out. A received PDU
 * passes network decryption, an address filter and a replay check before it reaches the
 * acknowledgement, single message or reassembly path. Both directions share the IV index, the key
 * tables and the sequence source, so a send fails unless the IV index and a matching key are
 * already set. Timers and completions run from the scheduler queue.
 */
#include "dizodi/mesh/internal/net/transport.h"

#include <algorithm>

namespace dizodi::mesh::net {

namespace {

constexpr std::chrono::milliseconds kPerHop{50};

// Puts the IV index above the 24-bit sequence number, so plain comparison orders messages by IV
// index first. Index 1 with SEQ 5 gives 0x1000005.
std::uint64_t seqAuthKey(std::uint32_t ivIndex, std::uint32_t seq) { return (std::uint64_t{ivIndex} << 24) | seq; }

// One bit for each segment: 3 gives 0b111. A count of 32 needs its own case because shifting a
// 32-bit value by 32 is undefined.
std::uint32_t fullMask(std::size_t count) { return count >= 32 ? 0xffffffffu : ((1u << count) - 1); }

}  // namespace

const char* describe(TransportError error) {
  switch (error) {
    case TransportError::noIvIndex:
      return "Mesh: no IV index from a secure network beacon";
    case TransportError::noKey:
      return "Mesh: no key for the message";
    case TransportError::sequenceExhausted:
      return "Mesh: sequence numbers exhausted";
    case TransportError::tooLong:
      return "Mesh: message too long";
    case TransportError::invalidAddress:
      return "Mesh: invalid destination address";
    case TransportError::busy:
      return "Mesh: the node is busy";
    case TransportError::timeout:
      return "Mesh: no acknowledgement in time";
  }
  return "Mesh: transport error";
}

// State of one segmented message to a unicast address, from its first transmission until
// endOutgoing. Bit i of acknowledged stands for segments[i].
struct MeshTransport::OutgoingMessage {
  std::uint16_t dst = 0;
  std::uint8_t ttl = 0;
  std::vector<dizodi::Bytes> segments;  // lower transport PDUs
  std::uint32_t acknowledged = 0;
  int retransmissionsLeft = 0;
  platform::TimerHandle transmissionTimer;
  platform::TimerHandle incompleteTimer;
  Completion completion;
};

// One message being reassembled. The fields copied from its first received segment must match in
// every later one, and bit i of received is set exactly when segments[i] is filled.
struct MeshTransport::IncomingMessage {
  std::uint32_t ivIndex = 0;
  std::uint32_t seqAuth = 0;
  std::uint16_t seqZero = 0;
  std::uint8_t segN = 0;
  bool szmic = false;
  bool akf = false;
  std::uint8_t aid = 0;
  std::uint16_t dst = 0;
  std::uint8_t ttl = 0;
  std::vector<std::optional<dizodi::Bytes>> segments;
  std::uint32_t received = 0;
  platform::TimerHandle ackTimer;
  platform::TimerHandle incompleteTimer;
};

MeshTransport::MeshTransport(std::shared_ptr<platform::Scheduler> queue, const NetworkKeys& keys, std::uint16_t address,
                             TransportTiming timing, Callbacks callbacks)
    : queue_(std::move(queue)), keys_(keys), address_(address), timing_(timing), callbacks_(std::move(callbacks)) {}

// The timer callbacks capture this, so they are cancelled before the maps go away. Completions of
// messages still open are not called.
MeshTransport::~MeshTransport() {
  for (auto& [key, m] : outgoing_) {
    m->transmissionTimer.cancel();
    m->incompleteTimer.cancel();
  }
  for (auto& [src, m] : incoming_) {
    m->ackTimer.cancel();
    m->incompleteTimer.cancel();
  }
  for (auto& [node, key] : deviceKeys_) crypto::wipe(key);
  for (auto& [index, key] : appKeys_) crypto::wipe(key);
}

void MeshTransport::setDeviceKey(std::uint16_t node, const crypto::Key& key) { deviceKeys_[node] = key; }
void MeshTransport::setAppKey(std::uint16_t index, const crypto::Key& key) { appKeys_[index] = key; }

// Adds 50 ms for each hop the TTL allows, so a TTL of 5 lengthens the base interval by 250 ms.
std::chrono::milliseconds MeshTransport::perHop(std::chrono::milliseconds base, std::uint8_t ttl) const {
  return base + kPerHop * ttl;
}

void MeshTransport::finish(Completion completion, std::optional<TransportError> result) {
  if (!completion) return;
  // Completions run from the queue, never inside the caller's send().
  queue_->post([completion = std::move(completion), result] { completion(result); });
}

bool MeshTransport::sendLower(bool ctl, std::uint8_t ttl, std::uint16_t dst, std::span<const std::uint8_t> lower,
                              std::optional<std::uint32_t> seq) {
  // Without a given number this draws a fresh one. Callers pass one only when the payload was
  // encrypted under it, since the receiver needs the same SEQ to rebuild the nonce.
  if (!seq) seq = callbacks_.nextSequence ? callbacks_.nextSequence() : std::nullopt;
  if (!seq || *seq > kMaxSequence || !ivIndex_) return false;
  const auto pdu = encodeNetworkPdu(keys_, transmitIvIndex_, NetworkHeader{ctl, ttl, *seq, address_, dst}, lower);
  if (!pdu) return false;
  if (callbacks_.sendNetworkPdu) callbacks_.sendNetworkPdu(*pdu);
  return true;
}

void MeshTransport::send(const Outgoing& out, Completion completion) {
  if (!ivIndex_) return finish(std::move(completion), TransportError::noIvIndex);
  if (out.dst == 0) return finish(std::move(completion), TransportError::invalidAddress);
  // Room for the 4-byte TransMIC in 32 segments of 12 bytes.
  if (out.accessPayload.empty() || out.accessPayload.size() > kMaxUpperTransport - 4) {
    return finish(std::move(completion), TransportError::tooLong);
  }
  // A message goes out under the chosen application key, or else under the device key of the
  // destination node. The device key case leaves aid at 0.
  const crypto::Key* key = nullptr;
  std::uint8_t aid = 0;
  if (out.appKeyIndex) {
    const auto it = appKeys_.find(*out.appKeyIndex);
    if (it != appKeys_.end()) {
      key = &it->second;
      aid = crypto::k4(it->second);
    }
  } else {
    const auto it = deviceKeys_.find(out.dst);
    if (it != deviceKeys_.end()) key = &it->second;
  }
  if (key == nullptr) return finish(std::move(completion), TransportError::noKey);
  // Drawn only after the checks above, so a refused message uses up no sequence number.
  const auto seq = callbacks_.nextSequence ? callbacks_.nextSequence() : std::nullopt;
  if (!seq || *seq > kMaxSequence) return finish(std::move(completion), TransportError::sequenceExhausted);

  const bool akf = out.appKeyIndex.has_value();
  const std::uint8_t ttl = out.ttl.value_or(defaultTtl_) & 0x7f;
  const AccessContext ctx{!akf, false, *seq, address_, out.dst, transmitIvIndex_};
  const dizodi::Bytes upper = sealAccess(*key, ctx, out.accessPayload);

  // The limit includes the 4-byte TransMIC: an 11-byte payload fits in one PDU, while 12 bytes
  // become segments of 12 and 4.
  if (upper.size() <= kMaxUnsegmentedAccess && !out.forceSegmented) {
    const auto lower = encodeLowerTransport(UnsegmentedAccess{akf, aid, upper});
    if (!lower || !sendLower(false, ttl, out.dst, *lower, seq)) {
      return finish(std::move(completion), TransportError::sequenceExhausted);
    }
    return finish(std::move(completion), std::nullopt);
  }

  // The low 13 bits let the receiver recover the full number: SEQ 0x012345 gives SeqZero 0x0345.
  const std::uint16_t seqZero = *seq & 0x1fff;
  const auto segments = segmentAccess(akf, aid, false, seqZero, upper);
  if (!segments) return finish(std::move(completion), TransportError::tooLong);
  auto message = std::make_unique<OutgoingMessage>();
  message->dst = out.dst;
  message->ttl = ttl;
  for (const auto& s : *segments) message->segments.push_back(*encodeLowerTransport(s));
  message->retransmissionsLeft = timing_.retransmissionLimit;
  message->completion = std::move(completion);

  if (!isUnicast(out.dst)) {
    // No acknowledgement from groups: sent once, complete at once.
    sendSegments(*message, false, seq);
    return finish(std::move(message->completion), std::nullopt);
  }
  const OutgoingKey key2{out.dst, seqZero};
  // SeqZero repeats after 8192 sequence numbers, so an old message to the same node may still hold
  // this key. Ending it first cancels its timers, which would otherwise act on the new entry.
  if (const auto old = outgoing_.find(key2); old != outgoing_.end()) endOutgoing(key2, TransportError::busy);
  message->incompleteTimer =
      queue_->postAfter(timing_.incompleteMessageTimeout, [this, key2] { endOutgoing(key2, TransportError::timeout); });
  const OutgoingMessage& stored = *(outgoing_[key2] = std::move(message));
  // The entry is stored and its timer armed before anything is sent, because an acknowledgement
  // may arrive while sendSegments is still running.
  armTransmissionTimer(key2);
  sendSegments(stored, false, seq);
}

// Sends all segments, or only those whose acknowledged bit is clear. Segments other than the one
// given firstSeq take new sequence numbers, also when repeated, as a receiver with a replay check
// would refuse a used one.
void MeshTransport::sendSegments(const OutgoingMessage& message, bool onlyUnacknowledged,
                                 std::optional<std::uint32_t> firstSeq) {
  // Copied first: a bearer that answers at once may end the message.
  std::vector<std::pair<std::size_t, dizodi::Bytes>> pending;
  for (std::size_t i = 0; i < message.segments.size(); ++i) {
    if (onlyUnacknowledged && (message.acknowledged & (1u << i)) != 0) continue;
    pending.emplace_back(i, message.segments[i]);
  }
  const std::uint8_t ttl = message.ttl;
  const std::uint16_t dst = message.dst;
  for (const auto& [index, segment] : pending) {
    // Segment 0 of the first transmission carries the SeqAuth sequence number.
    sendLower(false, ttl, dst, segment, index == 0 ? firstSeq : std::nullopt);
  }
}

// Each expiry uses up one retransmission and arms the timer again, so a limit of 2 gives two
// repeats and the third expiry does nothing.
void MeshTransport::armTransmissionTimer(const OutgoingKey& key) {
  auto it = outgoing_.find(key);
  if (it == outgoing_.end()) return;
  auto& m = *it->second;
  m.transmissionTimer.cancel();
  m.transmissionTimer = queue_->postAfter(perHop(timing_.transmissionTimerInterval, m.ttl), [this, key] {
    auto found = outgoing_.find(key);
    if (found == outgoing_.end()) return;
    auto& message = *found->second;
    // After the last retransmission only the incomplete timer is left.
    if (message.retransmissionsLeft <= 0) return;
    --message.retransmissionsLeft;
    // Armed before sending, so that an acknowledgement arriving during the send finds the new
    // timer and cancels it.
    armTransmissionTimer(key);
    sendSegments(message, true, std::nullopt);
  });
}

// Takes the message out of the map before finishing it. A later timeout or acknowledgement finds
// no entry, so the completion is posted at most once.
void MeshTransport::endOutgoing(const OutgoingKey& key, std::optional<TransportError> result) {
  auto it = outgoing_.find(key);
  if (it == outgoing_.end()) return;
  auto message = std::move(it->second);
  outgoing_.erase(it);
  message->transmissionTimer.cancel();
  message->incompleteTimer.cancel();
  finish(std::move(message->completion), result);
}

std::optional<MeshTransport::OutgoingKey> MeshTransport::acknowledgedMessage(std::uint16_t src,
                                                                             const SegmentAck& ack) const {
  if (outgoing_.contains({src, ack.seqZero})) return OutgoingKey{src, ack.seqZero};
  if (!ack.obo) return std::nullopt;
  // A Friend acknowledges on behalf of its Low Power node: the message is the
  // one with this SeqZero, whatever node it is for (none when two are).
  std::optional<OutgoingKey> found;
  for (const auto& [key, message] : outgoing_) {
    if (key.second != ack.seqZero) continue;
    if (found) return std::nullopt;
    found = key;
  }
  return found;
}

void MeshTransport::onAck(std::uint16_t src, const SegmentAck& ack) {
  const auto found = acknowledgedMessage(src, ack);
  if (!found) return;
  const OutgoingKey key = *found;
  auto& m = *outgoing_.at(key);
  // An empty block acknowledgement is the receiver's refusal of the whole message, not a report
  // that all segments were lost.
  if (ack.blockAck == 0) return endOutgoing(key, TransportError::busy);
  const std::uint32_t all = fullMask(m.segments.size());
  // Bits beyond the last segment are masked off. With 3 segments the full mask is 7, and a
  // blockAck of 5 leaves segment 1 to be sent again.
  m.acknowledged |= ack.blockAck & all;
  if (m.acknowledged == all) return endOutgoing(key, std::nullopt);
  // Some segments lost: send those again now and restart the timer.
  armTransmissionTimer(key);
  // This repeat does not reduce retransmissionsLeft; only timer expiries do.
  sendSegments(m, true, std::nullopt);
}

// Keeps the highest IV index and SEQ for each source and accepts only what comes after it. After
// (5, 100), both (5, 100) and (4, 900) are refused, while (5, 101) and (6, 0) pass.
bool MeshTransport::acceptSequence(std::uint16_t src, std::uint32_t ivIndex, std::uint32_t seq) {
  auto it = replay_.find(src);
  if (it != replay_.end()) {
    const auto [lastIv, lastSeq] = it->second;
    if (ivIndex < lastIv || (ivIndex == lastIv && seq <= lastSeq)) return false;
  }
  replay_[src] = {ivIndex, seq};
  return true;
}

void MeshTransport::receive(std::span<const std::uint8_t> networkPdu) {
  if (!ivIndex_) return;
  const auto pdu = decodeNetworkPdu(keys_, *ivIndex_, networkPdu);
  if (!pdu) return;
  const auto& h = pdu->header;
  if (h.src == address_) return;
  if (h.dst != address_ && isUnicast(h.dst)) return;  // not ours; a proxy client does not relay
  if (h.dst == 0) return;
  const auto lower = decodeLowerTransport(h.ctl, pdu->transportPdu);
  if (!lower) return;
  // Runs after the NetMIC check and the lower transport decoding, so a PDU that fails either does
  // not move the replay entry of its claimed source.
  if (!acceptSequence(h.src, pdu->ivIndex, h.seq)) return;  // replayed
  if (const auto* ack = std::get_if<SegmentAck>(&*lower)) {
    if (h.dst == address_) onAck(h.src, *ack);
  } else if (const auto* u = std::get_if<UnsegmentedAccess>(&*lower)) {
    deliver(*pdu, u->akf, u->aid, false, h.seq, u->upperPdu);
  } else if (const auto* s = std::get_if<SegmentedAccess>(&*lower)) {
    onSegment(*pdu, *s);
  }
  // Other control messages (heartbeats, friendship) are not for a proxy client.
}

// Collects one message per source, ordered by SeqAuth: a segment of an older message is ignored,
// and one of a newer message replaces what was being collected.
void MeshTransport::onSegment(const DecodedNetworkPdu& pdu, const SegmentedAccess& segment) {
  const auto& h = pdu.header;
  const auto seqAuth = seqAuthFrom(h.seq, segment.seqZero);
  if (!seqAuth) return;
  const std::uint64_t auth = seqAuthKey(pdu.ivIndex, *seqAuth);
  const bool unicast = h.dst == address_;
  if (const auto done = lastSeqAuth_.find(h.src); done != lastSeqAuth_.end() && auth <= done->second) {
    // Already delivered: acknowledge again so the sender stops; never deliver twice.
    if (auth == done->second && unicast) sendAck(h.src, segment.seqZero, fullMask(segment.segN + 1u));
    return;
  }
  auto it = incoming_.find(h.src);
  if (it != incoming_.end()) {
    const std::uint64_t current = seqAuthKey(it->second->ivIndex, it->second->seqAuth);
    if (auth < current) return;
    if (auth > current) {
      it->second->ackTimer.cancel();
      it->second->incompleteTimer.cancel();
      incoming_.erase(it);
      it = incoming_.end();
    }
  }
  if (it == incoming_.end()) {
    auto m = std::make_unique<IncomingMessage>();
    m->ivIndex = pdu.ivIndex;
    m->seqAuth = *seqAuth;
    m->seqZero = segment.seqZero;
    m->segN = segment.segN;
    m->szmic = segment.szmic;
    m->akf = segment.akf;
    m->aid = segment.aid;
    m->dst = h.dst;
    m->ttl = h.ttl;
    // One empty slot per segment. segO must not exceed segN, as it indexes this vector below.
    m->segments.resize(segment.segN + 1u);
    it = incoming_.emplace(h.src, std::move(m)).first;
  }
  auto& m = *it->second;
  if (m.segN != segment.segN || m.szmic != segment.szmic || m.akf != segment.akf || m.aid != segment.aid ||
      m.dst != h.dst) {
    return;
  }
  // A repeated segment keeps the copy already stored, yet still restarts the incomplete timer
  // below.
  if (!m.segments[segment.segO]) {
    m.segments[segment.segO] = segment.segment;
    m.received |= 1u << segment.segO;
  }
  const std::uint16_t src = h.src;
  m.incompleteTimer.cancel();
  m.incompleteTimer = queue_->postAfter(timing_.incompleteMessageTimeout, [this, src] {
    auto found = incoming_.find(src);
    if (found == incoming_.end()) return;
    found->second->ackTimer.cancel();
    incoming_.erase(found);
  });
  // With segN 2, segments 0 and 2 give 0b101; segment 1 completes the mask 0b111.
  if (m.received == fullMask(m.segN + 1u)) {
    auto message = std::move(it->second);
    incoming_.erase(it);
    message->ackTimer.cancel();
    message->incompleteTimer.cancel();
    // Recorded before the acknowledgement and delivery, so a segment repeated during either is
    // answered from the check at the top and not collected again.
    lastSeqAuth_[src] = auth;
    if (unicast) sendAck(src, message->seqZero, message->received);
    dizodi::Bytes upper;
    for (const auto& s : message->segments) upper.insert(upper.end(), s->begin(), s->end());
    // Decryption takes the SEQ of the first segment, not of the one that arrived last, because the
    // sender encrypted the whole message under that number.
    deliver(pdu, message->akf, message->aid, message->szmic, message->seqAuth, upper);
    return;
  }
  // A pending timer is left alone, so a steady stream of segments cannot postpone the
  // acknowledgement. Groups get none.
  if (unicast && !m.ackTimer.pending()) {
    m.ackTimer = queue_->postAfter(perHop(timing_.acknowledgmentTimerInterval, m.ttl), [this, src] {
      auto found = incoming_.find(src);
      if (found == incoming_.end()) return;
      sendAck(src, found->second->seqZero, found->second->received);
    });
  }
}

void MeshTransport::sendAck(std::uint16_t dst, std::uint16_t seqZero, std::uint32_t blockAck) {
  const auto lower = encodeLowerTransport(SegmentAck{false, seqZero, blockAck});
  if (lower) sendLower(true, defaultTtl_, dst, *lower);
}

// Decrypts a complete upper transport PDU, splits off the opcode and passes the message on. A PDU
// that no known key opens is dropped without a report.
void MeshTransport::deliver(const DecodedNetworkPdu& pdu, bool akf, std::uint8_t aid, bool szmic, std::uint32_t seqAuth,
                            std::span<const std::uint8_t> upper) {
  const auto& h = pdu.header;
  AccessContext ctx{!akf, szmic, seqAuth, h.src, h.dst, pdu.ivIndex};
  std::optional<dizodi::Bytes> payload;
  std::optional<std::uint16_t> appKeyIndex;
  if (akf) {
    for (const auto& [index, key] : appKeys_) {
      // Several application keys can share one AID, so each match is tried until the TransMIC
      // verifies.
      if (crypto::k4(key) != aid) continue;
      payload = openAccess(key, ctx, upper);
      if (payload) {
        appKeyIndex = index;
        break;
      }
    }
  } else if (const auto it = deviceKeys_.find(h.src); it != deviceKeys_.end()) {
    payload = openAccess(it->second, ctx, upper);
  }
  if (!payload) return;
  const auto split = splitOpcode(*payload);
  if (!split) return;
  AccessMessage message;
  message.src = h.src;
  message.dst = h.dst;
  message.opcode = split->opcode;
  message.parameters.assign(split->parameters.begin(), split->parameters.end());
  message.deviceKey = !akf;
  message.appKeyIndex = appKeyIndex;
  // The parameters are copied out above, so the decrypted buffer can be wiped before the callback
  // runs.
  crypto::wipe(*payload);
  if (callbacks_.accessReceived) callbacks_.accessReceived(message);
}

}  // namespace dizodi::mesh::net
