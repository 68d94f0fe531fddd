/*
 * Turns the bytes of hub replies into status records. The base class supplies cmdData and
 * blockDatas, either of which may be absent, and the code here fills the fields from them. Two of
 * the messages are complete after construction; an identity they find through the eid is
 * provisional until an id block in the frame replaces it. The paired-devices message needs a
 * separate parsePayload() call.
 */
#include "dizodi/messages/hub_status_messages.h"

#include <utility>

#include "dizodi/core/utf8.h"
#include "dizodi/frames/internal/block_reading.h"
#include "dizodi/frames/record_lookup.h"

using dizodi::frames::dataOf;
using dizodi::frames::firstBlock;
using dizodi::frames::leadingU16;

KVXNetworkStatusMessage::KVXNetworkStatusMessage(std::span<const std::uint8_t> bytes,
                                                 const dizodi::detail::RecordLookup* lookup)
    : KVXIotMessage(bytes) {
  if (cmdData) {
    nextAddress = bytesToUInt16(*cmdData);
    isAvailable = true;
  }
  if (!blockDatas) return;
  if (const auto* data = dataOf(firstBlock(blockDatas, KVXBlockDataType::BLOCK_EID))) {
    eid = leadingU16(*data);
    const dizodi::detail::LookupRef devices(lookup);
    if (auto device = devices ? devices->deviceIdsWithEid(*eid) : std::nullopt) {
      uuid = std::move(device->uuid);
      mac = std::move(device->mac);
    }
  }
  // Runs after the eid look-up so that the id in the frame wins over the cached uuid; the cached
  // mac stays.
  if (const auto* data = dataOf(firstBlock(blockDatas, KVXBlockDataType::BLOCK_ID_HEX))) {
    uuid = bytesToHexString(*data);
  }
}

KVXNetworkStatusMessage::KVXNetworkStatusMessage(std::optional<bool> connected_, std::optional<std::string> mac_,
                                                 std::optional<std::int64_t> nextAddress_,
                                                 std::optional<std::int64_t> rssi_, std::optional<bool> scanning_,
                                                 bool isAvailable_, std::optional<dizodi::detail::TransactionId> tId_,
                                                 std::optional<std::string> uuid_, std::optional<std::int64_t> type_)
    : connected(connected_),
      mac(std::move(mac_)),
      nextAddress(nextAddress_),
      rssi(rssi_),
      scanning(scanning_),
      isAvailable(isAvailable_),
      uuid(std::move(uuid_)),
      type(type_) {
  // tId is inherited, so it cannot stand in the initialiser list.
  tId = tId_;
}

// Appends to pairedDevices without clearing it, so a second call would add the N records again.
void KVXZigbeePairedMessage::parsePayload() {
  if (!cmdData || (*cmdData)[0] == 0 || !blockDatas || blockDatas->empty()) return;
  const std::size_t count = (*cmdData)[0];
  pairedDeviceNumber = static_cast<std::int64_t>(count);

  const auto& blocks = *blockDatas;
  std::vector<bool> used(blocks.size(), false);
  // The first remaining block of `type`, or null.
  auto take = [&](KVXBlockDataType type) -> std::pair<const KVXBlockData*, std::size_t> {
    // Only finds the block; the caller marks it in `used`, which keeps the next device from
    // getting it too.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (!used[i] && blocks[i].type == type) return {&blocks[i], i};
    }
    return {nullptr, 0};
  };

  pairedDevices.reserve(count);
  // Blocks are matched by type and order, not by adjacency. With a count of 2 and the blocks mac,
  // id, mac, the first record gets the first mac and the id, the second gets the other mac alone.
  for (std::size_t n = 0; n < count; ++n) {
    KVXMeshScannedDevice device;
    if (auto [block, at] = take(KVXBlockDataType::BLOCK_MAC_HEX); block && block->dataBytes) {
      device.mac = bytesToHexString(*block->dataBytes);
      used[at] = true;
    }
    if (auto [block, at] = take(KVXBlockDataType::BLOCK_ID_STRING); block && block->dataBytes) {
      if (auto id = dizodi::detail::utf8Text(*block->dataBytes)) {
        // The type must be read before the next line moves the text of the id away.
        device.productType = getProductTypeBy(*id);
        device.id = std::move(id);
        used[at] = true;
      }
    }
    if (auto [block, at] = take(KVXBlockDataType::BLOCK_DATA_SHORT); block && block->dataBytes) {
      device.nwkAddr = leadingU16(*block->dataBytes);
      used[at] = true;
    }
    pairedDevices.push_back(std::move(device));
  }
}

KVXUsbZigbeeStatus::KVXUsbZigbeeStatus(std::span<const std::uint8_t> bytes, const dizodi::detail::RecordLookup* lookup)
    : KVXIotMessage(bytes) {
  if (cmdData) isAvailable = (*cmdData)[0] == 0x01;
  if (!blockDatas) return;
  if (const auto* data = dataOf(firstBlock(blockDatas, KVXBlockDataType::BLOCK_EID))) {
    eid = leadingU16(*data);
    const dizodi::detail::LookupRef devices(lookup);
    if (auto device = devices ? devices->deviceIdsWithEid(*eid) : std::nullopt) deviceUUID = std::move(device->uuid);
  }
  // Only the very first block counts here, unlike the search by type above; front() needs a list
  // that is not empty.
  if (!blockDatas->empty()) {
    const KVXBlockData& first = blockDatas->front();
    if (first.type == KVXBlockDataType::BLOCK_ID_HEX && first.dataBytes) {
      deviceUUID = bytesToUpperHexString(*first.dataBytes);
    }
  }
}
