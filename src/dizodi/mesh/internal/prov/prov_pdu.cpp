/*
 * Turns provisioning messages into bytes and back. The encoders build only the parameters and let
 * withType() put the type byte in front; decodePdu() undoes this, checking the length against
 * parameterSize() before it copies the parameters out. decodeCapabilities() then reads fields at
 * the same fixed offsets at which encodeCapabilities() writes them, 16-bit values with the high
 * byte first.
 */
#include "dizodi/mesh/internal/prov/prov_pdu.h"

namespace dizodi::mesh::prov {

namespace {

dizodi::Bytes withType(PduType type, std::span<const std::uint8_t> parameters) {
  dizodi::Bytes out;
  out.reserve(parameters.size() + 1);
  out.push_back(static_cast<std::uint8_t>(type));
  out.insert(out.end(), parameters.begin(), parameters.end());
  return out;
}

void putU16(dizodi::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// Does no bounds check: at + 1 must lie inside b. decodeCapabilities() ensures this by requiring
// 11 bytes first, as its last read takes bytes 9 and 10.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

std::size_t parameterSize(PduType type) {
  switch (type) {
    case PduType::invite:
    case PduType::failed:
      return 1;
    case PduType::capabilities:
      return 11;
    case PduType::start:
      return 5;
    case PduType::publicKey:
      return 64;
    case PduType::inputComplete:
    case PduType::complete:
      return 0;
    case PduType::confirmation:
    case PduType::random:
      return 16;
    // 25 encrypted bytes plus the 8-byte MIC.
    case PduType::data:
      return 33;
  }
  // Reached only by a value outside the enum; decodePdu() refuses those before it asks for a size.
  return 0;
}

std::optional<Pdu> decodePdu(std::span<const std::uint8_t> bytes) {
  // One comparison covers unknown types and padding bits alike: a byte with either of its top two
  // bits set is at least 0x40, far above failed (0x09).
  if (bytes.empty() || bytes[0] > static_cast<std::uint8_t>(PduType::failed)) return std::nullopt;
  const auto type = static_cast<PduType>(bytes[0]);
  // Cannot wrap, as empty input has already been refused. An invite has 2 bytes, and 2 - 1 matches
  // its size of 1.
  if (bytes.size() - 1 != parameterSize(type)) return std::nullopt;
  return Pdu{type, dizodi::Bytes(bytes.begin() + 1, bytes.end())};
}

std::optional<Capabilities> decodeCapabilities(std::span<const std::uint8_t> p) {
  if (p.size() != parameterSize(PduType::capabilities)) return std::nullopt;
  Capabilities c;
  c.elements = p[0];
  c.algorithms = u16(p, 1);
  c.publicKeyType = p[3];
  c.staticOobType = p[4];
  c.outputOobSize = p[5];
  c.outputOobAction = u16(p, 6);
  c.inputOobSize = p[8];
  c.inputOobAction = u16(p, 9);
  if (c.elements == 0 || c.algorithms == 0) return std::nullopt;
  return c;
}

dizodi::Bytes encodeInvite(std::uint8_t attentionSeconds) {
  const std::uint8_t p[] = {attentionSeconds};
  return withType(PduType::invite, p);
}

dizodi::Bytes encodeCapabilities(const Capabilities& c) {
  dizodi::Bytes p;
  p.push_back(c.elements);
  putU16(p, c.algorithms);
  p.push_back(c.publicKeyType);
  p.push_back(c.staticOobType);
  p.push_back(c.outputOobSize);
  putU16(p, c.outputOobAction);
  p.push_back(c.inputOobSize);
  putU16(p, c.inputOobAction);
  return withType(PduType::capabilities, p);
}

dizodi::Bytes encodeStart(const Start& s) {
  const std::uint8_t p[] = {s.algorithm, s.publicKey, s.authentication, s.authenticationAction, s.authenticationSize};
  return withType(PduType::start, p);
}

dizodi::Bytes encodePublicKey(const crypto::PublicKey& key) { return withType(PduType::publicKey, key); }
dizodi::Bytes encodeConfirmation(const crypto::Block& confirmation) {
  return withType(PduType::confirmation, confirmation);
}
dizodi::Bytes encodeRandom(const crypto::Block& random) { return withType(PduType::random, random); }
// The size is not checked here: anything but 33 bytes gives a PDU that decodePdu() refuses.
dizodi::Bytes encodeData(std::span<const std::uint8_t> encryptedDataWithMic) {
  return withType(PduType::data, encryptedDataWithMic);
}
dizodi::Bytes encodeComplete() { return withType(PduType::complete, {}); }
dizodi::Bytes encodeFailed(FailureCode code) {
  const std::uint8_t p[] = {static_cast<std::uint8_t>(code)};
  return withType(PduType::failed, p);
}

}  // namespace dizodi::mesh::prov
