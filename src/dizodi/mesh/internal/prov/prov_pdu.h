#pragma once
// Provisioning PDUs: one type byte (two zero padding bits, six type bits) and
// the fixed-size parameters of that type. Decoders check every length and
// refuse reserved values; nothing is read past the end of the input.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "dizodi/core/bytes.h"
#include "dizodi/mesh/internal/crypto/mesh_crypto.h"
#include "dizodi/mesh/internal/crypto/p256.h"

namespace dizodi::mesh::prov {

enum class PduType : std::uint8_t {
  invite = 0x00,
  capabilities = 0x01,
  start = 0x02,
  publicKey = 0x03,
  inputComplete = 0x04,
  confirmation = 0x05,
  random = 0x06,
  data = 0x07,
  complete = 0x08,
  failed = 0x09,
};

// Error codes of Provisioning Failed.
enum class FailureCode : std::uint8_t {
  prohibited = 0x00,
  invalidPdu = 0x01,
  invalidFormat = 0x02,
  unexpectedPdu = 0x03,
  confirmationFailed = 0x04,
  outOfResources = 0x05,
  decryptionFailed = 0x06,
  unexpectedError = 0x07,
  cannotAssignAddresses = 0x08,
};

struct Capabilities {
  std::uint8_t elements = 0;
  std::uint16_t algorithms = 0;  // bit 0: FIPS P-256 elliptic curve
  std::uint8_t publicKeyType = 0;
  std::uint8_t staticOobType = 0;
  std::uint8_t outputOobSize = 0;
  std::uint16_t outputOobAction = 0;
  std::uint8_t inputOobSize = 0;
  std::uint16_t inputOobAction = 0;
};

struct Start {
  std::uint8_t algorithm = 0;       // 0: FIPS P-256
  std::uint8_t publicKey = 0;       // 0: no OOB public key
  std::uint8_t authentication = 0;  // 0: no OOB authentication
  std::uint8_t authenticationAction = 0;
  std::uint8_t authenticationSize = 0;
};

// One decoded PDU: its type and its parameters (exactly the type's size).
struct Pdu {
  PduType type;
  dizodi::Bytes parameters;
};

// Splits a PDU and checks its parameter size; nothing for an unknown type,
// non-zero padding bits or a wrong size.
std::optional<Pdu> decodePdu(std::span<const std::uint8_t> bytes);
// The typed view of a Capabilities PDU's parameters (nothing when a field
// holds a prohibited value: no elements, or an empty algorithm set).
std::optional<Capabilities> decodeCapabilities(std::span<const std::uint8_t> parameters);

dizodi::Bytes encodeInvite(std::uint8_t attentionSeconds);
dizodi::Bytes encodeCapabilities(const Capabilities& capabilities);
dizodi::Bytes encodeStart(const Start& start);
dizodi::Bytes encodePublicKey(const crypto::PublicKey& key);
dizodi::Bytes encodeConfirmation(const crypto::Block& confirmation);
dizodi::Bytes encodeRandom(const crypto::Block& random);
dizodi::Bytes encodeData(std::span<const std::uint8_t> encryptedDataWithMic);
dizodi::Bytes encodeComplete();
dizodi::Bytes encodeFailed(FailureCode code);

// Parameter sizes by type (Capabilities 11, Public Key 64 ...).
std::size_t parameterSize(PduType type);

}  // namespace dizodi::mesh::prov
