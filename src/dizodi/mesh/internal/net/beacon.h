#pragma once
// The secure network beacon (authenticated with the beacon key), the IV index
// it carries, and the proxy advertisement checks: Network ID and Node Identity.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "dizodi/core/bytes.h"
#include "dizodi/mesh/internal/net/network_pdu.h"

namespace dizodi::mesh::net {

struct SecureBeacon {
  bool keyRefresh = false;
  bool ivUpdate = false;
  std::uint32_t ivIndex = 0;
};

// 01 | flags | Network ID (8) | IV index (4) | authentication value (8).
dizodi::Bytes makeSecureBeacon(const NetworkKeys& keys, const SecureBeacon& beacon);
// The beacon's content when it is a secure network beacon of this network
// with a matching authentication value; nothing otherwise.
std::optional<SecureBeacon> verifySecureBeacon(const NetworkKeys& keys, std::span<const std::uint8_t> bytes);

// The IV index as learnt from authenticated beacons: unknown until the first
// one, and never lowered. A beacon may move it up by at most 42 (the limit of
// the IV index recovery procedure).
class IvIndexState {
 public:
  std::optional<std::uint32_t> current() const { return current_; }
  bool ivUpdateInProgress() const { return ivUpdate_; }
  // The IV index to send with: during an IV update the previous one.
  std::optional<std::uint32_t> transmitIvIndex() const;
  // Applies a verified beacon; false when it is refused (lower than the
  // current value, or too far ahead).
  bool accept(const SecureBeacon& beacon);

 private:
  std::optional<std::uint32_t> current_;
  bool ivUpdate_ = false;
};

// The mesh proxy service data: 00 | Network ID, or 01 | hash (8) | random (8).
bool matchesNetworkId(const NetworkKeys& keys, std::span<const std::uint8_t> serviceData);
// Hash = e(IdentityKey, 00 x6 || random || address), last 8 bytes.
std::array<std::uint8_t, 8> nodeIdentityHash(const NetworkKeys& keys, std::span<const std::uint8_t> random8,
                                             std::uint16_t address);
bool matchesNodeIdentity(const NetworkKeys& keys, std::uint16_t address, std::span<const std::uint8_t> serviceData);

}  // namespace dizodi::mesh::net
