#pragma once
// This installation's id, kept in the key-value store.
#include <optional>
#include <string>
#include <string_view>

// A timestamp id made on first use and kept under "PREF_DEVICE_UUID_KEY" in the
// key-value store; nothing when the store keeps nothing. Its four bytes are the
// sender id of every frame.
std::optional<std::string> clientDeviceUUID();

inline constexpr std::string_view kClientDeviceUUIDKey = "PREF_DEVICE_UUID_KEY";
