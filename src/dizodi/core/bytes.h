#pragma once
// Byte, bit and id helpers shared by the frame, Bluetooth and REST code.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dizodi/core/clock.h"

namespace dizodi {
using Bytes = std::vector<std::uint8_t>;
}  // namespace dizodi

// Hex text (two digits per byte, either case, no separators) to bytes; an odd
// length or a pair that is not two hex digits gives nothing. "" gives {}.
std::optional<dizodi::Bytes> hexStringToBytes(std::string_view hex);

// Bytes to lower-case hex text.
std::string bytesToHexString(std::span<const std::uint8_t> bytes);
// Bytes to upper-case hex text ("%02X" per byte).
std::string bytesToUpperHexString(std::span<const std::uint8_t> bytes);

// The first two bytes big-endian; one byte is the low byte; no bytes give 0.
std::uint16_t bytesToUInt16(std::span<const std::uint8_t> bytes);

// Big-endian accumulation; with more than eight bytes only the last eight count.
std::int64_t bytesToInt(std::span<const std::uint8_t> bytes);

// The eight bits of a byte, most significant first (each 0 or 1).
std::array<std::uint8_t, 8> byteToBits(std::uint8_t byte);

// Bits (most significant first; any non-zero entry counts as one) to bytes; a
// final partial byte is filled from its most significant bit.
dizodi::Bytes bitsToBytes(std::span<const std::uint8_t> bits);

// The Unix time in whole seconds as eight lower-case hex digits. Times before
// 1970 or after 2106 have no 32-bit form and give "00000000" / "ffffffff".
std::string makeTimestampId();
std::string makeTimestampId(dizodi::SystemTime at);
