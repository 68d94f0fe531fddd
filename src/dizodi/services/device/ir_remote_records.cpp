/*
 * Builds IR remote records in memory, without sending them anywhere. buildIrRemoteRecord derives
 * features, attribute rows and the element table from a remote and its catalogue model, then
 * passes them to newRemoteRecord, which adds what comes from the hub and RecordState.
 * protocolRemoteInfo and detectedRemoteInfo produce descriptions in the form buildIrRemoteRecord
 * takes.
 */
#include "dizodi/services/device/ir_remote_records.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "dizodi/core/bytes.h"
#include "dizodi/core/json_text.h"
#include "dizodi/platform/log.h"

namespace dizodi::ir {

namespace {

constexpr std::int64_t kAirConditionerType = 16;  // KVXProductCategoryType::AC
// Kept for the life of the process, so code running during static destruction can still read it.
const std::vector<std::int64_t>& kEveryModeOrFan = *new std::vector<std::int64_t>{0, 1, 2, 3, 4};  // never destroyed

std::int64_t raw(KVXCommandType c) { return rawValue(c); }

// A remote id as the two bytes of its network address: the id below 32767,
// else 3.
std::uint16_t remoteAddress(const std::optional<std::int64_t>& rid) {
  // 32766 is the largest id kept; 32767 and above become 3, as does an absent id. Negative ids
  // keep their two's-complement bits, so -1 gives 0xffff.
  const std::int64_t v = rid && *rid < 32767 ? *rid : 3;
  return static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
}

std::optional<std::int64_t> decimalKey(const std::string& key) {
  std::string_view digits = key;
  // from_chars accepts a leading minus but no plus, so one plus is dropped first: "+7" gives 7.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Checking the end pointer rejects partly numeric keys such as "12a", where from_chars succeeds
  // after "12".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::int64_t nth(const std::optional<std::vector<std::int64_t>>& list, std::size_t i) {
  return list && list->size() > i ? (*list)[i] : 0;
}

}  // namespace

std::string remoteMacText(const std::optional<std::string>& hubMac, std::int64_t unixSeconds) {
  auto bytes = hexStringToBytes(hubMac.value_or("")).value_or(dizodi::Bytes{});
  // Cuts a longer mac and pads a shorter one with zeros, so the time starts at the fifth byte:
  // "aabbccddeeff" leaves aabbccdd.
  bytes.resize(4, 0);
  const auto time = static_cast<std::uint64_t>(unixSeconds);
  // Most significant byte first: 1700000000 is 0x6553f100 and is written as "000000006553f100".
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(time >> shift));
  return bytesToHexString(bytes);
}

RemoteElements remoteElements(const std::optional<KVXProductModel>& model, const KVXDeviceElementInfo& first) {
  RemoteElements out;
  if (!model || !model->kvxProductExtraInfo || !model->kvxProductExtraInfo->elementInfos) return out;
  out.infos = *model->kvxProductExtraInfo->elementInfos;
  auto it = out.infos->find("1");
  // Replaces an existing element only; a table without "1" does not gain one. The table is a copy,
  // so the caller's model stays unchanged.
  if (it != out.infos->end()) it->second = first;
  out.ids.emplace();
  for (const auto& [key, info] : *out.infos) {
    (void)info;
    if (auto id = decimalKey(key)) {
      out.ids->push_back(*id);
    } else {
      dizodi::logLine("DIZodi: IR remote: element key " + json::quotedText(key) +
                      " is not a number; left out of the element ids");
    }
  }
  // The map orders its keys as text, "1", "10", "2"; the numeric sort gives 1, 2, 10.
  std::sort(out.ids->begin(), out.ids->end());
  return out;
}

dizodi::detail::Result<KVXDevice> buildIrRemoteRecord(KVXIrProtocolCtlType protocolType, const KVXIrRemoteInfo& remote,
                                                      KVXManufacturer manufacturer, const std::string& label,
                                                      KVXProductType productType, const KVXProductModel& model,
                                                      const std::optional<std::string>& groupId, const KVXDevice& hub,
                                                      const RecordState& state) {
  // remoteAddress narrows to 16 bits, where -32769 would wrap to 0x7fff. Large ids need no refusal
  // here because they fall back to 3.
  if (remote.rid && *remote.rid < -32768) {
    return KVXError::custom("The remote id is out of range", KVXErrorCode::addDeviceFailed);
  }
  const auto& extra = model.kvxProductExtraInfo;
  std::vector<std::int64_t> features;
  if (productType == KVXProductType::IR_AirCondition_Remote) {
    // An air conditioner starts from on/off alone; the catalogue's feature list is not consulted.
    features = {raw(KVXCommandType::ONOFF)};
  } else if (extra && extra->features) {
    features = *extra->features;
  }
  if (remote.fans) features.push_back(raw(KVXCommandType::FAN_SPEED));
  if (remote.tempAllowIn) features.push_back(raw(KVXCommandType::TEMP_SET));
  if (remote.modes) features.push_back(raw(KVXCommandType::MODE));

  std::optional<std::vector<std::vector<std::int64_t>>> attributes;
  if (protocolType == KVXIrProtocolCtlType::KVIrPrtcAc) {
    attributes.emplace().push_back({raw(KVXCommandType::ONOFF), 1, 0});
    // Each row is a command's raw value followed by its allowed values, so fans {0, 1, 2} become
    // {FAN_SPEED, 0, 1, 2}. Temperature adds a feature above but gets no row.
    auto entry = [](KVXCommandType head, const std::vector<std::int64_t>& values) {
      std::vector<std::int64_t> e{raw(head)};
      e.insert(e.end(), values.begin(), values.end());
      return e;
    };
    if (remote.fans) attributes->push_back(entry(KVXCommandType::FAN_SPEED, *remote.fans));
    if (remote.modes) attributes->push_back(entry(KVXCommandType::MODE, *remote.modes));
  }
  KVXDeviceElementInfo first;
  // Copied rather than moved, because the record's own feature list is moved from the same vector
  // below.
  first.attrs = features;
  first.attrInfos = attributes;
  auto elements = remoteElements(model, first);

  std::optional<std::int64_t> protocolCtl;
  if (model.baseInfo && model.baseInfo->size() >= 2) {
    // A zero entry defers to the caller's protocol type: {3, 5} gives 5, while {3, 0} gives
    // protocolType's raw value. With fewer than two entries the field stays absent.
    protocolCtl = (*model.baseInfo)[1] != 0 ? (*model.baseInfo)[1] : rawValue(protocolType);
  }
  KVXDevice d = newRemoteRecord(
      RemoteRecordParts{label,
                        std::move(features),
                        std::move(elements),
                        {rawValue(manufacturer), nth(model.categoryInfo, 0), nth(model.categoryInfo, 1)},
                        model.productID,
                        groupId,
                        remoteAddress(remote.rid),
                        protocolCtl},
      hub, state);
  // Relies on newRemoteRecord having created extraInfo; without that the dereference would be
  // undefined.
  if (protocolType == KVXIrProtocolCtlType::KVIrPrtcAc) d.extraInfo->irRemote = remote;
  return d;
}

KVXDevice newRemoteRecord(RemoteRecordParts parts, const KVXDevice& hub, const RecordState& state) {
  KVXDevice d;
  d.label = std::move(parts.label);
  d.desc = "";
  d.features = std::move(parts.features);
  d.firmCode = 0;
  d.firmVer = "";
  d.elementIDS = std::move(parts.elements.ids);
  d.productInfos = std::move(parts.productInfos);
  d.elementInfos = std::move(parts.elements.infos);
  d.locationID = state.locationId;
  d.mac = remoteMacText(hub.mac, state.unixSeconds);
  d.productID = std::move(parts.productId);
  d.groupID = std::move(parts.groupId);
  d.rootUuid = hub.uuid;
  d.cid = 0;
  d.cdev = rawValue(KVXDeviceCDevType::IR_DEVICE);
  char address[8];
  std::snprintf(address, sizeof address, "%04x", static_cast<unsigned>(parts.address));
  d.nwkAddr = address;
  d.endpoint = state.endpoint;
  d.srcAddr = parts.address;
  d.protocolCTL = parts.protocolCtl;
  d.partnerID = state.partnerId;
  d.extraInfo.emplace();
  return d;
}

std::optional<KVXManufacturer> joinManufacturer(const KVXDevice& d) {
  if (d.productInfo && d.productInfo->baseInfo && d.productInfo->baseInfo->size() >= 3) {
    // A third entry decides the result even when its raw value names no brand; productInfos is not
    // tried after it.
    return fromRawValue<KVXManufacturer>((*d.productInfo->baseInfo)[2]);
  }
  if (d.productInfos && !d.productInfos->empty()) return fromRawValue<KVXManufacturer>(d.productInfos->front());
  return std::nullopt;
}

KVXIrRemoteInfo protocolRemoteInfo(KVXIrProtocolType family) {
  KVXIrRemoteInfo r;
  r.uuid = std::to_string(rawValue(family));
  r.rid = rawValue(family);
  r.type = kAirConditionerType;
  r.tempRange = std::vector<std::int64_t>{16, 30};
  r.tempAllowIn = kEveryModeOrFan;
  r.modes = kEveryModeOrFan;
  r.fans = kEveryModeOrFan;
  r.fanAllowIn = kEveryModeOrFan;
  r.protocolCtlType = KVXIrProtocolCtlType::KVIrPrtcAc;
  r.acProtocol = family;
  return r;
}

KVXIrRemoteInfo detectedRemoteInfo(KVXIrProtocolType protocol, std::optional<std::int64_t> rawProtocolValue,
                                   const std::vector<KVXCommandType>& features) {
  auto has = [&](KVXCommandType c) { return std::find(features.begin(), features.end(), c) != features.end(); };
  KVXIrRemoteInfo r;
  r.uuid = std::to_string(rawValue(protocol));
  // For OTHER the hub's number may be absent, leaving rid absent too; remoteAddress then uses 3.
  r.rid = protocol == KVXIrProtocolType::OTHER ? rawProtocolValue : std::optional<std::int64_t>(rawValue(protocol));
  r.type = kAirConditionerType;
  r.tempRange = std::vector<std::int64_t>{16, 30};
  // A missing feature gives a present but empty list, whereas tempAllowIn below stays absent
  // without TEMP_SET.
  r.modes = has(KVXCommandType::MODE) ? kEveryModeOrFan : std::vector<std::int64_t>{};
  r.fans = has(KVXCommandType::FAN_SPEED) ? kEveryModeOrFan : std::vector<std::int64_t>{};
  if (has(KVXCommandType::TEMP_SET)) r.tempAllowIn = r.modes;
  r.fanAllowIn = r.modes;
  r.protocolCtlType = KVXIrProtocolCtlType::KVIrPrtcAc;
  r.acProtocol = protocol;
  return r;
}

}  // namespace dizodi::ir
