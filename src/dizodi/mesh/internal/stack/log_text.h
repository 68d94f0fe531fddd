#pragma once
// How the stack's log lines write addresses, opcodes and sequence numbers.
#include <cstdint>
#include <cstdio>
#include <string>

namespace dizodi::mesh::stack {

// "0x" and `digits` upper-case hex digits (more when the value needs them).
inline std::string hexText(std::uint32_t value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%0*X", digits, static_cast<unsigned>(value));
  return buffer;
}

}  // namespace dizodi::mesh::stack
