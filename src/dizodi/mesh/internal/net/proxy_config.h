#pragma once
// Proxy configuration messages between a proxy client and the proxy server it
// is connected to: network PDUs with CTL 1, TTL 0, DST 0 and the proxy nonce,
// whose transport PDU is an opcode and its parameters.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "dizodi/core/bytes.h"
#include "dizodi/mesh/internal/net/network_pdu.h"

namespace dizodi::mesh::net {

enum class FilterType : std::uint8_t { inclusion = 0x00, exclusion = 0x01 };

struct SetFilterType {
  FilterType type = FilterType::inclusion;
};
struct AddAddresses {
  std::vector<std::uint16_t> addresses;
};
struct RemoveAddresses {
  std::vector<std::uint16_t> addresses;
};
struct FilterStatus {
  FilterType type = FilterType::inclusion;
  std::uint16_t listSize = 0;
};
using ProxyConfigMessage = std::variant<SetFilterType, AddAddresses, RemoveAddresses, FilterStatus>;

// Opcode and parameters; nothing when the addresses do not fit one message
// (at most 5 in a 12-byte control PDU) or the list is empty.
std::optional<dizodi::Bytes> encodeProxyConfig(const ProxyConfigMessage& message);
std::optional<ProxyConfigMessage> decodeProxyConfig(std::span<const std::uint8_t> transportPdu);

// The whole network PDU of a proxy configuration message from `src`.
std::optional<dizodi::Bytes> sealProxyConfig(const NetworkKeys& keys, std::uint32_t ivIndex, std::uint32_t seq,
                                             std::uint16_t src, const ProxyConfigMessage& message);
// A received one: the message and the sender; nothing when it does not open
// with the proxy nonce or is not a proxy configuration message.
struct ReceivedProxyConfig {
  std::uint16_t src = 0;
  std::uint32_t seq = 0;
  ProxyConfigMessage message;
};
std::optional<ReceivedProxyConfig> openProxyConfig(const NetworkKeys& keys, std::uint32_t ivIndex,
                                                   std::span<const std::uint8_t> networkPdu);

}  // namespace dizodi::mesh::net
