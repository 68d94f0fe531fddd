#pragma once
// The network of the published sample messages: its NetKey, the keys derived
// from it and its IV index.
#include <cstdint>

#include "dizodi/mesh/internal/net/network_pdu.h"

#include "mesh/mesh_hex.h"

namespace dizodi::mesh::test {

constexpr std::uint32_t kSampleIvIndex = 0x12345678;

inline const crypto::Key& sampleNetKey() {
  static const crypto::Key key = hexArray<16>("7dd7364cd842ad18c17c2b820c84c3d6");
  return key;
}

inline const net::NetworkKeys& sampleNetworkKeys() {
  static const net::NetworkKeys keys = net::NetworkKeys::derive(sampleNetKey());
  return keys;
}

}  // namespace dizodi::mesh::test
