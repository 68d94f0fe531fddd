/*
 * Finds the catalogue entry of a paired Zigbee device and builds its device record from that
 * entry, the pairing report and the hub. A caller first gets the entry through product or
 * catalogueEntryFor, then passes it to zigbeeDeviceRecord. The record is only returned; storing or
 * registering it is left to the caller.
 */
#include "dizodi/services/device/zigbee_paired_device.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>

#include "dizodi/core/json_text.h"
#include "dizodi/platform/log.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/records/home/group.h"
#include "dizodi/services/device/internal/hub_addressing.h"

std::optional<KVXProductModel> KVXZigbeePairedDevice::product(const std::vector<KVXProductModel>& productList) const {
  return dizodi::device::catalogueEntryFor(productList, id);
}

namespace dizodi::device {

namespace {

std::optional<std::int64_t> decimal(const std::string& text) {
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  // Rejects overflow and trailing characters, so "12a" gives nothing; "-3" is accepted but "+3" is
  // not.
  if (text.empty() || error != std::errc() || at != end) return std::nullopt;
  return value;
}

std::int64_t entryOr0(const std::optional<std::vector<std::int64_t>>& list, std::size_t index) {
  return list && list->size() > index ? (*list)[index] : 0;
}

}  // namespace

std::optional<KVXProductModel> catalogueEntryFor(const std::vector<KVXProductModel>& productList,
                                                 const std::optional<std::string>& productId) {
  const auto wanted = productId ? std::optional(dizodi::detail::asciiUppercased(*productId)) : std::nullopt;
  for (const auto& model : productList) {
    const auto id = model.productID ? std::optional(dizodi::detail::asciiUppercased(*model.productID)) : std::nullopt;
    // The first match wins, and an absent id equals an absent id, so a device without one gets the
    // first entry lacking one.
    if (id == wanted) return model;
  }
  return std::nullopt;
}

std::optional<KVXDevice> zigbeeDeviceRecord(const KVXMeshScannedDevice& paired, const KVXDevice& hub,
                                            const KVXProductModel& entry, const ZigbeeRecordSources& sources) {
  // The address must fit the four hex digits written below. An absent address passes and is
  // written as "0000", while srcAddr stays absent.
  if (paired.nwkAddr && (*paired.nwkAddr < 0 || *paired.nwkAddr > 0xFFFF)) return std::nullopt;
  const auto& extra = entry.kvxProductExtraInfo;
  // The conditional yields a temporary copy, which this const reference keeps alive until the
  // function returns.
  const auto& elements = extra ? extra->elementInfos : std::nullopt;

  KVXDevice d;
  d.label = paired.deviceLabel;
  d.desc = std::string();
  if (extra) d.features = extra->features;
  d.firmCode = 0;
  d.firmVer = std::string();
  if (elements) {
    std::vector<std::int64_t> ids;
    for (const auto& [key, info] : *elements) {
      if (auto id = decimal(key)) {
        ids.push_back(*id);
      } else {
        logLine("DIZodi: Zigbee device: element key " + json::quotedText(key) + " of product " +
                json::quotedText(entry.productID.value_or("")) + " is not a number; left out");
      }
    }
    // Map keys come in text order, with "10" before "2", so the ids are sorted as numbers.
    std::sort(ids.begin(), ids.end());
    d.elementIDS = std::move(ids);
  }
  // Short or absent lists contribute 0, so productInfos always has three entries and infos[2]
  // below exists.
  std::vector<std::int64_t> infos{entryOr0(entry.baseInfo, 2), entryOr0(entry.categoryInfo, 0),
                                  entryOr0(entry.categoryInfo, 1)};
  if (paired.productType == KVXProductType::Motor_Curtain) infos[2] = 30;
  if (paired.productType == KVXProductType::Motor_Gate) infos[2] = 31;
  d.productInfos = std::move(infos);
  d.elementInfos = elements;
  d.locationID = hub.locationID;
  d.mac = dizodi::detail::asciiLowercased(paired.mac.value_or(""));
  d.productID = entry.productID;
  if (paired.group) d.groupID = paired.group->uuid;
  d.rootUuid = hub.uuid;
  d.cdev = 0;
  const auto address = static_cast<unsigned>(paired.nwkAddr.value_or(0));
  char hex[5];
  // High byte first: 6699 is 0x1a2b and becomes "1a2b", which with the terminator fills the five
  // characters.
  std::snprintf(hex, sizeof hex, "%02x%02x", (address >> 8) & 0xFFu, address & 0xFFu);
  d.nwkAddr = std::string(hex);
  d.endpoint = sources.endpoint;
  d.srcAddr = paired.nwkAddr;
  if (entry.baseInfo && entry.baseInfo->size() >= 2) d.protocolCTL = (*entry.baseInfo)[1];
  d.partnerID = sources.partnerId;
  KVXDeviceExtraInfo info;
  if (extra) info.eventSupport = extra->eventFeatures;
  info.elementInfos = elements;
  d.extraInfo = std::move(info);
  return d;
}

}  // namespace dizodi::device
