/*
 * Builds the frames that report joined devices to a hub and change group membership. Each make
 * appends its blocks to one FrameDraft in a fixed order, then calls finish(), which gives the
 * frame or the refusal. For the join message the device record supplies most fields, and the
 * RecordLookup cache fills in the hub's eid and the group's elementID. Depending on the field, an
 * absent value is written as a default or leaves out its whole block.
 */
#include "dizodi/messages/join_messages.h"

#include <algorithm>
#include <chrono>

#include "dizodi/core/bytes.h"
#include "dizodi/core/clock.h"
#include "dizodi/frames/internal/frame_draft.h"
#include "dizodi/messages/internal/record_fields.h"

using dizodi::detail::FrameBytes;
using dizodi::detail::FrameDraft;
using CmdType = KVXIotMessageCmdType;
using Section = KVXIotMessageSectionCmd;
using Block = KVXBlockDataType;
using DeviceExtra = KVXIotMessageDeviceSectionCmdExtra;

namespace {

// "No manufacturer known" and "no category known" are written as 0.
constexpr std::int64_t kNoneKnown = 0;

// A device without a product type and one of category OTHER both give 0, so the frame does not
// tell them apart.
std::int64_t categoryCode(std::optional<KVXProductCategoryType> category) {
  if (!category || *category == KVXProductCategoryType::OTHER) return kNoneKnown;
  return dizodi::rawValue(*category);
}

std::int64_t manufacturerCode(const KVXDevice& device, std::optional<KVXManufacturer> manufacturer) {
  // A manufacturer given by the caller decides alone: UNKNOWN gives 0 even when the product info
  // holds a code.
  const std::optional<std::int64_t> code = manufacturer         ? std::optional(dizodi::rawValue(*manufacturer))
                                           : device.productInfo ? device.productInfo->manufacturerID()
                                                                : std::nullopt;
  if (!code || *code == dizodi::rawValue(KVXManufacturer::UNKNOWN)) return kNoneKnown;
  return *code;
}

// Exactly two bytes: nwkAddr when it decodes to two bytes, else 00 00, so the
// fields after it keep their offsets.
FrameBytes networkAddress(const KVXDevice& device) {
  if (device.nwkAddr) {
    // "1A2B" gives 1A 2B; "1A" and "1A2B3C" decode too but have the wrong size, so they give 00
    // 00.
    if (auto bytes = hexStringToBytes(*device.nwkAddr); bytes && bytes->size() == 2) return *bytes;
  }
  return {0, 0};
}

void appendEidInfo(FrameDraft& draft, const KVXDevice& device, std::int64_t eid,
                   std::optional<KVXManufacturer> manufacturer, std::optional<std::int64_t> rootEid,
                   const dizodi::detail::RecordLookup& cache) {
  // Counts the elements in extraInfo, not those in device.elementInfos, which appendElements
  // writes. An empty map counts as 0; only a missing one counts as 1.
  const auto elements = device.extraInfo && device.extraInfo->elementInfos
                            ? static_cast<std::int64_t>(device.extraInfo->elementInfos->size())
                            : 1;
  std::int64_t groupElementID = 0;
  if (device.groupID) {
    if (const auto group = cache.groupWithUuid(device.groupID)) groupElementID = group->elementID.value_or(0);
  }
  // The block is 16 bytes: eid at 0, root eid at 2, protocolCTL at 4, network address at 6,
  // manufacturer at 8, category at 10, element count at 12 and group elementID at 14. The address
  // is already bytes, so the numbers are written in two parts around it.
  FrameBytes data = draft.u16s({{eid, "eid"},
                                {rootEid ? *rootEid : dizodi::detail::hubEidOf(device, eid, cache), "rootEid"},
                                {device.protocolCTL.value_or(0), "protocolCTL"}});
  const FrameBytes address = networkAddress(device);
  data.insert(data.end(), address.begin(), address.end());
  const FrameBytes rest = draft.u16s({{manufacturerCode(device, manufacturer), "manufacturer"},
                                      {categoryCode(dizodi::detail::productCategoryOf(device)), "category"},
                                      {elements, "elementInfos"},
                                      {groupElementID, "group elementID"}});
  data.insert(data.end(), rest.begin(), rest.end());
  draft.block(Block::BLOCK_EID_INFO, data);
}

// The attributes of one element as written: smoke sensors always report the
// smoke leaving, lights always take brightness and colour temperature.
std::vector<std::int64_t> writtenAttrs(std::vector<std::int64_t> attrs,
                                       std::optional<KVXProductCategoryType> category) {
  // `attrs` is a copy, so the additions reach the frame but not the device record.
  auto holds = [&](KVXCommandType t) { return std::ranges::find(attrs, dizodi::rawValue(t)) != attrs.end(); };
  if (category == KVXProductCategoryType::SMOKE_SENSOR && !holds(KVXCommandType::EVENT_SMOKE_LEAVE)) {
    attrs.push_back(dizodi::rawValue(KVXCommandType::EVENT_SMOKE_LEAVE));
  }
  // One of the three is enough: a light that lists only BRIGHTNESS is left as it is, and one with
  // none of them gains BRIGHTNESS_KELVIN.
  if (category == KVXProductCategoryType::LIGHT && !holds(KVXCommandType::BRIGHTNESS) &&
      !holds(KVXCommandType::KELVIN) && !holds(KVXCommandType::BRIGHTNESS_KELVIN)) {
    attrs.push_back(dizodi::rawValue(KVXCommandType::BRIGHTNESS_KELVIN));
  }
  return attrs;
}

void appendElements(FrameDraft& draft, const KVXDevice& device) {
  if (!device.elementInfos) return;
  const auto category = dizodi::detail::productCategoryOf(device);
  // The map iterates its keys in text order: "1", "10", "2".
  for (const auto& [key, info] : *device.elementInfos) {
    const auto number = dizodi::detail::elementKeyNumber(key, false);
    // The key "12" gives 12, while "lamp", "0" and "70000" fall back to element 1.
    const std::int64_t element = number && *number >= 1 && *number <= 0xFFFF ? *number : 1;
    const std::int64_t type = info.deviceType ? *info.deviceType
                              : info.devType  ? *info.devType
                                              : categoryCode(category);
    // Four bytes, then two for each attribute: 61 attributes make 4 + 122 = 126. Without attrs the
    // block holds the four bytes alone.
    FrameBytes data = draft.u16s({{element, "element"}, {type, "deviceType"}});
    if (info.attrs) {
      const FrameBytes attrs = draft.u16List(writtenAttrs(*info.attrs, category), "attrs");
      data.insert(data.end(), attrs.begin(), attrs.end());
    }
    draft.block(Block::BLOCK_ELM_TYPE_ATTRS, data, "attrs");
  }
}

// BLOCK_ID_HEX with `id` decoded from hex (no data when it is not hex).
void appendIdHex(FrameDraft& draft, const std::string& id, std::string_view field) {
  dizodi::detail::appendHexBlock(draft, Block::BLOCK_ID_HEX, id, field);
}

}  // namespace

dizodi::detail::Result<KVXSynNewDeviceJoinMessage> KVXSynNewDeviceJoinMessage::make(
    const KVXDevice& device, std::optional<KVXManufacturer> manufacturer, std::optional<std::int64_t> rootEid,
    const dizodi::detail::RecordLookup& cache) {
  FrameDraft draft;
  const bool mesh = dizodi::detail::isBluetoothMeshProduct(device);
  if (device.uuid) appendIdHex(draft, *device.uuid, "uuid");
  if (device.mac) {
    std::string mac = *device.mac;
    // Only dashes are removed: "AA-BB" becomes AA BB, while a mac written with colons is not hex
    // and gives a block without data.
    std::erase(mac, '-');
    draft.block(mesh ? Block::BLOCK_MAC_UUIDV4 : Block::BLOCK_MAC_HEX, hexStringToBytes(mac).value_or(dizodi::Bytes{}),
                "mac");
  }
  if (device.eid) appendEidInfo(draft, device, *device.eid, manufacturer, rootEid, cache);
  appendElements(draft, device);
  if (mesh) dizodi::detail::appendMeshDeviceKey(draft, device);
  FrameBytes now;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(dizodi::wallNow().time_since_epoch());
  // Milliseconds since 1970 do not fit in 32 bits, hence the eight-byte field.
  draft.putU64(now, millis.count(), "time");
  draft.block(Block::BLOCK_TIMEDATE, now);
  // 07 00 sets this frame apart from KVXSyncMessage, which uses the same command, section and
  // extra with 00 00.
  return draft.finish(KVXSynNewDeviceJoinMessage(), CmdType::SET_ACK, Section::Device,
                      dizodi::rawValue(DeviceExtra::DEVICE_SYNC_DEV_JOINED), {0x07, 0x00});
}

dizodi::detail::Result<KVXSyncMessage> KVXSyncMessage::make(const std::vector<std::string>& ids) {
  FrameDraft draft;
  for (const auto& id : ids) appendIdHex(draft, id, "ids");
  return draft.finish(KVXSyncMessage(), CmdType::SET_ACK, Section::Device,
                      dizodi::rawValue(DeviceExtra::DEVICE_SYNC_DEV_JOINED), {0, 0});
}

dizodi::detail::Result<KVXBindDeviceElemenetToGorupMessage> KVXBindDeviceElemenetToGorupMessage::make(
    const std::vector<std::int64_t>& elements, const KVXDevice& device, const KVXGroup& group) {
  FrameDraft draft;
  dizodi::detail::appendEidGroup(draft, device, group);
  draft.block(Block::BLOCK_ELMS, draft.u16List(elements, "elements"), "elements");
  // There is no mesh test here, unlike in the join message: the key alone decides whether the
  // block is written.
  dizodi::detail::appendMeshDeviceKey(draft, device);
  return draft.finish(KVXBindDeviceElemenetToGorupMessage(), CmdType::SET_ACK, Section::Device,
                      dizodi::rawValue(DeviceExtra::DEVICE_BIND_GRP_ELMS), {0, 0});
}

dizodi::detail::Result<KVXUnBoundDeviceFromGroupMemberMessage> KVXUnBoundDeviceFromGroupMemberMessage::make(
    const KVXDevice& device, const KVXGroup& group) {
  FrameDraft draft;
  // Read apart from the group block, so cmdData still names the group when the device has no eid
  // and appendEidGroup writes nothing.
  const auto cmdData = draft.u16(group.elementID.value_or(0), "elementID");
  dizodi::detail::appendEidGroup(draft, device, group);
  dizodi::detail::appendMeshDeviceKey(draft, device);
  return draft.finish(KVXUnBoundDeviceFromGroupMemberMessage(), CmdType::SET_ACK, Section::Device,
                      dizodi::rawValue(DeviceExtra::DEVICE_UNBOUND_GRP), cmdData);
}
