/*
 * Builds the command frames for one device or its hub. Each make with data to send adds its blocks
 * to a local FrameDraft, whose u16, u16s, u16List and byte helpers take a field name for the
 * refusal text. The code does not stop when a value is refused: finish ends every make and returns
 * either the message or the refusal. Blocks go in by call order, so moving a draft.block or append
 * call changes the frame. The helpers below settle absent eids, element choice, the local date and
 * the delay scale.
 */
#include "dizodi/messages/device_messages.h"

#include <algorithm>
#include <date/date.h>
#include <date/tz.h>
#include <limits>
#include <utility>

#include "dizodi/frames/internal/frame_draft.h"
#include "dizodi/messages/internal/record_fields.h"

using dizodi::detail::FrameBytes;
using dizodi::detail::FrameDraft;
using CmdType = KVXIotMessageCmdType;
using Section = KVXIotMessageSectionCmd;
using Block = KVXBlockDataType;

namespace {

// The two command-data bytes for commands that have no argument to put there.
constexpr std::array<std::uint8_t, 2> kNoCmdData{0, 0};

// Each section has its own enum for the command's extra byte, and this one template converts them
// all. The draft's range checks play no part here, so the enumerators have to fit in one byte.
template <class Extra>
constexpr std::uint8_t extra(Extra e) {
  return dizodi::rawValue(e);
}

// BLOCK_EID with the device's eid, when it has one.
void appendEidIfPresent(FrameDraft& draft, const KVXDevice& device) {
  // An absent eid leaves the block out, while an eid of 0 is present and gets written.
  if (device.eid) draft.block(Block::BLOCK_EID, draft.u16s({{*device.eid, "eid"}}));
}

// The lowest-numbered element of `device` whose attrs hold `code`; nothing
// when none does. A key that is no decimal number counts as 0.
std::optional<std::int64_t> lowestElementWith(const KVXDevice& device, KVXCommandType code) {
  // No element table gives the same answer as a table without a match, so callers handle a single
  // empty case.
  if (!device.elementInfos) return std::nullopt;
  std::optional<std::int64_t> lowest;
  for (const auto& [key, info] : *device.elementInfos) {
    if (!info.attrs || std::ranges::find(*info.attrs, dizodi::rawValue(code)) == info.attrs->end()) continue;
    // Comparing numbers rather than key text makes element 2 win over element 10, which would come
    // first as text. A key counted as 0 beats every positive element.
    const std::int64_t number = dizodi::detail::elementKeyNumber(key, false).value_or(0);
    lowest = lowest ? std::min(*lowest, number) : number;
  }
  return lowest;
}

// The year and the day of the year (1 for 1 January) of `at` in the user's
// time zone.
std::pair<std::int64_t, std::int64_t> yearAndDayOf(dizodi::SystemTime at) {
  // The shift to local time comes before the cut to whole days, so the date changes at the user's
  // midnight. For a user at UTC+7, 23:30 UTC on 31 December 2024 is 06:30 on 1 January 2025 and
  // gives 2025 and 1.
  const auto local = dizodi::userTimeZone()->to_local(at);
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::local_days jan1{ymd.year() / date::January / 1};
  // The difference is 0 on 1 January, hence the 1 added. In a leap year 1 March is 31 + 29 = 60
  // days later and gives 61.
  return {static_cast<int>(ymd.year()), (day - jan1).count() + 1};
}

// The delay byte: delays below 1000 as they are, longer ones in whole seconds.
std::uint8_t delayByte(FrameDraft& draft, std::int64_t delay) {
  // The division drops the fraction, so 1500 becomes 1. A delay of 300 is not scaled and is
  // refused because it exceeds a byte; 256000 becomes 256 and is refused too.
  return draft.byte(delay < 1000 ? delay : delay / 1000, "delay");
}

}  // namespace

dizodi::detail::Result<KVXSynDeviceRemoveMessage> KVXSynDeviceRemoveMessage::make(const KVXDevice& device) {
  FrameDraft draft;
  appendEidIfPresent(draft, device);
  // The key is tied to the product kind here, whereas the group binding below calls the same
  // helper without asking for it.
  if (dizodi::detail::isBluetoothMeshProduct(device)) dizodi::detail::appendMeshDeviceKey(draft, device);
  return draft.finish(KVXSynDeviceRemoveMessage(), CmdType::SET_ACK, Section::Device,
                      extra(KVXIotMessageDeviceSectionCmdExtra::DEVICE_SYNC_DEV_REMOVED), kNoCmdData);
}

dizodi::detail::Result<KVXGetDeviceSettingMessage> KVXGetDeviceSettingMessage::make(const KVXDevice& device) {
  FrameDraft draft;
  appendEidIfPresent(draft, device);
  return draft.finish(KVXGetDeviceSettingMessage(), CmdType::GET, Section::Setting,
                      extra(KVXIotMessageSettingSectionCmdExtra::SETTING_DEVICE_ATTR), kNoCmdData);
}

dizodi::detail::Result<KVXGetDeviceStateMessage> KVXGetDeviceStateMessage::make(const std::vector<KVXDevice>& devices,
                                                                                bool includeSettings) {
  FrameDraft draft;
  // A device without an eid still gets a block, holding 0, so the nth block belongs to the nth
  // device of the list.
  for (const auto& device : devices) draft.block(Block::BLOCK_EID, draft.u16s({{device.eid.value_or(0), "eid"}}));
  return draft.finish(KVXGetDeviceStateMessage(), CmdType::GET, Section::State,
                      extra(KVXIotMessageStateSectionCmdExtra::STATE_DEVICE_ATTR),
                      dizodi::detail::flagAndZero(includeSettings));
}

dizodi::detail::Result<KVXBindDeviceGroupMessage> KVXBindDeviceGroupMessage::make(
    const KVXDevice& device, const KVXGroup& group, const dizodi::detail::RecordLookup& cache) {
  FrameDraft draft;
  // This is the group the device is leaving, found through the cache; `group` is the one it joins.
  // An uncached group and one without an elementID both end up as 0 in the command data.
  const auto current = cache.groupWithUuid(device.groupID);
  const auto cmdData = draft.u16(current ? current->elementID.value_or(0) : 0, "current group elementID");
  dizodi::detail::appendEidGroup(draft, device, group);
  dizodi::detail::appendMeshDeviceKey(draft, device);
  return draft.finish(KVXBindDeviceGroupMessage(), CmdType::SET_ACK, Section::Device,
                      extra(KVXIotMessageDeviceSectionCmdExtra::DEVICE_BIND_GRP), cmdData);
}

dizodi::detail::Result<KVXCommandSetting> KVXCommandSetting::make(KVXTargetCtl targetInfo,
                                                                  std::shared_ptr<KVXCmdValue> value) {
  FrameDraft draft;
  FrameBytes target = draft.u16s({{targetInfo.eid, "eid"}});
  const FrameBytes elements = draft.u16List(targetInfo.elements, "elements");
  // Eid and elements share one block: 62 elements make 2 + 124 = 126 bytes, and one more would
  // pass the 127 that a short block holds.
  target.insert(target.end(), elements.begin(), elements.end());
  draft.block(Block::BLOCK_EID_ELM, target, "elements");
  dizodi::detail::appendValueBlock(draft, value.get());

  KVXCommandSetting message;
  // The moves come after the blocks are written, because the draft reads both the target and the
  // value. Moving them earlier would leave an empty element list and a null value to encode.
  message.targetInfo = std::move(targetInfo);
  message.value = std::move(value);
  return draft.finish(std::move(message), CmdType::SET_UNACK, Section::Setting,
                      extra(KVXIotMessageSettingSectionCmdExtra::SETTING_DEVICE_ATTR), kNoCmdData);
}

dizodi::detail::Result<KVXCommandControl> KVXCommandControl::make(KVXTargetCtl targetInfo,
                                                                  std::shared_ptr<KVXCmdValue> value,
                                                                  std::int64_t delay,
                                                                  KVXProductCategoryType deviceType) {
  // Callers that do not choose a form get addressing by eid, protocol and elements.
  return make(std::move(targetInfo), std::move(value), delay, deviceType, true);
}

dizodi::detail::Result<KVXCommandControl> KVXCommandControl::make(KVXTargetCtl targetInfo,
                                                                  std::shared_ptr<KVXCmdValue> value,
                                                                  std::int64_t delay, KVXProductCategoryType deviceType,
                                                                  bool byElementAddress) {
  FrameDraft draft;
  const std::array<std::uint8_t, 2> cmdData{dizodi::detail::categoryByte(draft, deviceType, "deviceType"),
                                            delayByte(draft, delay)};
  // The value goes before the target here, the reverse of KVXCommandSetting.
  dizodi::detail::appendValueBlock(draft, value.get());
  // Both target forms carry the same element words, so they are encoded once; the branches differ
  // in what accompanies them.
  const FrameBytes elements = draft.u16List(targetInfo.elements, "elements");
  if (byElementAddress) {
    // Eid and protocol take 4 bytes of the block, which leaves room for 61 elements: 4 + 122 =
    // 126.
    FrameBytes target = draft.u16s({{targetInfo.eid, "eid"}, {targetInfo.protocol, "protocol"}});
    target.insert(target.end(), elements.begin(), elements.end());
    draft.block(Block::BLOCK_EID_PRTC_ELMS, target, "elements");
  } else {
    // An absent id or cinf becomes an empty string rather than a skipped call, so this form keeps
    // its three blocks in the same order. The elements have a block of their own, which allows 63
    // of them, 126 bytes.
    dizodi::detail::appendHexBlock(draft, Block::BLOCK_ID_HEX, targetInfo.id.value_or(std::string()), "id");
    dizodi::detail::appendHexBlock(draft, Block::BLOCK_CINF_DEPRECATED, targetInfo.cinf.value_or(std::string()),
                                   "cinf");
    draft.block(Block::BLOCK_ELMS, elements, "elements");
  }

  KVXCommandControl message;
  message.targetInfo = std::move(targetInfo);
  message.value = std::move(value);
  // The message keeps the delay as the caller gave it: for 1500 this field holds 1500 while the
  // frame carries 1.
  message.delay = delay;
  message.deviceType = deviceType;
  return draft.finish(std::move(message), CmdType::SET_ACK, Section::State, 0x00, cmdData);
}

dizodi::detail::Result<KVXGetDeviceLogMessage> KVXGetDeviceLogMessage::make(const KVXDevice& device,
                                                                            KVXCommandType logType,
                                                                            dizodi::SystemTime dayToGetLog) {
  FrameDraft draft;
  auto element = lowestElementWith(device, logType);
  // The fallback changes just the element that is asked. The request below still names
  // EVENT_TEMP_HUMID as its log type, even when the element was found through EVENT_TEMP.
  if (!element && logType == KVXCommandType::EVENT_TEMP_HUMID) {
    element = lowestElementWith(device, KVXCommandType::EVENT_TEMP);
  }
  const auto [year, day] = yearAndDayOf(dayToGetLog);
  // Five 16-bit words in the order in which KVXDeviceLogResponse::readSensorInfo reads them back:
  // eid, element, attribute, year, day.
  draft.block(Block::BLOCK_STATE_SENSOR_INFO, draft.u16s({{device.eid.value_or(0), "eid"},
                                                          {element.value_or(0), "element"},
                                                          {dizodi::rawValue(logType), "logType"},
                                                          {year, "year"},
                                                          {day, "day"}}));
  return draft.finish(KVXGetDeviceLogMessage(), CmdType::GET, Section::State,
                      extra(KVXIotMessageStateSectionCmdExtra::STATE_SENSORLOG), kNoCmdData);
}

dizodi::detail::Result<KVXGetMeshNextAddressMessage> KVXGetMeshNextAddressMessage::make() {
  // An unused draft is finished directly, which gives a frame without blocks.
  return FrameDraft().finish(KVXGetMeshNextAddressMessage(), CmdType::GET, Section::Mesh,
                             extra(KVXIotMessageMeshSectionCmdExtra::MESH_AVAILABLE_INFO), kNoCmdData);
}

dizodi::detail::Result<KVXGetZigbeeStatusMessage> KVXGetZigbeeStatusMessage::make() {
  return FrameDraft().finish(KVXGetZigbeeStatusMessage(), CmdType::GET, Section::Zigbee,
                             extra(KVXIotMessageZigbeeSectionCmdExtra::ZIGBEE_NETWORK_AVAILABLE), kNoCmdData);
}

dizodi::detail::Result<KVXSetZigbeePairingModeMessage> KVXSetZigbeePairingModeMessage::make(
    bool isStart, std::optional<KVXProductType> deviceType, std::int64_t timeout, std::optional<std::int64_t> eid) {
  FrameDraft draft;
  // The product type is first reduced to its category, and the category's byte is what gets sent.
  // Without a type the byte is 0.
  const std::uint8_t category =
      deviceType ? dizodi::detail::categoryByte(draft, productCategoryType(*deviceType), "deviceType") : 0;
  const std::array<std::uint8_t, 2> cmdData{category, draft.byte(timeout, "timeout")};
  if (eid) draft.block(Block::BLOCK_EID, draft.u16s({{*eid, "eid"}}));
  // Starting and cancelling differ in this command byte alone; category, time-out and eid are
  // written, and can be refused, in both cases.
  const auto command = isStart ? KVXIotMessageZigbeeSectionCmdExtra::ZIGBEE_PAIRING_START
                               : KVXIotMessageZigbeeSectionCmdExtra::ZIGBEE_PAIRING_CANCEL;
  return draft.finish(KVXSetZigbeePairingModeMessage(), CmdType::SET_ACK, Section::Zigbee, extra(command), cmdData);
}

dizodi::detail::Result<KVXGetIRAvailableInfoMessage> KVXGetIRAvailableInfoMessage::make() {
  return FrameDraft().finish(KVXGetIRAvailableInfoMessage(), CmdType::GET, Section::IR, 0x01, kNoCmdData);
}
