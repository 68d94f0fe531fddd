#pragma once
// P-256 key pairs and ECDH for provisioning. Public keys travel as the 64-byte
// X || Y form of the provisioning protocol. A peer key that is not a point of
// the curve is refused. The private key never leaves the object.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "dizodi/mesh/internal/crypto/mesh_crypto.h"

namespace dizodi::mesh::crypto {

using PublicKey = std::array<std::uint8_t, 64>;
using SharedSecret = std::array<std::uint8_t, 32>;

class P256KeyPair {
 public:
  // A fresh random key pair.
  static P256KeyPair generate();
  // A key pair from a known private scalar (big-endian), for known-answer
  // tests; nothing when the scalar is not a valid private key.
  static std::optional<P256KeyPair> fromPrivateKey(const std::array<std::uint8_t, 32>& scalar);

  P256KeyPair(P256KeyPair&&) noexcept;
  P256KeyPair& operator=(P256KeyPair&&) noexcept;
  ~P256KeyPair();

  const PublicKey& publicKey() const { return publicKey_; }
  // The shared X coordinate with `peer`; nothing when `peer` is not a point
  // of the curve.
  std::optional<SharedSecret> ecdh(const PublicKey& peer) const;

 private:
  struct Impl;
  explicit P256KeyPair(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  PublicKey publicKey_{};
};

// True when X || Y is a point of P-256 (not the point at infinity).
bool isValidPublicKey(const PublicKey& key);

}  // namespace dizodi::mesh::crypto
