#pragma once
// Lower transport PDUs (unsegmented and segmented access and control
// messages, segment acknowledgements) and the upper transport's access
// encryption. Decoders check every length and field.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "dizodi/core/bytes.h"
#include "dizodi/mesh/internal/crypto/mesh_crypto.h"

namespace dizodi::mesh::net {

constexpr std::size_t kMaxUnsegmentedAccess = 15;   // upper transport bytes
constexpr std::size_t kMaxUnsegmentedControl = 11;  // parameters
constexpr std::size_t kAccessSegmentSize = 12;
constexpr std::size_t kControlSegmentSize = 8;
constexpr std::size_t kMaxSegments = 32;
constexpr std::size_t kMaxUpperTransport = kMaxSegments * kAccessSegmentSize;  // 384

struct UnsegmentedAccess {
  bool akf = false;
  std::uint8_t aid = 0;
  dizodi::Bytes upperPdu;
};

struct SegmentedAccess {
  bool akf = false;
  std::uint8_t aid = 0;
  bool szmic = false;
  std::uint16_t seqZero = 0;  // 13 bits
  std::uint8_t segO = 0;
  std::uint8_t segN = 0;
  dizodi::Bytes segment;
};

struct UnsegmentedControl {
  std::uint8_t opcode = 0;  // 1-0x7f (0 is the segment acknowledgement)
  dizodi::Bytes parameters;
};

struct SegmentedControl {
  std::uint8_t opcode = 0;
  std::uint16_t seqZero = 0;
  std::uint8_t segO = 0;
  std::uint8_t segN = 0;
  dizodi::Bytes segment;
};

struct SegmentAck {
  bool obo = false;
  std::uint16_t seqZero = 0;
  std::uint32_t blockAck = 0;
};

using LowerTransportPdu =
    std::variant<UnsegmentedAccess, SegmentedAccess, UnsegmentedControl, SegmentedControl, SegmentAck>;

// Decodes the transport PDU of a network PDU whose CTL bit is `ctl`.
std::optional<LowerTransportPdu> decodeLowerTransport(bool ctl, std::span<const std::uint8_t> pdu);
// Encodes one PDU; nothing when a field does not fit its bits or a payload
// its size.
std::optional<dizodi::Bytes> encodeLowerTransport(const LowerTransportPdu& pdu);

// The segments of an upper transport access PDU (12 bytes each, at most 32).
std::optional<std::vector<SegmentedAccess>> segmentAccess(bool akf, std::uint8_t aid, bool szmic, std::uint16_t seqZero,
                                                          std::span<const std::uint8_t> upper);

// Upper transport access encryption: application key (akf) or device key,
// the nonce from SEQ/SRC/DST/IV index, TransMIC of 4 bytes or, with szmic, 8.
struct AccessContext {
  bool deviceKey = true;
  bool szmic = false;
  std::uint32_t seq = 0;  // the first segment's (SeqAuth) sequence number
  std::uint16_t src = 0;
  std::uint16_t dst = 0;
  std::uint32_t ivIndex = 0;
};
dizodi::Bytes sealAccess(const crypto::Key& key, const AccessContext& ctx, std::span<const std::uint8_t> accessPayload);
std::optional<dizodi::Bytes> openAccess(const crypto::Key& key, const AccessContext& ctx,
                                        std::span<const std::uint8_t> upperPdu);

// SeqAuth's sequence number from a segment's SeqZero and the SEQ it arrived
// with: the latest value not after `seq` whose low 13 bits are `seqZero`.
std::optional<std::uint32_t> seqAuthFrom(std::uint32_t seq, std::uint16_t seqZero);

}  // namespace dizodi::mesh::net
