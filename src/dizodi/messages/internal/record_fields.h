#pragma once
// Record fields as several command frames write them: a device's mesh device
// key, its product's transport and category, and a category's wire byte.
#include <cstdint>
#include <optional>
#include <string_view>

#include "dizodi/frames/cmd_value.h"
#include "dizodi/frames/internal/frame_draft.h"
#include "dizodi/frames/record_lookup.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/records/home/group.h"

namespace dizodi::detail {

// True when the device's product is reached over Bluetooth Mesh.
bool isBluetoothMeshProduct(const KVXDevice& device);

// The category of the device's product, nothing when its product id names no
// product type.
std::optional<KVXProductCategoryType> productCategoryOf(const KVXDevice& device);

// When the device has extra info with a non-empty `mDkey`: BLOCK_MESH_DEVKEY
// with the key decoded from hex text (no data when it is not hex). The key is
// a secret: it goes into the frame and nowhere else.
void appendMeshDeviceKey(FrameDraft& draft, const KVXDevice& device);

// The eid of the device's hub: that of the cached device named by its
// rootUuid, else `eid` (the device's own) when it has no rootUuid or the hub
// is not cached with an eid.
std::int64_t hubEidOf(const KVXDevice& device, std::int64_t eid, const RecordLookup& cache);

// BLOCK_EID_GRP with the device's eid and the group's elementID, when both exist.
void appendEidGroup(FrameDraft& draft, const KVXDevice& device, const KVXGroup& group);

// The one-byte code of a category (ALL 0x00, LIGHT 0x02, ...); refused, naming
// `field`, for the categories whose code is not 0 to 255.
std::uint8_t categoryByte(FrameDraft& draft, KVXProductCategoryType category, std::string_view field);

// A block of `type` with `hex` decoded from hex text (no data when it is not
// hex: odd length, a pair that is not two hex digits, dashes).
void appendHexBlock(FrameDraft& draft, KVXBlockDataType type, std::string_view hex, std::string_view field);

// The value's blockData, which must be one whole BLOCK_ATTR_VALUE block (0x80,
// its length, that many bytes), as values built for sending hold. Refused,
// naming "value", for anything else: no value, or one read from a reply.
void appendValueBlock(FrameDraft& draft, const KVXCmdValue* value);

// An element key ("3") as a number: the whole text a decimal integer, with an
// optional leading "-" (and "+" when `allowPlus`). A number too large for 64
// bits saturates, so a range check refuses it. Nothing when the text is no
// such integer.
std::optional<std::int64_t> elementKeyNumber(std::string_view key, bool allowPlus);

// One segment of an OTA path: one or more of A-Z a-z 0-9 . _ -, and neither
// "." nor "..".
bool isPathSegment(std::string_view segment);
// Every "/"-separated segment of `path` is a path segment.
bool isSegmentPath(std::string_view path);

}  // namespace dizodi::detail
