/*
 * Builds the cloud record of a mesh device from its node, its hub, the scanned device and the
 * product model. The element infos are worked out first, because the element ids are read from
 * their keys and the extra info repeats them. Values the model lacks become 0, empty or absent and
 * do not stop the record. A separate function turns the firmware number into dotted text.
 */
#include "dizodi/services/mesh/mesh_device_record.h"

#include <algorithm>

#include "dizodi/core/bytes.h"
#include "dizodi/core/json_text.h"
#include "dizodi/platform/log.h"
#include "dizodi/records/device/device_extra_info.h"
#include "dizodi/records/home/group.h"

namespace dizodi::mesh {

namespace {

using ElementInfos = std::map<std::string, KVXDeviceElementInfo>;

// At most nine digits, so the largest value, 999999999, fits a 32-bit long and std::stol cannot
// overflow on a key that passed.
bool isDecimal(const std::string& s) {
  return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The product's infos in key order: numeric when every key is decimal, else as text.
std::vector<KVXDeviceElementInfo> orderedInfos(const ElementInfos& infos) {
  std::vector<std::pair<std::string, KVXDeviceElementInfo>> entries(infos.begin(), infos.end());
  const bool decimal = std::all_of(entries.begin(), entries.end(), [](const auto& e) { return isDecimal(e.first); });
  if (decimal) {
    // The map is sorted as text, which puts "10" before "2"; this gives 0, 2, 10. One key that is
    // not decimal leaves the whole list in text order.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return std::stol(a.first) < std::stol(b.first); });
  }
  std::vector<KVXDeviceElementInfo> out;
  for (auto& e : entries) out.push_back(std::move(e.second));
  return out;
}

// The address type decides the keys of the result: the node's addresses paired with the product's
// infos, the product's own keys, or the addresses sharing one info.
std::optional<ElementInfos> elementInfosFor(const platform::mesh::Node& node, const KVXProductModel& model) {
  const auto& extra = model.kvxProductExtraInfo;
  const std::optional<ElementInfos> product = extra ? extra->elementInfos : std::nullopt;
  std::vector<std::uint16_t> addresses;
  for (const auto& e : node.elements) addresses.push_back(e.unicastAddress);
  if (model.addressType == 1) {
    ElementInfos out;
    // An empty map and not an absent one, so the record gets an empty id list.
    if (!product) return out;
    std::sort(addresses.begin(), addresses.end());
    const auto values = orderedInfos(*product);
    // The lowest address gets the first info, and the shorter side sets the length: three infos
    // and the addresses 5 and 6 give the keys "5" and "6", and the third info is dropped.
    for (std::size_t i = 0; i < values.size() && i < addresses.size(); ++i) {
      out[std::to_string(addresses[i])] = values[i];
    }
    return out;
  }
  if (model.addressType == 2 || !product) return product;
  auto zero = product->find("0");
  if (zero == product->end()) return product;
  ElementInfos out;
  // The info under "0" serves as the pattern for each element; the product's other infos are not
  // used.
  for (auto a : addresses) out[std::to_string(a)] = zero->second;
  return out;
}

}  // namespace

std::optional<KVXDevice> createDeviceFromModel(const platform::mesh::Node& node, const KVXDevice& hub,
                                               const KVXMeshScannedDevice& scanned, const KVXProductModel& model,
                                               const DeviceRecordSources& sources) {
  KVXDevice d;
  const auto& extra = model.kvxProductExtraInfo;
  d.label = scanned.deviceLabel;
  d.desc = "";
  if (extra) d.features = extra->features;
  if (node.versionIdentifier) {
    d.firmCode = *node.versionIdentifier;
    d.firmVer = meshVersionString(*node.versionIdentifier);
  }
  d.elementInfos = elementInfosFor(node, model);
  if (d.elementInfos) {
    std::vector<std::int64_t> ids;
    for (const auto& [key, info] : *d.elementInfos) {
      if (isDecimal(key)) {
        ids.push_back(std::stol(key));
      } else {
        logLine("DIZodi mesh: element info key " + json::quotedText(key) + " is not a number; left out of elementIds");
      }
    }
    // The keys were walked as text, so 10 came before 9.
    std::sort(ids.begin(), ids.end());
    d.elementIDS = ids;
  }
  const auto& base = model.baseInfo;
  const auto& category = model.categoryInfo;
  std::int64_t third = category && category->size() >= 2 ? (*category)[1] : 0;
  // The scanned type overrides the model's sub-category.
  if (scanned.productType == KVXProductType::Motor_Curtain) third = 30;
  if (scanned.productType == KVXProductType::Motor_Gate) third = 31;
  // There are three entries even when values are missing, so each keeps its position. A base of 7,
  // 8, 9 and a category of 3, 4 give 9, 3, 4.
  d.productInfos = std::vector<std::int64_t>{base && base->size() >= 3 ? (*base)[2] : 0,
                                             category && !category->empty() ? (*category)[0] : 0, third};
  d.locationID = hub.locationID;
  d.mac = bytesToHexString(node.uuid);
  // Each position counts the hyphens already inserted, so the order matters: 32 hex digits become
  // groups of 8, 4, 4, 4 and 12. Fewer than 20 digits would make insert throw.
  d.mac->insert(8, "-"), d.mac->insert(13, "-"), d.mac->insert(18, "-"), d.mac->insert(23, "-");
  d.productID = model.productID;
  if (scanned.group && scanned.group->uuid) d.groupID = *scanned.group->uuid;
  d.rootUuid = hub.uuid;
  d.cid = 0;
  d.cdev = 0;
  const std::optional<std::uint16_t> primary =
      node.elements.empty() ? std::nullopt : std::optional<std::uint16_t>(node.elements.front().unicastAddress);
  const std::uint16_t address = primary.value_or(0);
  // High byte first: the address 258 is sent as the bytes 1 and 2. A node without elements gets
  // address 0 here, while srcAddr is not set.
  d.nwkAddr = bytesToHexString(
      std::vector<std::uint8_t>{static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF)});
  d.endpoint = sources.mqttEndpoint.value_or("");
  if (primary) d.srcAddr = *primary;
  if (base && base->size() >= 2) d.protocolCTL = (*base)[1];
  d.partnerID = sources.partnerInfo && sources.partnerInfo->partnerID ? *sources.partnerInfo->partnerID : "";

  KVXDeviceExtraInfo info;
  if (extra) info.eventSupport = extra->eventFeatures;
  // Set before the key is looked at, so a node without one has an empty list and an empty text,
  // not absent ones.
  info.meshDkey = std::vector<std::optional<std::int8_t>>{};
  info.mDkey = "";
  if (node.deviceKey) {
    // The list holds signed bytes: 200 is stored as -56.
    for (auto b : *node.deviceKey) info.meshDkey->push_back(static_cast<std::int8_t>(b));
    info.mDkey = bytesToHexString(*node.deviceKey);
  }
  info.elementInfos = d.elementInfos;
  d.extraInfo = info;
  return d;
}

}  // namespace dizodi::mesh

// The last two digits become the second and third part, and the rest the first: 5 gives 0.0.5, 42
// gives 0.4.2 and 1234 gives 12.3.4.
std::string meshVersionString(std::int64_t version) {
  if (version < 1) return "0.0.0";
  const auto digits = std::to_string(version);
  if (digits.size() == 1) return "0.0." + digits;
  if (digits.size() == 2) return std::string("0.") + digits[0] + "." + digits[1];
  const auto n = digits.size();
  return digits.substr(0, n - 2) + "." + digits[n - 2] + "." + digits[n - 1];
}
