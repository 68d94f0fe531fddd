/*
 * Helpers shared by the builders of command frames: some read a device's product, eid or element
 * key, others append a block to a FrameDraft. The append functions return nothing, so a value that
 * cannot be written is noted in the draft as a refusal. The path checks work on text alone.
 */
#include "dizodi/messages/internal/record_fields.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "dizodi/core/bytes.h"

namespace dizodi::detail {

bool isBluetoothMeshProduct(const KVXDevice& device) {
  const auto type = device.productType();
  return type && protocolType(*type) == KVXProtocolType::BLUETOOTH_MESH;
}

std::optional<KVXProductCategoryType> productCategoryOf(const KVXDevice& device) {
  const auto type = device.productType();
  if (!type) return std::nullopt;
  return productCategoryType(*type);
}

void appendMeshDeviceKey(FrameDraft& draft, const KVXDevice& device) {
  if (!device.extraInfo || !device.extraInfo->mDkey || device.extraInfo->mDkey->empty()) return;
  // A key that is not hex still gives a block, with no data, while a missing or empty key gives
  // none.
  const auto key = hexStringToBytes(*device.extraInfo->mDkey).value_or(dizodi::Bytes{});
  draft.block(KVXBlockDataType::BLOCK_MESH_DEVKEY, key, "mDkey");
}

std::int64_t hubEidOf(const KVXDevice& device, std::int64_t eid, const RecordLookup& cache) {
  if (!device.rootUuid) return eid;
  const auto root = cache.deviceWithUuid(device.rootUuid);
  return root && root->eid ? *root->eid : eid;
}

void appendEidGroup(FrameDraft& draft, const KVXDevice& device, const KVXGroup& group) {
  if (device.eid && group.elementID) {
    draft.block(KVXBlockDataType::BLOCK_EID_GRP, draft.u16s({{*device.eid, "eid"}, {*group.elementID, "elementID"}}));
  }
}

std::uint8_t categoryByte(FrameDraft& draft, KVXProductCategoryType category, std::string_view field) {
  return draft.byte(rawValue(category), field);
}

void appendHexBlock(FrameDraft& draft, KVXBlockDataType type, std::string_view hex, std::string_view field) {
  draft.block(type, hexStringToBytes(hex).value_or(dizodi::Bytes{}), field);
}

void appendValueBlock(FrameDraft& draft, const KVXCmdValue* value) {
  // The size test comes first because it guards the two index reads. 80 02 00 01 passes, as the
  // length byte 2 equals 4 - 2; one more byte at the end makes that 5 - 2 = 3 and fails.
  const bool wholeBlock = value && value->blockData.size() >= 2 &&
                          value->blockData[0] == rawValue(KVXBlockDataType::BLOCK_ATTR_VALUE) &&
                          value->blockData[1] == value->blockData.size() - 2;
  if (!wholeBlock) {
    draft.refuseField("value");
    return;
  }
  draft.raw(value->blockData);
}

std::optional<std::int64_t> elementKeyNumber(std::string_view key, bool allowPlus) {
  if (allowPlus && key.starts_with('+')) {
    key.remove_prefix(1);
    // from_chars takes a minus sign itself, so without this test "+-3" would pass as -3.
    if (key.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  // Comes before the overflow test, so that too many digits followed by a letter give nothing and
  // not a saturated number; from_chars sets `end` past all the digits even on overflow.
  if (key.empty() || end != key.data() + key.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    return key.starts_with('-') ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

bool isPathSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  return std::ranges::all_of(segment, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool isSegmentPath(std::string_view path) {
  for (;;) {
    const auto slash = path.find('/');
    // With no slash left, substr takes the whole rest. "a/b" checks "a", then "b"; "a/" leaves an
    // empty last segment and fails, as a leading or doubled slash does.
    if (!isPathSegment(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace dizodi::detail
