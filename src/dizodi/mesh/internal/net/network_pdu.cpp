/*
 * Builds and opens network PDUs with keys derived from one network key. Encoding encrypts DST and
 * the transport PDU first, then masks CTL, TTL, SEQ and SRC with a value that depends on the
 * encrypted bytes. Decoding must go the other way: it unmasks the header, builds the nonce from
 * it, and only then can check the MIC and read DST. Both directions share the nonce choice and the
 * MIC size, so a change to either must hold for both.
 */
#include "dizodi/mesh/internal/net/network_pdu.h"

#include <algorithm>

namespace dizodi::mesh::net {

namespace {

constexpr std::uint8_t kNetworkP[] = {0x00};

// Reads every header field except dst, which is still encrypted when a received PDU needs its
// nonce.
crypto::Nonce nonceFor(NonceKind kind, const NetworkHeader& h, std::uint32_t ivIndex) {
  return kind == NonceKind::proxy ? crypto::proxyNonce(h.seq, h.src, ivIndex)
                                  : crypto::networkNonce(h.ctl, h.ttl, h.seq, h.src, ivIndex);
}

std::size_t micSize(bool ctl) { return ctl ? 8 : 4; }

}  // namespace

NetworkKeys NetworkKeys::derive(const Key& netKey) {
  NetworkKeys k;
  k.netKey = netKey;
  k.material = crypto::k2(netKey, kNetworkP);
  k.networkId = crypto::k3(netKey);
  k.identityKey = crypto::identityKey(netKey);
  k.beaconKey = crypto::beaconKey(netKey);
  return k;
}

// Wipes the five keys; the NID and the network ID stay as they are.
NetworkKeys::~NetworkKeys() {
  crypto::wipe(netKey);
  crypto::wipe(material.encryptionKey);
  crypto::wipe(material.privacyKey);
  crypto::wipe(identityKey);
  crypto::wipe(beaconKey);
}

std::optional<dizodi::Bytes> encodeNetworkPdu(const NetworkKeys& keys, std::uint32_t ivIndex, const NetworkHeader& h,
                                              ByteView transportPdu, NonceKind kind) {
  // Both limits fill the same 29 bytes: 1 + 6 + 2 + 16 + 4 for access and 1 + 6 + 2 + 12 + 8 for
  // control.
  const std::size_t maxTransport = h.ctl ? 12 : 16;
  if (h.ttl > 0x7f || h.seq > kMaxSequence || transportPdu.empty() || transportPdu.size() > maxTransport) {
    return std::nullopt;
  }
  dizodi::Bytes plain;
  plain.reserve(2 + transportPdu.size());
  plain.push_back(static_cast<std::uint8_t>(h.dst >> 8));
  plain.push_back(static_cast<std::uint8_t>(h.dst & 0xff));
  plain.insert(plain.end(), transportPdu.begin(), transportPdu.end());
  const dizodi::Bytes sealed =
      crypto::ccmEncrypt(keys.material.encryptionKey, nonceFor(kind, h, ivIndex), plain, micSize(h.ctl));

  const std::uint8_t header[6] = {static_cast<std::uint8_t>((h.ctl ? 0x80 : 0x00) | h.ttl),
                                  static_cast<std::uint8_t>(h.seq >> 16),
                                  static_cast<std::uint8_t>(h.seq >> 8),
                                  static_cast<std::uint8_t>(h.seq),
                                  static_cast<std::uint8_t>(h.src >> 8),
                                  static_cast<std::uint8_t>(h.src)};
  // The shortest sealed part is 2 bytes of DST, 1 of transport and 4 of MIC, so the first 7 bytes
  // exist.
  const auto obfuscated = crypto::obfuscate(keys.material.privacyKey, ivIndex, ByteView(sealed).first(7), header);
  dizodi::Bytes out;
  out.reserve(7 + sealed.size());
  // IV index 5 and NID 0x68 give 0xe8: the low bit of the index sits above the 7-bit NID.
  out.push_back(static_cast<std::uint8_t>(((ivIndex & 1) << 7) | keys.material.nid));
  out.insert(out.end(), obfuscated.begin(), obfuscated.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

std::optional<DecodedNetworkPdu> decodeNetworkPdu(const NetworkKeys& keys, std::uint32_t ivIndex, ByteView pdu,
                                                  NonceKind kind) {
  // IVI/NID, 6 obfuscated bytes, DST, at least one transport byte, a 4-byte MIC.
  if (pdu.size() < 14 || pdu.size() > kMaxNetworkPdu) return std::nullopt;
  // Different keys can share a 7-bit NID, so a match only makes the PDU worth trying; the MIC
  // decides.
  if ((pdu[0] & 0x7f) != keys.material.nid) return std::nullopt;
  const bool ivi = (pdu[0] & 0x80) != 0;
  std::uint32_t iv = ivIndex;
  // With ivIndex 6 and IVI 1 the PDU is tried under 5. Index 0 has no predecessor, and subtracting
  // would wrap.
  if (ivi != ((ivIndex & 1) != 0)) {
    if (ivIndex == 0) return std::nullopt;
    iv = ivIndex - 1;
  }
  const ByteView sealed = pdu.subspan(7);
  // These fields are unverified until ccmDecrypt succeeds, but CTL is needed now to choose the MIC
  // size.
  const auto header = crypto::obfuscate(keys.material.privacyKey, iv, sealed.first(7), pdu.subspan(1, 6));
  NetworkHeader h;
  h.ctl = (header[0] & 0x80) != 0;
  h.ttl = header[0] & 0x7f;
  h.seq = (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) | header[3];
  h.src = static_cast<std::uint16_t>((header[4] << 8) | header[5]);
  // Only a unicast address sends.
  if (h.src == 0 || (h.src & 0x8000) != 0) return std::nullopt;
  const std::size_t mic = micSize(h.ctl);
  // The first size check assumed a 4-byte MIC. A control PDU needs 8 + 3 sealed bytes, which also
  // guarantees the two DST bytes read below.
  if (sealed.size() < mic + 3) return std::nullopt;
  auto plain = crypto::ccmDecrypt(keys.material.encryptionKey, nonceFor(kind, h, iv), sealed, mic);
  if (!plain) return std::nullopt;
  h.dst = static_cast<std::uint16_t>(((*plain)[0] << 8) | (*plain)[1]);
  DecodedNetworkPdu out;
  out.header = h;
  out.ivIndex = iv;
  out.transportPdu.assign(plain->begin() + 2, plain->end());
  return out;
}

}  // namespace dizodi::mesh::net
