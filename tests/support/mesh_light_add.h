#pragma once
// What a simulated light node receives during a whole add through the mesh
// engine, shared by the engine's tests and the device service's: the keys the
// hub hands out are 16 bytes of one value each, and the app's secure-key
// derivation answers one fixed key.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dizodi/core/bytes.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/device/device_extra_info.h"
#include "dizodi/messages/hub_status_messages.h"
#include "dizodi/mesh/access_messages.h"

namespace dizodi::test::mesh_light {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::array<std::uint8_t, 8> kFakeKey{0x5E, 0xC0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

inline Bytes key(std::uint8_t n) { return Bytes(16, n); }

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The light: one element with Generic OnOff, Light CTL and the maker's
// vendor model (company 0x0211, model 1).
inline mesh::CompositionData composition() {
  mesh::CompositionData c;
  c.companyIdentifier = 0x0211;
  c.elements = {{0x0000, {{0x1000, {}}, {0x1303, {}}, {0x0001, 0x0211}}}};
  return c;
}

// The hub at 0x0102 whose mesh keys are network key 0xEE... and application
// keys 0xA0... to 0xA4..., reporting 5 as the next free address.
inline KVXDevice hub() {
  BleMesh keys;
  keys.networkKeys = std::vector<std::string>{bytesToHexString(key(0xEE))};
  keys.appKeys = std::vector<std::string>{};
  for (std::uint8_t k : {0xA0, 0xA1, 0xA2, 0xA3, 0xA4}) keys.appKeys->push_back(bytesToHexString(key(k)));
  keys.uuid = "hub-mesh";
  KVXDeviceExtraInfo extra;
  extra.bleMesh = keys;
  KVXDevice hub;
  hub.extraInfo = extra;
  hub.srcAddr = 0x0102;
  hub.meshStatus = std::make_shared<KVXNetworkStatusMessage>();
  hub.meshStatus->nextAddress = 5;
  return hub;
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
      concat(bind0, onOff),
      concat(bind2, onOff),
      concat(subAll, onOff),
      concat(subGroup, onOff),
      concat(bind2, ctl),
      concat(subAll, ctl),
      concat(subGroup, ctl),
      concat(bind2, vendor),
      concat(subGroup, vendor),
      concat({0xE1, 0x11, 0x02}, Bytes(kFakeKey.begin(), kFakeKey.end())),
  };
}

// The access messages a switch (Generic OnOff and the vendor model, keys 0
// and 3) at address 9 receives: as the light's, then the hub address 0x0102
// (low byte first) before the secure key.
inline std::vector<Bytes> switchAddLog() {
  const Bytes bind0{0x80, 0x3D, 0x09, 0x00, 0x00, 0x00};
  const Bytes bind3{0x80, 0x3D, 0x09, 0x00, 0x03, 0x00};
  const Bytes subAll{0x80, 0x1B, 0x09, 0x00, 0x00, 0xC0};
  const Bytes subGroup{0x80, 0x1B, 0x09, 0x00, 0x5C, 0xC1};
  const Bytes onOff{0x00, 0x10}, vendor{0x11, 0x02, 0x01, 0x00};
  return {
      {0x80, 0x08, 0x00},
      {0x80, 0x0C},
      concat({0x00, 0x00, 0x00, 0x00}, key(0xA0)),
      concat({0x00, 0x00, 0x30, 0x00}, key(0xA3)),
      {0x80, 0x24, 0x0A},
      concat(bind0, onOff),
      concat(bind3, onOff),
      concat(subAll, onOff),
      concat(subGroup, onOff),
      concat(bind3, vendor),
      concat(subAll, vendor),
      concat(subGroup, vendor),
      {0xE0, 0x11, 0x02, 0x02, 0x01},
      concat({0xE1, 0x11, 0x02}, Bytes(kFakeKey.begin(), kFakeKey.end())),
  };
}

}  // namespace dizodi::test::mesh_light
