#pragma once
// UTF-8 checks for text that comes from outside (MQTT payloads, camera XML).
#include <string>
#include <string_view>

namespace dizodi::detail {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool isValidUtf8(std::string_view text);

// `text` with every byte that does not start a well-formed sequence replaced
// by U+FFFD; valid text comes back unchanged.
std::string toValidUtf8(std::string_view text);

}  // namespace dizodi::detail
