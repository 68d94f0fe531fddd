#pragma once
// The network layer: keys derived from a network key, and network PDUs
// (IVI/NID, obfuscated CTL/TTL/SEQ/SRC, encrypted DST and transport PDU,
// NetMIC). The same layout with the proxy nonce carries proxy configuration
// messages.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "dizodi/core/bytes.h"
#include "dizodi/mesh/internal/crypto/mesh_crypto.h"

namespace dizodi::mesh::net {

using crypto::Key;
using ByteView = std::span<const std::uint8_t>;

constexpr std::uint32_t kMaxSequence = 0xffffff;
constexpr std::size_t kMaxNetworkPdu = 29;

// Everything derived from one network key; wiped when destroyed.
struct NetworkKeys {
  Key netKey{};
  crypto::NetworkMaterial material;  // NID, encryption and privacy keys (k2 with P = 00)
  std::array<std::uint8_t, 8> networkId{};
  Key identityKey{};
  Key beaconKey{};

  static NetworkKeys derive(const Key& netKey);
  NetworkKeys() = default;
  NetworkKeys(const NetworkKeys&) = default;
  NetworkKeys& operator=(const NetworkKeys&) = default;
  ~NetworkKeys();
};

struct NetworkHeader {
  bool ctl = false;
  std::uint8_t ttl = 0;
  std::uint32_t seq = 0;
  std::uint16_t src = 0;
  std::uint16_t dst = 0;
};

enum class NonceKind { network, proxy };

// A network PDU; nothing when a field does not fit (TTL over 127, SEQ over
// 24 bits, a transport PDU empty or longer than 16 bytes, 12 for control).
std::optional<dizodi::Bytes> encodeNetworkPdu(const NetworkKeys& keys, std::uint32_t ivIndex,
                                              const NetworkHeader& header, ByteView transportPdu,
                                              NonceKind kind = NonceKind::network);

struct DecodedNetworkPdu {
  NetworkHeader header;
  std::uint32_t ivIndex = 0;  // the IV index the PDU was sent under
  dizodi::Bytes transportPdu;
};

// Opens a network PDU received while `ivIndex` is current (a PDU whose IVI
// bit differs is tried with ivIndex - 1). Nothing for another NID, a size
// out of bounds or a NetMIC that does not match.
std::optional<DecodedNetworkPdu> decodeNetworkPdu(const NetworkKeys& keys, std::uint32_t ivIndex, ByteView pdu,
                                                  NonceKind kind = NonceKind::network);

}  // namespace dizodi::mesh::net
