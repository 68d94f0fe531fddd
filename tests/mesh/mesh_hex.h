/*
 * Turns spaced hex literals into bytes and bytes back into hex text; text that does not parse, or
 * a literal of the wrong length, throws, so a typo ends the test at its source.
 */
#pragma once
// Hex literals for the mesh known-answer tests.
#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dizodi/core/bytes.h"

namespace dizodi::mesh::test {

inline dizodi::Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact.push_back(c);
  auto bytes = hexStringToBytes(compact);
  if (!bytes) throw std::invalid_argument("bad hex literal");
  return *bytes;
}

template <std::size_t N>
std::array<std::uint8_t, N> hexArray(std::string_view text) {
  const dizodi::Bytes bytes = hex(text);
  if (bytes.size() != N) throw std::invalid_argument("hex literal of the wrong length");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Range must be contiguous bytes with data() and size(), as std::vector and std::array are.
template <class Range>
std::string toHex(const Range& bytes) {
  return bytesToHexString(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

}  // namespace dizodi::mesh::test
