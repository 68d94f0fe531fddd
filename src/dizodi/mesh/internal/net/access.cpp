/*
 * Splits and builds the opcode at the front of an access payload, and routes messages to handlers
 * by that opcode. Both directions keep the size bits inside the number, so a split opcode can be
 * passed back to accessPayload unchanged.
 */
#include "dizodi/mesh/internal/net/access.h"

namespace dizodi::mesh::net {

std::optional<SplitOpcode> splitOpcode(std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload[0] == 0x7f) return std::nullopt;
  // The top two bits give the size: 10 means two bytes, 11 three, anything else one. For example
  // 82 02 01 yields opcode 0x8202 and one parameter byte.
  std::size_t size = 1;
  if ((payload[0] & 0xc0) == 0x80)
    size = 2;
  else if ((payload[0] & 0xc0) == 0xc0)
    size = 3;
  if (payload.size() < size) return std::nullopt;
  std::uint32_t opcode = 0;
  for (std::size_t i = 0; i < size; ++i) opcode = (opcode << 8) | payload[i];
  // The parameters are a view into `payload`, valid only as long as its bytes are.
  return SplitOpcode{opcode, payload.subspan(size)};
}

std::optional<dizodi::Bytes> accessPayload(std::uint32_t opcode, std::span<const std::uint8_t> parameters) {
  dizodi::Bytes out;
  // Values between the ranges, such as 0x7f or 0x1234, fall through to the refusal.
  if (opcode <= 0x7e) {
    out.push_back(static_cast<std::uint8_t>(opcode));
  } else if (opcode >= 0x8000 && opcode <= 0xbfff) {
    out.push_back(static_cast<std::uint8_t>(opcode >> 8));
    out.push_back(static_cast<std::uint8_t>(opcode));
  } else if (opcode >= 0xc00000 && opcode <= 0xffffff) {
    out.push_back(static_cast<std::uint8_t>(opcode >> 16));
    out.push_back(static_cast<std::uint8_t>(opcode >> 8));
    out.push_back(static_cast<std::uint8_t>(opcode));
  } else {
    return std::nullopt;
  }
  out.insert(out.end(), parameters.begin(), parameters.end());
  return out;
}

void AccessDispatcher::on(std::uint32_t opcode, Handler handler) { handlers_[opcode] = std::move(handler); }

void AccessDispatcher::remove(std::uint32_t opcode) { handlers_.erase(opcode); }

bool AccessDispatcher::dispatch(const AccessMessage& message) const {
  const auto it = handlers_.find(message.opcode);
  // An empty function counts as no handler; calling it would throw.
  if (it == handlers_.end() || !it->second) return false;
  // A copy: the handler may replace itself.
  const Handler handler = it->second;
  handler(message);
  return true;
}

}  // namespace dizodi::mesh::net
