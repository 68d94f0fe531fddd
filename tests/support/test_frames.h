#pragma once
// Received frames written by hand in tests: the header as hex, then blocks.
//   Frame{.head = "0E C2 C0", .cmdData = "00 2A", .blocks = {block(0x40, "00 07")}}.bytes()
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_bytes.h"

namespace dizodi::test {

using Bytes = std::vector<std::uint8_t>;

// One block with a one-byte length (or two bytes for the types read so).
inline Bytes block(std::uint8_t type, std::string_view data) {
  const Bytes d = bytes(data);
  Bytes out{type};
  if (type == 0x8C || type == 0xE0 || type == 0xE1) out.push_back(static_cast<std::uint8_t>(d.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(d.size() & 0xFF));
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

struct Frame {
  std::string head = "0D 01 04";  // command type, section, section command
  std::string cmdData = "00 00";
  std::string tId = "12 34";
  std::string sender = "0A 0B 0C 0D";  // sent by a device (kind 0x11)
  std::vector<Bytes> blocks = {};

  Bytes bytes() const {
    Bytes out = test::bytes(head + cmdData + "00 00" + tId + "11");
    const Bytes id = test::bytes(sender);
    out.push_back(static_cast<std::uint8_t>(id.size()));
    out.insert(out.end(), id.begin(), id.end());
    for (const auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

}  // namespace dizodi::test
