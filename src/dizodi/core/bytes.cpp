/*
 * Converts between bytes and their hex, integer and bit forms, and builds ids from the wall clock.
 * Both hex writers share one routine and differ only in the digit table they pass; the timestamp
 * id uses the lower-case one. Integers are read most significant byte first, and no state is kept
 * between calls.
 */
#include "dizodi/core/bytes.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

namespace {

// Gives 0 to 15, so 'b' and 'B' both give 11; -1 marks any other character and lets the caller
// reject the pair.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<dizodi::Bytes> hexStringToBytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  dizodi::Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexDigit(hex[i]);
    int lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

namespace {

// The table's 17 chars are the sixteen digits and the literal's closing zero; a four-bit index
// never reaches the last.
std::string hexText(std::span<const std::uint8_t> bytes, const char (&digits)[17]) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

}  // namespace

std::string bytesToHexString(std::span<const std::uint8_t> bytes) { return hexText(bytes, "0123456789abcdef"); }

std::string bytesToUpperHexString(std::span<const std::uint8_t> bytes) { return hexText(bytes, "0123456789ABCDEF"); }

std::uint16_t bytesToUInt16(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  if (bytes.size() == 1) return bytes[0];
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

std::int64_t bytesToInt(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;  // unsigned: the shifts wrap instead of overflowing
  for (auto b : bytes) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

std::array<std::uint8_t, 8> byteToBits(std::uint8_t byte) {
  std::array<std::uint8_t, 8> bits{};
  for (int i = 0; i < 8; ++i) bits[static_cast<std::size_t>(i)] = (byte >> (7 - i)) & 1;
  return bits;
}

dizodi::Bytes bitsToBytes(std::span<const std::uint8_t> bits) {
  // Rounds up so a partial byte gets its own slot: 9 bits give (9 + 7) / 8 = 2 bytes.
  dizodi::Bytes out((bits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    // Bit 9 lands in out[1] under the mask 1 << 6, which is 0x40.
    if (bits[i]) out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (1u << (7 - i % 8)));
  }
  return out;
}

std::string makeTimestampId(dizodi::SystemTime at) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // Clamped before narrowing, because a plain cast would wrap and make a late time look like an
  // early one.
  std::uint32_t v = secs < 0 ? 0u : secs > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(secs);
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return bytesToHexString(b);
}

std::string makeTimestampId() { return makeTimestampId(dizodi::wallNow()); }
