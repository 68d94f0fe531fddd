#pragma once
// Product ids read from the maker's manufacturer data in advertisements, and
// the table of model codes those ids are built with.
//
// The manufacturer data starts 11 02 and ends in an eight-byte trailer:
//   n-8: marker (16 bits, big-endian: 6B77, 0001 or 6B76) | n-6: device type |
//   n-5..n-2: device bytes | n-1: last byte
// The model codes (six upper-case letters per device type, the prefixes of the
// catalogue's product ids) and the pair of unprovisioned-device ids the mesh
// scan replaces ship with the app, like the product catalogue: the app loads
// them with AdvertisementCodes::load before scanning. Until then the
// product-id parser finds nothing and nothing is replaced.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "dizodi/core/error.h"

// The last eight bytes as 16 upper-case hex digits; nothing unless the data
// starts 11 02 and is at least eight bytes long.
std::optional<std::string> hexIdFromManufacturerData(std::span<const std::uint8_t> data);
// The model code of the marker and device type followed by the device type and
// device bytes in upper-case hex (16 characters; 14 for the two short rows of
// marker 6B76); nothing for other data, or a marker or type without a code.
std::optional<std::string> productIdFromManufacturerData(std::span<const std::uint8_t> data);

namespace dizodi::ble {

class AdvertisementCodes {
 public:
  // Replaces the codes with those of a JSON object:
  //   {"modelCodes": {"6B77": {"<type>": "<code>", ...}, "6B76": {...}},
  //    "unprovisionedIdReplacement": ["<id>", "<id>"]}
  // where <type> is a device-type byte in decimal that the marker's table has
  // a row for (6B77, also used for 0001: 2, 3, 4, 12, 19, 21, 30, 31, 32, 33;
  // 6B76: 21, 30, 31, 37) and <code> six upper-case letters; the replacement
  // pair is two product ids of 16 upper-case letters and digits. Every key is
  // optional. Anything else refuses the whole object, saying which entry, and
  // the codes loaded before stay.
  static std::optional<KVXError> load(std::string_view jsonText);
  static std::optional<KVXError> loadFile(const std::string& path);

  // The code of a marker's device type, as loaded.
  static std::optional<std::string> modelCode(std::uint16_t marker, std::uint8_t deviceType);
  // The id an unprovisioned device advertising `id` is listed under: the
  // second of the pair for the first, `id` itself otherwise.
  static std::string unprovisionedId(const std::string& id);
};

}  // namespace dizodi::ble
