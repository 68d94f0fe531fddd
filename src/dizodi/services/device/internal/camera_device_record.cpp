/*
 * Builds a camera's device record from its catalogue model without asking the cloud. A caller
 * finds the model by product type first, then passes it on with the place; values the model lacks
 * become 0 or stay unset, depending on the field.
 */
#include "dizodi/services/device/internal/camera_device_record.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace dizodi::detail {
namespace {

// from_chars takes no leading plus, so one is removed first. Text left over, as in "12a", or a
// value beyond 64 bits gives none.
std::optional<std::int64_t> decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::int64_t entryOr0(const std::optional<std::vector<std::int64_t>>& list, std::size_t i) {
  return list && list->size() > i ? (*list)[i] : 0;
}

}  // namespace

std::optional<KVXProductModel> catalogueModel(const std::vector<KVXProductModel>& products, KVXProductType type) {
  const auto ids = getListProductIdOf(type);  // upper case
  for (const auto& model : products) {
    // A model without an id is passed over.
    if (model.productID && std::find(ids.begin(), ids.end(), asciiUppercased(*model.productID)) != ids.end()) {
      return model;
    }
  }
  return std::nullopt;
}

std::vector<std::int64_t> decimalElementIds(const std::map<std::string, KVXDeviceElementInfo>& elements) {
  std::vector<std::int64_t> ids;
  ids.reserve(elements.size());
  for (const auto& [key, info] : elements) {
    if (auto id = decimal(key)) ids.push_back(*id);
  }
  // The map orders its keys as text, "10" before "2", so the numbers need their own sort.
  std::sort(ids.begin(), ids.end());
  return ids;
}

KVXDevice cameraDeviceRecord(const KVXProductModel& model, const CameraDevicePlace& place) {
  KVXDevice d;
  KVXDeviceExtraInfo extra;
  if (const auto& info = model.kvxProductExtraInfo) {
    d.features = info->features;
    if (info->elementInfos) {
      d.elementIDS = decimalElementIds(*info->elementInfos);
      d.elementInfos = info->elementInfos;
    }
    extra.eventSupport = info->eventFeatures;
    extra.elementInfos = info->elementInfos;
  }
  d.firmCode = 0;
  d.firmVer = std::string();
  // With baseInfo {5, 6, 7} and categoryInfo {8} this gives {7, 8, 0}.
  d.productInfos = std::vector<std::int64_t>{entryOr0(model.baseInfo, 2), entryOr0(model.categoryInfo, 0),
                                             entryOr0(model.categoryInfo, 1)};
  d.locationID = place.locationID;
  d.productID = model.productID;
  d.cdev = 32;
  d.nwkAddr = "0002";
  d.endpoint = place.endpoint;
  d.srcAddr = 2;
  // Left unset, not 0, when baseInfo has fewer than two entries.
  if (model.baseInfo && model.baseInfo->size() >= 2) d.protocolCTL = (*model.baseInfo)[1];
  d.partnerID = place.partnerID;
  d.extraInfo = std::move(extra);
  return d;
}

}  // namespace dizodi::detail
