/*
 * Builds and verifies secure network beacons, tracks the IV index they carry, and matches proxy
 * service data against a network's keys. A received beacon should pass verifySecureBeacon before
 * IvIndexState::accept sees it, because accept checks only the index and the update flag, not the
 * authentication. The index it stores then decides what transmitIvIndex returns.
 */
#include "dizodi/mesh/internal/net/beacon.h"

#include <algorithm>
#include <openssl/crypto.h>

namespace dizodi::mesh::net {

namespace {

constexpr std::uint8_t kSecureBeaconType = 0x01;
constexpr std::size_t kSecureBeaconSize = 22;
constexpr std::uint32_t kMaxIvStep = 42;

// The authentication value is the first 8 bytes of the 16-byte CMAC.
std::array<std::uint8_t, 8> authentication(const NetworkKeys& keys, std::span<const std::uint8_t> flagsIdIv) {
  const auto full = crypto::cmac(keys.beaconKey, flagsIdIv);
  std::array<std::uint8_t, 8> out{};
  std::copy_n(full.begin(), 8, out.begin());
  return out;
}

}  // namespace

dizodi::Bytes makeSecureBeacon(const NetworkKeys& keys, const SecureBeacon& b) {
  dizodi::Bytes out;
  out.reserve(kSecureBeaconSize);
  out.push_back(kSecureBeaconType);
  out.push_back(static_cast<std::uint8_t>((b.keyRefresh ? 0x01 : 0x00) | (b.ivUpdate ? 0x02 : 0x00)));
  out.insert(out.end(), keys.networkId.begin(), keys.networkId.end());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(b.ivIndex >> shift));
  // Covers flags (1), Network ID (8) and IV index (4), 13 bytes in all; the type byte at offset 0
  // is left out.
  const auto auth = authentication(keys, std::span<const std::uint8_t>(out).subspan(1, 13));
  out.insert(out.end(), auth.begin(), auth.end());
  return out;
}

std::optional<SecureBeacon> verifySecureBeacon(const NetworkKeys& keys, std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSecureBeaconSize || bytes[0] != kSecureBeaconType) return std::nullopt;
  // Only the two low flag bits are defined here; a beacon with any other bit set is refused.
  if ((bytes[1] & 0xfc) != 0) return std::nullopt;
  // A beacon of another network drops out here, before the CMAC is computed.
  if (!std::equal(keys.networkId.begin(), keys.networkId.end(), bytes.begin() + 2)) return std::nullopt;
  const auto expected = authentication(keys, bytes.subspan(1, 13));
  // The value starts at 1 + 1 + 8 + 4 = 14. CRYPTO_memcmp takes the same time wherever the bytes
  // differ.
  if (CRYPTO_memcmp(expected.data(), bytes.data() + 14, 8) != 0) return std::nullopt;
  SecureBeacon b;
  b.keyRefresh = (bytes[1] & 0x01) != 0;
  b.ivUpdate = (bytes[1] & 0x02) != 0;
  b.ivIndex =
      (std::uint32_t{bytes[10]} << 24) | (std::uint32_t{bytes[11]} << 16) | (std::uint32_t{bytes[12]} << 8) | bytes[13];
  return b;
}

bool IvIndexState::accept(const SecureBeacon& beacon) {
  if (current_) {
    // Lower values must go first, or the unsigned subtraction below would wrap. With a current
    // index of 100, 142 is accepted and 143 refused. The first beacon is taken at any index.
    if (beacon.ivIndex < *current_) return false;
    if (beacon.ivIndex - *current_ > kMaxIvStep) return false;
    // The same index may leave the update state, never enter it again.
    if (beacon.ivIndex == *current_ && beacon.ivUpdate && !ivUpdate_) return false;
  }
  current_ = beacon.ivIndex;
  ivUpdate_ = beacon.ivUpdate;
  return true;
}

std::optional<std::uint32_t> IvIndexState::transmitIvIndex() const {
  if (!current_) return std::nullopt;
  // During an update to index 16 this sends with 15. At index 0 there is no previous value, and
  // subtracting would wrap to 0xffffffff.
  if (ivUpdate_ && *current_ > 0) return *current_ - 1;
  return current_;
}

bool matchesNetworkId(const NetworkKeys& keys, std::span<const std::uint8_t> serviceData) {
  return serviceData.size() == 9 && serviceData[0] == 0x00 &&
         std::equal(keys.networkId.begin(), keys.networkId.end(), serviceData.begin() + 1);
}

std::array<std::uint8_t, 8> nodeIdentityHash(const NetworkKeys& keys, std::span<const std::uint8_t> random8,
                                             std::uint16_t address) {
  crypto::Block input{};
  // Six zero bytes, eight random bytes and the big-endian address fill the 16-byte block. A
  // shorter random leaves zeros in its place.
  std::copy_n(random8.begin(), std::min<std::size_t>(8, random8.size()), input.begin() + 6);
  input[14] = static_cast<std::uint8_t>(address >> 8);
  input[15] = static_cast<std::uint8_t>(address & 0xff);
  const auto full = crypto::e(keys.identityKey, input);
  std::array<std::uint8_t, 8> out{};
  std::copy(full.begin() + 8, full.end(), out.begin());
  return out;
}

bool matchesNodeIdentity(const NetworkKeys& keys, std::uint16_t address, std::span<const std::uint8_t> serviceData) {
  if (serviceData.size() != 17 || serviceData[0] != 0x01) return false;
  // The hash lies at bytes 1 to 8 and the random at 9 to 16. The hash is recomputed for `address`
  // from the advertised random and then compared.
  const auto hash = nodeIdentityHash(keys, serviceData.subspan(9, 8), address);
  return CRYPTO_memcmp(hash.data(), serviceData.data() + 1, 8) == 0;
}

}  // namespace dizodi::mesh::net
