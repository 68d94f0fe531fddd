/*
 * Derives the keys of a provisioning run and packs, seals and opens the provisioning data.
 * SessionKeys is filled in two stages: deriveConfirmationKey sets the confirmation salt and key,
 * and deriveSessionKeys builds on that salt once both randoms are known. Sealing and opening need
 * the second stage, as they use its session key and nonce. Temporary buffers with key material are
 * wiped before return.
 */
#include "dizodi/mesh/internal/prov/prov_keys.h"

#include <algorithm>

namespace dizodi::mesh::prov {

namespace {

// The array type counts the terminating zero, so "prck" has 5 elements, of which 4 are used. The
// span points into the caller's literal and copies nothing.
std::span<const std::uint8_t> tag(const char (&text)[5]) { return {reinterpret_cast<const std::uint8_t*>(text), 4}; }

}  // namespace

// Layout: network key in bytes 0-15, key index 16-17, flags 18, IV index 19-22, address 23-24,
// with numbers high byte first. An IV index of 0x12345678 becomes 12 34 56 78. Values are not
// range-checked here; provision() does that beforehand.
std::array<std::uint8_t, 25> encodeProvisioningData(const ProvisioningData& d) {
  std::array<std::uint8_t, 25> out{};
  std::copy(d.netKey.begin(), d.netKey.end(), out.begin());
  out[16] = static_cast<std::uint8_t>(d.keyIndex >> 8);
  out[17] = static_cast<std::uint8_t>(d.keyIndex & 0xff);
  out[18] = d.flags;
  for (int i = 0; i < 4; ++i) out[19 + i] = static_cast<std::uint8_t>(d.ivIndex >> (24 - 8 * i));
  out[23] = static_cast<std::uint8_t>(d.unicastAddress >> 8);
  out[24] = static_cast<std::uint8_t>(d.unicastAddress & 0xff);
  return out;
}

std::optional<ProvisioningData> decodeProvisioningData(std::span<const std::uint8_t> b) {
  // After this check every fixed offset below is in range.
  if (b.size() != 25) return std::nullopt;
  ProvisioningData d;
  std::copy_n(b.begin(), 16, d.netKey.begin());
  d.keyIndex = static_cast<std::uint16_t>((b[16] << 8) | b[17]);
  d.flags = b[18];
  d.ivIndex = (std::uint32_t{b[19]} << 24) | (std::uint32_t{b[20]} << 16) | (std::uint32_t{b[21]} << 8) | b[22];
  d.unicastAddress = static_cast<std::uint16_t>((b[23] << 8) | b[24]);
  return d;
}

SessionKeys::~SessionKeys() {
  crypto::wipe(confirmationSalt);
  crypto::wipe(confirmationKey);
  crypto::wipe(provisioningSalt);
  crypto::wipe(sessionKey);
  crypto::wipe(sessionNonce);
  crypto::wipe(deviceKey);
}

void deriveConfirmationKey(SessionKeys& keys, const crypto::SharedSecret& ecdh,
                           std::span<const std::uint8_t> confirmationInputs) {
  keys.confirmationSalt = crypto::s1(confirmationInputs);
  keys.confirmationKey = crypto::k1(ecdh, keys.confirmationSalt, tag("prck"));
}

// The MAC input is the 16-byte random followed by the 16-byte authentication value. Both sides'
// confirmations come from this function and differ only in the random passed in.
crypto::Block confirmationValue(const SessionKeys& keys, const crypto::Block& random, const crypto::Block& authValue) {
  std::array<std::uint8_t, 32> input{};
  std::copy(random.begin(), random.end(), input.begin());
  std::copy(authValue.begin(), authValue.end(), input.begin() + 16);
  const auto out = crypto::cmac(keys.confirmationKey, input);
  crypto::wipe(input);
  return out;
}

void deriveSessionKeys(SessionKeys& keys, const crypto::SharedSecret& ecdh, const crypto::Block& randomProvisioner,
                       const crypto::Block& randomDevice) {
  // Three 16-byte parts: confirmation salt, provisioner random, device random. Swapping the
  // randoms would give different keys from the device's.
  std::array<std::uint8_t, 48> input{};
  std::copy(keys.confirmationSalt.begin(), keys.confirmationSalt.end(), input.begin());
  std::copy(randomProvisioner.begin(), randomProvisioner.end(), input.begin() + 16);
  std::copy(randomDevice.begin(), randomDevice.end(), input.begin() + 32);
  keys.provisioningSalt = crypto::s1(input);
  crypto::wipe(input);
  keys.sessionKey = crypto::k1(ecdh, keys.provisioningSalt, tag("prsk"));
  crypto::Key nonceSource = crypto::k1(ecdh, keys.provisioningSalt, tag("prsn"));
  // The nonce is the last 13 of the 16 derived bytes, hence the offset of 3.
  std::copy(nonceSource.begin() + 3, nonceSource.end(), keys.sessionNonce.begin());
  crypto::wipe(nonceSource);
  keys.deviceKey = crypto::k1(ecdh, keys.provisioningSalt, tag("prdk"));
}

dizodi::Bytes sealProvisioningData(const SessionKeys& keys, const ProvisioningData& data) {
  auto plain = encodeProvisioningData(data);
  // The 8-byte tag makes the result 25 + 8 = 33 bytes, the size openProvisioningData insists on.
  dizodi::Bytes out = crypto::ccmEncrypt(keys.sessionKey, keys.sessionNonce, plain, 8);
  crypto::wipe(plain);
  return out;
}

std::optional<ProvisioningData> openProvisioningData(const SessionKeys& keys, std::span<const std::uint8_t> sealed) {
  if (sealed.size() != 33) return std::nullopt;
  auto plain = crypto::ccmDecrypt(keys.sessionKey, keys.sessionNonce, sealed, 8);
  // Nothing is decoded unless the tag verified under the session key and nonce.
  if (!plain) return std::nullopt;
  auto data = decodeProvisioningData(*plain);
  crypto::wipe(*plain);
  return data;
}

}  // namespace dizodi::mesh::prov
