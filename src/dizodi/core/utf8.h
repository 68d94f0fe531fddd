#pragma once
// UTF-8 checks for text that comes from outside (MQTT payloads, frame blocks, camera XML).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dizodi::detail {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool isValidUtf8(std::string_view text);

// The bytes as text when they are well-formed UTF-8 (a text block of a
// received frame); nothing otherwise.
std::optional<std::string> utf8Text(std::span<const std::uint8_t> bytes);

// `text` with every byte that does not start a well-formed sequence replaced
// by U+FFFD; valid text comes back unchanged.
std::string toValidUtf8(std::string_view text);

}  // namespace dizodi::detail
