#pragma once
// The access layer: opcodes (1, 2 or 3 bytes) and dispatch of received
// messages to the handler registered for their opcode.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>

#include "dizodi/core/bytes.h"

namespace dizodi::mesh::net {

// A received, decrypted access message.
struct AccessMessage {
  std::uint16_t src = 0;
  std::uint16_t dst = 0;
  std::uint32_t opcode = 0;
  dizodi::Bytes parameters;
  bool deviceKey = true;  // false: an application key
  std::optional<std::uint16_t> appKeyIndex;
};

struct SplitOpcode {
  std::uint32_t opcode = 0;
  std::span<const std::uint8_t> parameters;
};
// 0x00-0x7e one byte, 0x80xx-0xbfxx two, 0xc0xxxx-0xffxxxx three (vendor);
// 0x7f is reserved. Nothing when the payload is shorter than its opcode.
std::optional<SplitOpcode> splitOpcode(std::span<const std::uint8_t> payload);
// Opcode then parameters; nothing for an opcode that is none of the three forms.
std::optional<dizodi::Bytes> accessPayload(std::uint32_t opcode, std::span<const std::uint8_t> parameters);

class AccessDispatcher {
 public:
  using Handler = std::function<void(const AccessMessage&)>;
  // Replaces any handler of `opcode`.
  void on(std::uint32_t opcode, Handler handler);
  void remove(std::uint32_t opcode);
  // Calls the opcode's handler; false when none is registered.
  bool dispatch(const AccessMessage& message) const;

 private:
  std::map<std::uint32_t, Handler> handlers_;
};

}  // namespace dizodi::mesh::net
