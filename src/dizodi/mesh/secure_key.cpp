/*
 * Keeps the app's derivation function in one process-wide slot, which setting replaces and each
 * derivation reads.
 */
#include "dizodi/mesh/secure_key.h"

#include <memory>

#include "dizodi/platform/internal/process_slot.h"

namespace {
auto& deriverSlot() { return dizodi::detail::processSlot<dizodi::MeshSecureKeyDeriver>(); }
}  // namespace

void setMeshSecureKeyDeriver(dizodi::MeshSecureKeyDeriver deriver) {
  deriverSlot().set(deriver ? std::make_shared<dizodi::MeshSecureKeyDeriver>(std::move(deriver)) : nullptr);
}

namespace dizodi::mesh {
std::optional<std::array<std::uint8_t, 8>> deriveSecureKey(std::uint16_t unicastAddress) {
  auto deriver = deriverSlot().get([] { return std::shared_ptr<dizodi::MeshSecureKeyDeriver>(); });
  // Covers an empty slot as well as an empty function; the local shared_ptr keeps the function
  // alive during the call if it is replaced meanwhile.
  if (!deriver || !*deriver) return std::nullopt;
  return (*deriver)(unicastAddress);
}
}  // namespace dizodi::mesh
