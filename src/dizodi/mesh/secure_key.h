#pragma once
// The derivation of a mesh node's secure key, installed by the app: the
// node's unicast address in, the 8-byte payload of the secure-key vendor
// message out, asked anew for every send. The library ships none; without one
// an add stops at the secure-key step with "The secure key derivation is not
// configured". The key is never logged.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace dizodi {
using MeshSecureKeyDeriver = std::function<std::array<std::uint8_t, 8>(std::uint16_t unicastAddress)>;
}  // namespace dizodi

// Thread-safe; an empty function removes the derivation.
void setMeshSecureKeyDeriver(dizodi::MeshSecureKeyDeriver deriver);

namespace dizodi::mesh {
// The payload for `unicastAddress`, or nothing without a derivation.
std::optional<std::array<std::uint8_t, 8>> deriveSecureKey(std::uint16_t unicastAddress);
}  // namespace dizodi::mesh
