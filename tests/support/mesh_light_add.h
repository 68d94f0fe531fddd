#pragma once
// What a simulated light node receives during a whole add through the mesh
// engine, shared by the engine's tests and the device service's: the keys the
// hub hands out are 16 bytes of one value each, and the app's secure-key
// derivation answers one fixed key.
#include <array>
#include <cstdint>
#include <vector>

namespace dizodi::test::mesh_light {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::array<std::uint8_t, 8> kFakeKey{0x5E, 0xC0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

inline Bytes key(std::uint8_t n) { return Bytes(16, n); }

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The access messages a light at address 5 receives, in order: composition,
// default TTL, application keys 0 and 2, network transmit, the bindings and
// subscriptions of its on/off, CTL and vendor models (group 0xC15C), then the
// secure key.
inline std::vector<Bytes> addLog() {
  const Bytes bind0{0x80, 0x3D, 0x05, 0x00, 0x00, 0x00};
  const Bytes bind2{0x80, 0x3D, 0x05, 0x00, 0x02, 0x00};
  const Bytes subAll{0x80, 0x1B, 0x05, 0x00, 0x00, 0xC0};
  const Bytes subGroup{0x80, 0x1B, 0x05, 0x00, 0x5C, 0xC1};
  const Bytes onOff{0x00, 0x10}, ctl{0x03, 0x13}, vendor{0x11, 0x02, 0x01, 0x00};
  return {
      {0x80, 0x08, 0x00},
      {0x80, 0x0C},
      concat({0x00, 0x00, 0x00, 0x00}, key(0xA0)),
      concat({0x00, 0x00, 0x20, 0x00}, key(0xA2)),
      {0x80, 0x24, 0x0A},
      concat(bind0, onOff), concat(bind2, onOff), concat(subAll, onOff), concat(subGroup, onOff),
      concat(bind2, ctl), concat(subAll, ctl), concat(subGroup, ctl),
      concat(bind2, vendor), concat(subGroup, vendor),
      concat({0xE1, 0x11, 0x02}, Bytes(kFakeKey.begin(), kFakeKey.end())),
  };
}

}  // namespace dizodi::test::mesh_light
