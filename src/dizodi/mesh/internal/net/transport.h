#pragma once
// The transport layers of a proxy client between the network PDUs of one
// network key and decrypted access messages: upper transport encryption with
// application or device keys, segmentation with acknowledgement and
// retransmission, reassembly with acknowledgement, and replay protection.
// Timers run on the library's clock; nothing here logs key material.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/mesh/internal/net/access.h"
#include "dizodi/mesh/internal/net/lower_transport.h"
#include "dizodi/mesh/internal/net/network_pdu.h"

namespace dizodi::mesh::net {

// The mesh network manager's timing: acknowledgement timer 0.15 s, segment
// transmission timer 0.6 s (each plus 50 ms per hop of TTL), incomplete
// message time-out 10 s, two retransmissions, and for acknowledged access
// messages a 4.2 s resend interval and a 40 s time-out.
struct TransportTiming {
  std::chrono::milliseconds acknowledgmentTimerInterval{150};
  std::chrono::milliseconds transmissionTimerInterval{600};
  std::chrono::milliseconds incompleteMessageTimeout{10000};
  int retransmissionLimit = 2;
  std::chrono::milliseconds acknowledgmentMessageInterval{4200};
  std::chrono::milliseconds acknowledgmentMessageTimeout{40000};
};

enum class TransportError {
  noIvIndex,          // no authenticated IV index yet
  noKey,              // no device key for the destination / no such application key
  sequenceExhausted,  // the 24-bit sequence number space is used up
  tooLong,            // more than 380 bytes of access payload
  invalidAddress,     // unassigned destination
  busy,               // the receiver cancelled the segmented message
  timeout,            // no (complete) acknowledgement in time
};
const char* describe(TransportError error);

constexpr bool isUnicast(std::uint16_t address) { return address != 0 && (address & 0x8000) == 0; }

class MeshTransport {
 public:
  // The callbacks may send and receive again, but must not destroy the
  // transport while it calls them (post that to the queue instead).
  struct Callbacks {
    // The next sequence number of our element; nothing when exhausted.
    std::function<std::optional<std::uint32_t>()> nextSequence;
    std::function<void(const dizodi::Bytes& networkPdu)> sendNetworkPdu;
    std::function<void(const AccessMessage&)> accessReceived;
  };
  struct Outgoing {
    std::uint16_t dst = 0;
    dizodi::Bytes accessPayload;               // opcode and parameters
    std::optional<std::uint16_t> appKeyIndex;  // none: the destination's device key
    bool forceSegmented = false;
    std::optional<std::uint8_t> ttl;  // default TTL when absent
  };
  // Called once: success (nothing) when an unsegmented or group message has
  // gone out or a segmented one to a unicast address is fully acknowledged.
  using Completion = std::function<void(std::optional<TransportError>)>;

  MeshTransport(std::shared_ptr<platform::Scheduler> queue, const NetworkKeys& keys, std::uint16_t address,
                TransportTiming timing, Callbacks callbacks);
  ~MeshTransport();
  MeshTransport(const MeshTransport&) = delete;
  MeshTransport& operator=(const MeshTransport&) = delete;

  // The IV index from the last authenticated beacon. During an IV update
  // messages go out with the previous index; both are accepted.
  void setIvIndex(std::uint32_t ivIndex, bool updateInProgress = false) {
    ivIndex_ = ivIndex;
    transmitIvIndex_ = updateInProgress && ivIndex > 0 ? ivIndex - 1 : ivIndex;
  }
  void setDefaultTtl(std::uint8_t ttl) { defaultTtl_ = ttl & 0x7f; }
  void setDeviceKey(std::uint16_t node, const crypto::Key& key);
  void setAppKey(std::uint16_t index, const crypto::Key& key);

  void send(const Outgoing& message, Completion completion);
  // One network PDU from the bearer (proxy PDUs of type network).
  void receive(std::span<const std::uint8_t> networkPdu);

  std::size_t outgoingInProgress() const { return outgoing_.size(); }
  std::size_t incomingInProgress() const { return incoming_.size(); }

 private:
  struct OutgoingMessage;
  struct IncomingMessage;
  using OutgoingKey = std::pair<std::uint16_t, std::uint16_t>;  // dst, SeqZero

  void finish(Completion completion, std::optional<TransportError> result);
  bool sendLower(bool ctl, std::uint8_t ttl, std::uint16_t dst, std::span<const std::uint8_t> lower,
                 std::optional<std::uint32_t> seq = std::nullopt);
  void sendSegments(const OutgoingMessage& message, bool onlyUnacknowledged, std::optional<std::uint32_t> firstSeq);
  void armTransmissionTimer(const OutgoingKey& key);
  void endOutgoing(const OutgoingKey& key, std::optional<TransportError> result);
  // The outgoing message an acknowledgement from `src` is for.
  std::optional<OutgoingKey> acknowledgedMessage(std::uint16_t src, const SegmentAck& ack) const;
  void onAck(std::uint16_t src, const SegmentAck& ack);
  void onSegment(const DecodedNetworkPdu& pdu, const SegmentedAccess& segment);
  void sendAck(std::uint16_t dst, std::uint16_t seqZero, std::uint32_t blockAck);
  void deliver(const DecodedNetworkPdu& pdu, bool akf, std::uint8_t aid, bool szmic, std::uint32_t seqAuth,
               std::span<const std::uint8_t> upper);
  bool acceptSequence(std::uint16_t src, std::uint32_t ivIndex, std::uint32_t seq);
  std::chrono::milliseconds perHop(std::chrono::milliseconds base, std::uint8_t ttl) const;

  std::shared_ptr<platform::Scheduler> queue_;
  NetworkKeys keys_;
  std::uint16_t address_;
  TransportTiming timing_;
  Callbacks callbacks_;
  std::optional<std::uint32_t> ivIndex_;
  std::uint32_t transmitIvIndex_ = 0;
  std::uint8_t defaultTtl_ = 5;
  std::map<std::uint16_t, crypto::Key> deviceKeys_;
  std::map<std::uint16_t, crypto::Key> appKeys_;
  std::map<OutgoingKey, std::unique_ptr<OutgoingMessage>> outgoing_;
  std::map<std::uint16_t, std::unique_ptr<IncomingMessage>> incoming_;       // by source
  std::map<std::uint16_t, std::uint64_t> lastSeqAuth_;                       // completed, by source
  std::map<std::uint16_t, std::pair<std::uint32_t, std::uint32_t>> replay_;  // src -> IV index, SEQ
};

}  // namespace dizodi::mesh::net
