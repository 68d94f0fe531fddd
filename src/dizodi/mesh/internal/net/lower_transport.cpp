/*
 * Converts between lower transport PDU bytes and the variant describing them, cuts upper transport
 * PDUs into segments, and seals or opens access payloads with AES-CCM. Decoder and encoder apply
 * matching limits to fields and sizes, and a violation gives an empty result. Sealing works on the
 * whole payload and segmentation on the upper PDU, so the MIC belongs to the message and not to
 * each segment. The functions keep no state between calls.
 */
#include "dizodi/mesh/internal/net/lower_transport.h"

namespace dizodi::mesh::net {

namespace {

// SZMIC/RFU (1 bit), SeqZero (13), SegO (5), SegN (5).
struct SegmentFields {
  bool top = false;
  std::uint16_t seqZero = 0;
  std::uint8_t segO = 0;
  std::uint8_t segN = 0;
};

// Reads three bytes as one big-endian 24-bit number; the caller makes sure they exist. For example
// 80 04 21 gives top = true, seqZero = 1, segO = 1 and segN = 1.
SegmentFields readSegmentFields(std::span<const std::uint8_t> b) {
  const std::uint32_t v = (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
  return {(v & 0x800000) != 0, static_cast<std::uint16_t>((v >> 10) & 0x1fff),
          static_cast<std::uint8_t>((v >> 5) & 0x1f), static_cast<std::uint8_t>(v & 0x1f)};
}

bool putSegmentFields(dizodi::Bytes& out, bool top, std::uint16_t seqZero, std::uint8_t segO, std::uint8_t segN) {
  // A value too wide for its field would spill into the neighbouring bits, and a segment offset
  // cannot lie beyond the last segment.
  if (seqZero > 0x1fff || segO > 0x1f || segN > 0x1f || segO > segN) return false;
  const std::uint32_t v = (top ? 0x800000u : 0u) | (std::uint32_t{seqZero} << 10) | (std::uint32_t{segO} << 5) | segN;
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
  return true;
}

// A segment other than the last carries exactly the full segment size.
bool segmentSizeFits(std::size_t size, std::uint8_t segO, std::uint8_t segN, std::size_t full) {
  if (size == 0 || size > full) return false;
  return segO == segN || size == full;
}

// The key type selects the nonce type, and the MIC size flag is part of the nonce. Sealing and
// opening must therefore use the same context values, or the MIC will not match.
crypto::Nonce accessNonce(const AccessContext& c) {
  return c.deviceKey ? crypto::deviceNonce(c.szmic, c.seq, c.src, c.dst, c.ivIndex)
                     : crypto::applicationNonce(c.szmic, c.seq, c.src, c.dst, c.ivIndex);
}

}  // namespace

std::optional<LowerTransportPdu> decodeLowerTransport(bool ctl, std::span<const std::uint8_t> pdu) {
  if (pdu.empty()) return std::nullopt;
  const bool seg = (pdu[0] & 0x80) != 0;
  if (!ctl) {
    const bool akf = (pdu[0] & 0x40) != 0;
    const std::uint8_t aid = pdu[0] & 0x3f;
    // The AID names an application key, so it must be zero when the AKF bit says the device key
    // was used.
    if (akf == false && aid != 0) return std::nullopt;
    if (!seg) {
      // At least the 4-byte TransMIC and one byte of opcode.
      if (pdu.size() < 6 || pdu.size() > 1 + kMaxUnsegmentedAccess) return std::nullopt;
      return UnsegmentedAccess{akf, aid, dizodi::Bytes(pdu.begin() + 1, pdu.end())};
    }
    // One header byte, three bytes of segment fields and at least one byte of segment.
    if (pdu.size() < 5) return std::nullopt;
    const auto f = readSegmentFields(pdu.subspan(1, 3));
    if (f.segO > f.segN || !segmentSizeFits(pdu.size() - 4, f.segO, f.segN, kAccessSegmentSize)) {
      return std::nullopt;
    }
    return SegmentedAccess{akf, aid, f.top, f.seqZero, f.segO, f.segN, dizodi::Bytes(pdu.begin() + 4, pdu.end())};
  }
  // In a control PDU the seven bits after SEG are the opcode, where an access PDU has AKF and AID.
  const std::uint8_t opcode = pdu[0] & 0x7f;
  if (!seg) {
    if (opcode == 0x00) {
      if (pdu.size() != 7) return std::nullopt;
      // Bit 15 is OBO, bits 14 to 2 are SeqZero, and the two lowest bits must be zero. For example
      // 80 14 gives obo = true and seqZero = 5.
      const std::uint16_t v = static_cast<std::uint16_t>((pdu[1] << 8) | pdu[2]);
      if ((v & 0x0003) != 0) return std::nullopt;
      const std::uint32_t block =
          (std::uint32_t{pdu[3]} << 24) | (std::uint32_t{pdu[4]} << 16) | (std::uint32_t{pdu[5]} << 8) | pdu[6];
      return SegmentAck{(v & 0x8000) != 0, static_cast<std::uint16_t>((v >> 2) & 0x1fff), block};
    }
    // Parameters may be empty: a PDU of just the opcode byte is accepted.
    if (pdu.size() > 1 + kMaxUnsegmentedControl) return std::nullopt;
    return UnsegmentedControl{opcode, dizodi::Bytes(pdu.begin() + 1, pdu.end())};
  }
  // Opcode 0 is the segment acknowledgement, which is handled above in its unsegmented form only.
  if (opcode == 0x00 || pdu.size() < 5) return std::nullopt;
  const auto f = readSegmentFields(pdu.subspan(1, 3));
  // The top bit, which is SZMIC in access segments, is reserved in control segments and must be
  // clear.
  if (f.top || f.segO > f.segN || !segmentSizeFits(pdu.size() - 4, f.segO, f.segN, kControlSegmentSize)) {
    return std::nullopt;
  }
  return SegmentedControl{opcode, f.seqZero, f.segO, f.segN, dizodi::Bytes(pdu.begin() + 4, pdu.end())};
}

std::optional<dizodi::Bytes> encodeLowerTransport(const LowerTransportPdu& pdu) {
  dizodi::Bytes out;
  if (const auto* u = std::get_if<UnsegmentedAccess>(&pdu)) {
    // The minimum of 5 bytes matches the decoder's 6, which include the header byte.
    if (u->aid > 0x3f || (!u->akf && u->aid != 0) || u->upperPdu.size() < 5 ||
        u->upperPdu.size() > kMaxUnsegmentedAccess) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>((u->akf ? 0x40 : 0x00) | u->aid));
    out.insert(out.end(), u->upperPdu.begin(), u->upperPdu.end());
    return out;
  }
  if (const auto* s = std::get_if<SegmentedAccess>(&pdu)) {
    if (s->aid > 0x3f || (!s->akf && s->aid != 0) ||
        !segmentSizeFits(s->segment.size(), s->segO, s->segN, kAccessSegmentSize)) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(0x80 | (s->akf ? 0x40 : 0x00) | s->aid));
    if (!putSegmentFields(out, s->szmic, s->seqZero, s->segO, s->segN)) return std::nullopt;
    out.insert(out.end(), s->segment.begin(), s->segment.end());
    return out;
  }
  if (const auto* c = std::get_if<UnsegmentedControl>(&pdu)) {
    // Opcode 0 is refused because the decoder would read the result as a segment acknowledgement;
    // those are encoded from SegmentAck below.
    if (c->opcode == 0 || c->opcode > 0x7f || c->parameters.size() > kMaxUnsegmentedControl) return std::nullopt;
    out.push_back(c->opcode);
    out.insert(out.end(), c->parameters.begin(), c->parameters.end());
    return out;
  }
  if (const auto* c = std::get_if<SegmentedControl>(&pdu)) {
    if (c->opcode == 0 || c->opcode > 0x7f ||
        !segmentSizeFits(c->segment.size(), c->segO, c->segN, kControlSegmentSize)) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(0x80 | c->opcode));
    // This also refuses segO > segN, which segmentSizeFits does not test. The header byte already
    // in `out` is dropped with it.
    if (!putSegmentFields(out, false, c->seqZero, c->segO, c->segN)) return std::nullopt;
    out.insert(out.end(), c->segment.begin(), c->segment.end());
    return out;
  }
  // The last alternative, reached once the four others have been ruled out.
  const auto& a = std::get<SegmentAck>(pdu);
  if (a.seqZero > 0x1fff) return std::nullopt;
  const std::uint16_t v = static_cast<std::uint16_t>((a.obo ? 0x8000 : 0) | (a.seqZero << 2));
  out = {0x00,
         static_cast<std::uint8_t>(v >> 8),
         static_cast<std::uint8_t>(v),
         static_cast<std::uint8_t>(a.blockAck >> 24),
         static_cast<std::uint8_t>(a.blockAck >> 16),
         static_cast<std::uint8_t>(a.blockAck >> 8),
         static_cast<std::uint8_t>(a.blockAck)};
  return out;
}

std::optional<std::vector<SegmentedAccess>> segmentAccess(bool akf, std::uint8_t aid, bool szmic, std::uint16_t seqZero,
                                                          std::span<const std::uint8_t> upper) {
  if (upper.empty() || upper.size() > kMaxUpperTransport || seqZero > 0x1fff) return std::nullopt;
  // Rounds up. With a segment size of 12, 25 bytes give (25 + 11) / 12 = 3 segments of 12, 12 and
  // 1 bytes.
  const std::size_t count = (upper.size() + kAccessSegmentSize - 1) / kAccessSegmentSize;
  std::vector<SegmentedAccess> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = i * kAccessSegmentSize;
    const std::size_t to = std::min(upper.size(), from + kAccessSegmentSize);
    // segN is the index of the last segment, count - 1, and is the same in all segments of the
    // message.
    out.push_back(SegmentedAccess{akf, aid, szmic, seqZero, static_cast<std::uint8_t>(i),
                                  static_cast<std::uint8_t>(count - 1),
                                  dizodi::Bytes(upper.begin() + static_cast<std::ptrdiff_t>(from),
                                                upper.begin() + static_cast<std::ptrdiff_t>(to))});
  }
  return out;
}

dizodi::Bytes sealAccess(const crypto::Key& key, const AccessContext& ctx,
                         std::span<const std::uint8_t> accessPayload) {
  // The same flag sets the MIC to 8 or 4 bytes here and in openAccess. No additional data is
  // authenticated.
  return crypto::ccmEncrypt(key, accessNonce(ctx), accessPayload, ctx.szmic ? 8 : 4);
}

std::optional<dizodi::Bytes> openAccess(const crypto::Key& key, const AccessContext& ctx,
                                        std::span<const std::uint8_t> upperPdu) {
  const std::size_t mic = ctx.szmic ? 8 : 4;
  // An input of exactly the MIC's size would hold an empty payload, without even an opcode, so it
  // is refused too.
  if (upperPdu.size() <= mic) return std::nullopt;
  return crypto::ccmDecrypt(key, accessNonce(ctx), upperPdu, mic);
}

// Finds the highest sequence number not above `seq` whose low 13 bits equal `seqZero`, by stepping
// back from `seq` by less than 0x2000.
std::optional<std::uint32_t> seqAuthFrom(std::uint32_t seq, std::uint16_t seqZero) {
  if (seq > 0xffffff || seqZero > 0x1fff) return std::nullopt;
  const std::uint32_t low = seq & 0x1fff;
  // Adding 0x2000 keeps the difference from going negative when the low bits have wrapped. For seq
  // = 0x2005 and seqZero = 0x1ffe, low is 5, back is 7 and the result 0x1ffe.
  const std::uint32_t back = (low + 0x2000 - seqZero) & 0x1fff;
  // Stepping back would pass zero: seq = 3 with seqZero = 5 needs 0x1ffe steps, so no such number
  // exists.
  if (back > seq) return std::nullopt;
  return seq - back;
}

}  // namespace dizodi::mesh::net
