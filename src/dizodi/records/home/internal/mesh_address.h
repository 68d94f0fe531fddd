#pragma once
// The parts of a home's next free Bluetooth Mesh address that need no cloud:
// the address a device's hexadecimal `nwkAddr` names, the proposal the home's
// cached devices make, and how the proposal and the cloud's number combine.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "dizodi/records/device/device.h"

namespace dizodi::home {

// Leading white space and line breaks skipped, an optional "0x" or "0X", then
// the longest run of hexadecimal digits (either case); what follows is
// ignored. No digits read as 0; a value past the largest 64-bit signed integer
// reads as that integer.
std::int64_t readHexAddress(std::string_view text);

// The highest address the home's Wi-Fi+BLE mesh devices use, 2 at least: of
// the mesh-capable devices (Bluetooth Mesh or Wi-Fi+BLE products) those that
// are Wi-Fi+BLE products or hang off one, the first with the highest
// `nwkAddr`; its address or its highest element id, whichever is larger.
std::int64_t localMeshProposal(const std::vector<KVXDevice>& devicesInLocation);

// The larger of `local` + 1 and the cloud's number; nothing where `local` + 1
// does not fit (no number the cloud may send is larger).
std::optional<std::int64_t> nextMeshAddress(std::int64_t local, std::optional<std::int64_t> cloud);

}  // namespace dizodi::home
