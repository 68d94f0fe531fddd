#pragma once
// Key derivation of a provisioning run, from the ECDH secret and the exchanged
// confirmation inputs to the session key, session nonce and device key.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "dizodi/core/bytes.h"
#include "dizodi/mesh/internal/crypto/mesh_crypto.h"
#include "dizodi/mesh/internal/crypto/p256.h"

namespace dizodi::mesh::prov {

// The 25 bytes the provisioner hands the new node.
struct ProvisioningData {
  crypto::Key netKey{};
  std::uint16_t keyIndex = 0;
  std::uint8_t flags = 0;
  std::uint32_t ivIndex = 0;
  std::uint16_t unicastAddress = 0;
};
std::array<std::uint8_t, 25> encodeProvisioningData(const ProvisioningData& data);
std::optional<ProvisioningData> decodeProvisioningData(std::span<const std::uint8_t> bytes);

// Everything derived in one run; wiped when destroyed.
struct SessionKeys {
  crypto::Block confirmationSalt{};
  crypto::Key confirmationKey{};
  crypto::Block provisioningSalt{};
  crypto::Key sessionKey{};
  crypto::Nonce sessionNonce{};
  crypto::Key deviceKey{};
  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = delete;
  SessionKeys& operator=(const SessionKeys&) = delete;
  ~SessionKeys();
};

// ConfirmationSalt = s1(inputs); ConfirmationKey = k1(ECDH, salt, "prck").
void deriveConfirmationKey(SessionKeys& keys, const crypto::SharedSecret& ecdh,
                           std::span<const std::uint8_t> confirmationInputs);
// Confirmation = AES-CMAC_ConfirmationKey(Random || AuthValue).
crypto::Block confirmationValue(const SessionKeys& keys, const crypto::Block& random, const crypto::Block& authValue);
// ProvisioningSalt = s1(ConfirmationSalt || RandomProvisioner || RandomDevice),
// then the session key ("prsk"), session nonce ("prsn", last 13 bytes) and
// device key ("prdk").
void deriveSessionKeys(SessionKeys& keys, const crypto::SharedSecret& ecdh, const crypto::Block& randomProvisioner,
                       const crypto::Block& randomDevice);
// The Provisioning Data PDU's parameters: the encrypted 25 bytes and an 8-byte MIC.
dizodi::Bytes sealProvisioningData(const SessionKeys& keys, const ProvisioningData& data);
// The device's side: nothing when the MIC does not match or the size is wrong.
std::optional<ProvisioningData> openProvisioningData(const SessionKeys& keys, std::span<const std::uint8_t> sealed);

}  // namespace dizodi::mesh::prov
