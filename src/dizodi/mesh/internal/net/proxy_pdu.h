#pragma once
// Proxy PDUs over a GATT link: SAR (2 bits) | message type (6 bits) | data.
// A message longer than the link's write length goes out as first,
// continuation(s) and last; reassembly drops unexpected SAR states and gives
// up on a message that is not complete 20 seconds after its first segment.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/scheduler.h"

namespace dizodi::mesh::net {

enum class ProxyMessageType : std::uint8_t {
  networkPdu = 0x00,
  meshBeacon = 0x01,
  proxyConfiguration = 0x02,
  provisioningPdu = 0x03,
};

struct ProxyMessage {
  ProxyMessageType type;
  dizodi::Bytes data;
};

// The writes for one message; `maxWrite` is the link's maximum write length
// (ATT MTU - 3, 20 by default). Nothing for an empty message or maxWrite < 2.
std::optional<std::vector<dizodi::Bytes>> segmentProxyMessage(const ProxyMessage& message, std::size_t maxWrite);

class ProxyReassembler {
 public:
  static constexpr std::chrono::seconds kTimeout{20};
  // Larger than any message the protocol carries (a provisioning Public Key is 65).
  static constexpr std::size_t kMaxMessage = 384;

  using Deliver = std::function<void(ProxyMessage)>;
  ProxyReassembler(std::shared_ptr<platform::Scheduler> queue, Deliver deliver);
  ~ProxyReassembler();
  ProxyReassembler(const ProxyReassembler&) = delete;
  ProxyReassembler& operator=(const ProxyReassembler&) = delete;

  // One notification from the link.
  void receive(std::span<const std::uint8_t> pdu);
  // Number of messages dropped (bad SAR state, too long, timed out).
  std::size_t dropped() const { return dropped_; }
  bool inProgress() const { return pending_.has_value(); }

 private:
  void drop();

  std::shared_ptr<platform::Scheduler> queue_;
  Deliver deliver_;
  std::optional<ProxyMessage> pending_;
  platform::TimerHandle timer_;
  std::size_t dropped_ = 0;
};

}  // namespace dizodi::mesh::net
