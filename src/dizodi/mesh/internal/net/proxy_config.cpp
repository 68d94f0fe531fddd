/*
 * Turns proxy configuration messages into opcode and parameter bytes and back, and wraps those
 * bytes in network PDUs. Sealing encodes the message and passes it to the network layer with a
 * fixed header; opening decodes the network PDU, checks that same header and then parses the
 * content. Both use the proxy nonce, so a PDU sealed with the ordinary network nonce does not open
 * here.
 */
#include "dizodi/mesh/internal/net/proxy_config.h"

namespace dizodi::mesh::net {

namespace {

constexpr std::size_t kMaxAddresses = 5;  // 1 + 2 * 5 bytes fit a 12-byte control PDU

// Writes each address high byte first: opcode 0x01 with 0xc001 gives 01 c0 01. The caller has
// already checked the count.
dizodi::Bytes withAddresses(std::uint8_t opcode, const std::vector<std::uint16_t>& addresses) {
  dizodi::Bytes out{opcode};
  for (auto a : addresses) {
    out.push_back(static_cast<std::uint8_t>(a >> 8));
    out.push_back(static_cast<std::uint8_t>(a & 0xff));
  }
  return out;
}

// Refuses an empty list, an odd length or more than 10 bytes. The even length keeps p[i + 1]
// inside the span.
std::optional<std::vector<std::uint16_t>> readAddresses(std::span<const std::uint8_t> p) {
  if (p.empty() || p.size() % 2 != 0 || p.size() / 2 > kMaxAddresses) return std::nullopt;
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < p.size(); i += 2) out.push_back(static_cast<std::uint16_t>((p[i] << 8) | p[i + 1]));
  return out;
}

}  // namespace

std::optional<dizodi::Bytes> encodeProxyConfig(const ProxyConfigMessage& message) {
  if (const auto* m = std::get_if<SetFilterType>(&message)) {
    return dizodi::Bytes{0x00, static_cast<std::uint8_t>(m->type)};
  }
  if (const auto* m = std::get_if<AddAddresses>(&message)) {
    if (m->addresses.empty() || m->addresses.size() > kMaxAddresses) return std::nullopt;
    return withAddresses(0x01, m->addresses);
  }
  if (const auto* m = std::get_if<RemoveAddresses>(&message)) {
    if (m->addresses.empty() || m->addresses.size() > kMaxAddresses) return std::nullopt;
    return withAddresses(0x02, m->addresses);
  }
  // FilterStatus is the one alternative left. A type added to the variant without its own branch
  // above would make std::get throw.
  const auto& s = std::get<FilterStatus>(message);
  return dizodi::Bytes{0x03, static_cast<std::uint8_t>(s.type), static_cast<std::uint8_t>(s.listSize >> 8),
                       static_cast<std::uint8_t>(s.listSize & 0xff)};
}

std::optional<ProxyConfigMessage> decodeProxyConfig(std::span<const std::uint8_t> pdu) {
  if (pdu.empty()) return std::nullopt;
  const auto params = pdu.subspan(1);
  switch (pdu[0]) {
    case 0x00:
      // The range check comes before the cast, so a FilterType holds one of its two named values.
      if (params.size() != 1 || params[0] > 0x01) return std::nullopt;
      return SetFilterType{static_cast<FilterType>(params[0])};
    case 0x01:
    // Both opcodes carry the same address list and differ only in the type returned.
    case 0x02: {
      auto addresses = readAddresses(params);
      if (!addresses) return std::nullopt;
      if (pdu[0] == 0x01) return AddAddresses{std::move(*addresses)};
      return RemoveAddresses{std::move(*addresses)};
    }
    case 0x03:
      if (params.size() != 3 || params[0] > 0x01) return std::nullopt;
      // Parameters 00 01 02 mean an inclusion filter with 258 entries.
      return FilterStatus{static_cast<FilterType>(params[0]), static_cast<std::uint16_t>((params[1] << 8) | params[2])};
    default:
      return std::nullopt;
  }
}

std::optional<dizodi::Bytes> sealProxyConfig(const NetworkKeys& keys, std::uint32_t ivIndex, std::uint32_t seq,
                                             std::uint16_t src, const ProxyConfigMessage& message) {
  const auto transport = encodeProxyConfig(message);
  if (!transport) return std::nullopt;
  // CTL 1, TTL 0 and DST 0 are the values openProxyConfig demands, so the two must change
  // together.
  const NetworkHeader header{true, 0, seq, src, 0x0000};
  return encodeNetworkPdu(keys, ivIndex, header, *transport, NonceKind::proxy);
}

std::optional<ReceivedProxyConfig> openProxyConfig(const NetworkKeys& keys, std::uint32_t ivIndex,
                                                   std::span<const std::uint8_t> networkPdu) {
  const auto pdu = decodeNetworkPdu(keys, ivIndex, networkPdu, NonceKind::proxy);
  if (!pdu || !pdu->header.ctl || pdu->header.ttl != 0 || pdu->header.dst != 0) return std::nullopt;
  auto message = decodeProxyConfig(pdu->transportPdu);
  if (!message) return std::nullopt;
  // The sequence number is handed back with the sender because nothing here remembers earlier
  // ones.
  return ReceivedProxyConfig{pdu->header.src, pdu->header.seq, std::move(*message)};
}

}  // namespace dizodi::mesh::net
