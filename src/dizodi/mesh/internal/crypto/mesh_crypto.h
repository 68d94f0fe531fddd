#pragma once
// The mesh security toolbox: AES-128 (e), AES-CMAC, AES-CCM, the salt and key
// derivation functions s1 and k1-k4, the nonces and the network header
// obfuscation. Pure functions over OpenSSL's EVP interface; nothing here logs.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "dizodi/core/bytes.h"

namespace dizodi::mesh::crypto {

using Key = std::array<std::uint8_t, 16>;
using Block = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 13>;
using ByteView = std::span<const std::uint8_t>;

// AES-128 of one block.
Block e(const Key& key, const Block& plaintext);
// AES-CMAC (RFC 4493) of `message` under `key`.
Block cmac(const Key& key, ByteView message);
// AES-CCM with a 13-byte nonce: ciphertext followed by a MIC of `micSize`
// (4 or 8) bytes. `aad` may be empty.
dizodi::Bytes ccmEncrypt(const Key& key, const Nonce& nonce, ByteView plaintext, std::size_t micSize,
                         ByteView aad = {});
// The plaintext of ciphertext-with-MIC, or nothing when the MIC does not match
// or the input is shorter than the MIC.
std::optional<dizodi::Bytes> ccmDecrypt(const Key& key, const Nonce& nonce, ByteView sealed, std::size_t micSize,
                                        ByteView aad = {});

// s1(M) = AES-CMAC with a zero key.
Block s1(ByteView message);
Block s1(std::string_view text);
// k1(N, SALT, P) = AES-CMAC_T(P) with T = AES-CMAC_SALT(N).
Key k1(ByteView n, const Block& salt, ByteView p);

// Network key material (k2): NID, encryption key, privacy key.
struct NetworkMaterial {
  std::uint8_t nid = 0;
  Key encryptionKey{};
  Key privacyKey{};
};
NetworkMaterial k2(const Key& n, ByteView p);
// k3: the 64-bit Network ID.
std::array<std::uint8_t, 8> k3(const Key& n);
// k4: the 6-bit application key identifier (AID).
std::uint8_t k4(const Key& n);

// Keys derived from a network key with k1 and the "id128" 0x01 tag.
Key identityKey(const Key& netKey);
Key beaconKey(const Key& netKey);

// Nonces. Sequence numbers are 24 bits; ttl 7 bits.
Nonce networkNonce(bool ctl, std::uint8_t ttl, std::uint32_t seq, std::uint16_t src, std::uint32_t ivIndex);
Nonce applicationNonce(bool aszmic, std::uint32_t seq, std::uint16_t src, std::uint16_t dst, std::uint32_t ivIndex);
Nonce deviceNonce(bool aszmic, std::uint32_t seq, std::uint16_t src, std::uint16_t dst, std::uint32_t ivIndex);
Nonce proxyNonce(std::uint32_t seq, std::uint16_t src, std::uint32_t ivIndex);

// Privacy: PECB = e(PrivacyKey, 00 00 00 00 00 || IV index || Privacy Random),
// the random being the first 7 bytes of the encrypted DST, transport PDU and MIC.
Block pecb(const Key& privacyKey, std::uint32_t ivIndex, ByteView privacyRandom);
// XORs the 6 header bytes (CTL/TTL, SEQ, SRC) with PECB[0..5]; the same call
// obfuscates and deobfuscates.
std::array<std::uint8_t, 6> obfuscate(const Key& privacyKey, std::uint32_t ivIndex, ByteView privacyRandom,
                                      ByteView header6);

// Overwrites key material before it is released.
void wipe(std::span<std::uint8_t> bytes);

}  // namespace dizodi::mesh::crypto
