/*
 * Builds the Smart section frames that bind, unbind, activate, remove and switch smarts with their
 * triggers and commands. Each make opens a FrameDraft, lets the helpers append blocks in wire
 * order, and ends in finishSmart with its own command number. Device ids are resolved to eids
 * through the RecordLookup passed in. Where a record or cached device lacks a value that a block
 * needs, the helpers leave that block out and the frame is still finished.
 */
#include "dizodi/messages/smart_messages.h"

#include <utility>
#include <vector>

#include "dizodi/frames/internal/frame_draft.h"
#include "dizodi/messages/internal/record_fields.h"

using dizodi::detail::FrameBytes;
using dizodi::detail::FrameDraft;
using dizodi::detail::RecordLookup;
using Block = KVXBlockDataType;

namespace {

// Every frame here is SET_ACK in the Smart section, whose command is a bare number.
template <class Message>
dizodi::detail::Result<Message> finishSmart(FrameDraft& draft, Message message, std::uint8_t command,
                                            std::array<std::uint8_t, 2> cmdData) {
  return draft.finish(std::move(message), KVXIotMessageCmdType::SET_ACK, KVXIotMessageSectionCmd::Smart, command,
                      cmdData);
}

// A smart without a smid adds nothing here, so the caller's frame goes on without naming a smart.
void appendSmidIfPresent(FrameDraft& draft, const KVXSmart& smart) {
  if (smart.smid) draft.block(Block::BLOCK_SMID, draft.u16s({{*smart.smid, "smid"}}));
}

// BLOCK_SMID_EID when the smart has a smid and the cached device named by
// `deviceId` has an eid.
void appendSmidAndEid(FrameDraft& draft, const KVXSmart& smart, const std::optional<std::string>& deviceId,
                      const RecordLookup& cache) {
  if (!smart.smid) return;
  const auto device = cache.deviceWithUuid(deviceId);
  // An unknown device or one without an eid drops the whole block, smid included, instead of
  // sending a made-up eid.
  if (!device || !device->eid) return;
  draft.block(Block::BLOCK_SMID_EID, draft.u16s({{*smart.smid, "smid"}, {*device->eid, "eid"}}));
}

// A list block (BLOCK_ATTR_VALUE, BLOCK_TIMECFG, BLOCK_TIMEJOB) when the list
// is present and not empty.
void appendListIfAny(FrameDraft& draft, Block type, const std::optional<std::vector<std::int64_t>>& list,
                     std::string_view field) {
  if (list && !list->empty()) draft.block(type, draft.u16List(*list, field), field);
}

void appendTriggerKey(FrameDraft& draft, const KVXSmartTrigger& trigger,
                      const std::optional<KVXSmartTrigger>& otherTrigger) {
  // A missing mix counts as 0, and so does a missing other trigger.
  const std::int64_t own = trigger.mix.value_or(0);
  const std::int64_t other = otherTrigger ? otherTrigger->mix.value_or(0) : 0;
  const bool owner = trigger.type == dizodi::rawValue(KVXSmartTriggerType::OWNER);
  FrameBytes key;
  // The OWNER trigger's mix goes first whichever of the pair is being bound, so both give the same
  // key. An owner with mix 5 whose partner has 9 writes 5, 9; the partner, with 9 of its own and 5
  // as the other, also writes 5, 9. The field names swap along with the values, so an error names
  // the one really written.
  draft.putU32(key, owner ? own : other, owner ? "mix" : "otherTrigger mix");
  draft.putU32(key, owner ? other : own, owner ? "otherTrigger mix" : "mix");
  draft.block(Block::BLOCK_TRIGGER_KEY, key);
}

void appendElementInfo(FrameDraft& draft, const KVXSmartTrigger& trigger, const KVXSmart& smart,
                       const RecordLookup& cache) {
  // This test is what allows every dereference below: type, smid, smart type, subType, eid, elm,
  // condition and cfm. A word added to the block from another optional value needs its own test in
  // namesTrigger.
  if (!KVXBindSmartTriggerMessage::namesTrigger(trigger, smart, cache)) return;
  const auto device = cache.deviceWithUuid(trigger.devID);
  draft.block(Block::BLOCK_TRIGGER_ELM_INFO, draft.u16s({{*trigger.type, "type"},
                                                         {*smart.smid, "smid"},
                                                         {*smart.type, "smart type"},
                                                         {*smart.subType, "subType"},
                                                         {*device->eid, "eid"},
                                                         {*trigger.elm, "elm"},
                                                         {*trigger.condition, "condition"},
                                                         {*trigger.cfm, "cfm"}}));
}

// The high half of mix is an element id; the block names the root device of
// the cached device with that eid.
void appendMix(FrameDraft& draft, std::int64_t mix, const RecordLookup& cache) {
  // Relies on appendTriggerKey having run earlier on the same draft with the same mix. The test
  // also keeps the shift below within a 16-bit eid.
  if (mix < 0 || mix > 0xFFFFFFFFLL) return;  // refused with the trigger key
  // A mix of 0x00120003 looks up the device with eid 0x12 (18), and its low half, 3, becomes the
  // last word of the block.
  const auto device = cache.deviceWithEid(mix >> 16);
  if (!device) return;
  const auto root = cache.deviceWithUuid(device->rootUUID());
  // The block needs the root's own eid, so a root that is not cached or has none leaves it out.
  if (!root || !root->eid) return;
  FrameBytes data;
  draft.putU32(data, mix, "mix");
  draft.putU16(data, *root->eid, "root eid");
  draft.putU16(data, mix & 0xFFFF, "mix");
  draft.block(Block::BLOCK_TRIGGER_MIX, data);
}

// The data of each command entry written, in key order: entries whose key is
// no decimal integer or whose cmd holds no value are skipped.
std::vector<FrameBytes> commandEntries(FrameDraft& draft, const KVXSmartCmd& smartCmd) {
  std::vector<FrameBytes> entries;
  if (!smartCmd.cmds) return entries;
  for (const auto& [key, value] : *smartCmd.cmds) {
    // The parsed number is what goes on the wire as the element word, so it is kept for the end of
    // the entry.
    const auto element = dizodi::detail::elementKeyNumber(key, true);
    if (!element || !value.cmd || value.cmd->empty()) continue;
    // The values come first and three fixed words follow them: a cmd of 1, 100 gives five words,
    // namely 1, 100, reversing, delay and element. Absent reversing or delay is sent as 0.
    FrameBytes data = draft.u16List(*value.cmd, "cmd");
    draft.putU16(data, value.reversing.value_or(0), "reversing");
    draft.putU16(data, value.delay.value_or(0), "delay");
    draft.putU16(data, *element, "element");
    entries.push_back(std::move(data));
  }
  return entries;
}

}  // namespace

dizodi::detail::Result<KVXSmartRemoveAnnounceMessage> KVXSmartRemoveAnnounceMessage::make(const KVXSmart& smart) {
  FrameDraft draft;
  appendSmidIfPresent(draft, smart);
  return finishSmart(draft, KVXSmartRemoveAnnounceMessage(), 4, {0, 0});
}

dizodi::detail::Result<KVXUnBoundSmartCmdMessage> KVXUnBoundSmartCmdMessage::make(const KVXSmartCmd& smartCmd,
                                                                                  const KVXSmart& smart,
                                                                                  const RecordLookup& cache) {
  FrameDraft draft;
  // The device is the command's target here, where the trigger's unbind message uses the trigger's
  // devID.
  appendSmidAndEid(draft, smart, smartCmd.targetID, cache);
  return finishSmart(draft, KVXUnBoundSmartCmdMessage(), 15, {0, 0});
}

// Tells whether a trigger has all that BLOCK_TRIGGER_ELM_INFO needs, from the trigger, the smart
// and the cached device together. Presence is tested and not value, so a condition or cfm of 0
// still counts.
bool KVXBindSmartTriggerMessage::namesTrigger(const KVXSmartTrigger& trigger, const KVXSmart& smart,
                                              const RecordLookup& cache) {
  if (!trigger.type || !smart.smid || !smart.type || !smart.subType) return false;
  const auto device = cache.deviceWithUuid(trigger.devID);
  return device && device->eid && trigger.elm && trigger.condition && trigger.cfm;
}

dizodi::detail::Result<KVXBindSmartTriggerMessage> KVXBindSmartTriggerMessage::make(
    const KVXSmartTrigger& trigger, const std::optional<KVXSmartTrigger>& otherTrigger, const KVXSmart& smart,
    const RecordLookup& cache) {
  FrameDraft draft;
  // Written for every trigger, unlike the blocks after it, which depend on the values present. It
  // also puts mix through its range check before appendMix reads it.
  appendTriggerKey(draft, trigger, otherTrigger);
  appendElementInfo(draft, trigger, smart, cache);
  appendListIfAny(draft, Block::BLOCK_ATTR_VALUE, trigger.value, "value");
  // The pair shares one block, so either value alone is not sent.
  if (trigger.elmEXT && trigger.conditionEXT) {
    draft.block(Block::BLOCK_TRIGGER_ELM_EXT_INFO,
                draft.u16s({{*trigger.elmEXT, "elmEXT"}, {*trigger.conditionEXT, "conditionEXT"}}));
  }
  // Has the same block type as the value list above. The two are told apart by position, this one
  // coming after the place of the extended element block, so the order of these calls matters.
  appendListIfAny(draft, Block::BLOCK_ATTR_VALUE, trigger.valueEXT, "valueEXT");
  appendMix(draft, trigger.mix.value_or(0), cache);
  appendListIfAny(draft, Block::BLOCK_TIMECFG, trigger.timeCFG, "timeCFG");
  appendListIfAny(draft, Block::BLOCK_TIMEJOB, trigger.timeJob, "timeJob");
  return finishSmart(draft, KVXBindSmartTriggerMessage(), 6, {0, 0});
}

dizodi::detail::Result<KVXUnBoundSmartTriggerMessage> KVXUnBoundSmartTriggerMessage::make(
    const KVXSmartTrigger& trigger, const KVXSmart& smart, const RecordLookup& cache) {
  FrameDraft draft;
  appendSmidAndEid(draft, smart, trigger.devID, cache);
  return finishSmart(draft, KVXUnBoundSmartTriggerMessage(), 7, {0, 0});
}

dizodi::detail::Result<KVXBindSmartCmdMessage> KVXBindSmartCmdMessage::make(const KVXSmartCmd& smartCmd,
                                                                            const KVXSmart& smart,
                                                                            const RecordLookup& cache) {
  FrameDraft draft;
  // Built ahead of the summary because the summary, which is written first, carries their number.
  // Of three cmds with one empty, two entries remain and the summary says 2.
  const std::vector<FrameBytes> entries = commandEntries(draft, smartCmd);
  const auto target = smartCmd.targetID ? cache.deviceWithUuid(smartCmd.targetID) : std::nullopt;
  // The summary names the smart: without a smid the hub gets the elements only.
  if (smart.smid && target && target->eid) {
    // The root eid comes from hubEidOf, which is given the target's own eid as well. An absent
    // protocolCTL or filter is sent as 0.
    draft.block(Block::BLOCK_SMID_EID_ROOTEID_PRTC_FILTER_CMDSIZE,
                draft.u16s({{*smart.smid, "smid"},
                            {*target->eid, "eid"},
                            {dizodi::detail::hubEidOf(*target, *target->eid, cache), "root eid"},
                            {target->protocolCTL.value_or(0), "protocolCTL"},
                            {smartCmd.filter.value_or(0), "filter"},
                            {static_cast<std::int64_t>(entries.size()), "cmds"}}));
  }
  // These follow the summary even when it was left out, in the order commandEntries gave them.
  for (const auto& entry : entries) draft.block(Block::BLOCK_ELM_DELAY_REVERSE_ATTR_VALUE, entry, "cmd");
  return finishSmart(draft, KVXBindSmartCmdMessage(), 14, {0, 0});
}

dizodi::detail::Result<KVXActiveSmartMessage> KVXActiveSmartMessage::make(const KVXSmart& smart) {
  FrameDraft draft;
  appendSmidIfPresent(draft, smart);
  return finishSmart(draft, KVXActiveSmartMessage(), 1, {0, 0});
}

// Has the same content as the KVXActiveSmartMessage frame; only the command number, 0xFF against
// 1, tells the two apart.
dizodi::detail::Result<KVXGetSmartTriggerModeMessage> KVXGetSmartTriggerModeMessage::make(const KVXSmart& smart) {
  FrameDraft draft;
  appendSmidIfPresent(draft, smart);
  return finishSmart(draft, KVXGetSmartTriggerModeMessage(), 0xFF, {0, 0});
}

dizodi::detail::Result<KVXSetSmartTriggerModeMessage> KVXSetSmartTriggerModeMessage::make(
    const KVXSmart& smart, bool isEnable, std::optional<std::int64_t> disableMinutes) {
  FrameDraft draft;
  const bool schedule = smart.type == dizodi::rawValue(KVXSmartType::schedule);
  // The first byte is 2 for a schedule and 1 for any other type, an unset one included; the second
  // is 0 to enable and 2 to disable. Disabling a schedule for 30 minutes gives 02 02 and a block
  // holding 30.
  const std::array<std::uint8_t, 2> cmdData{static_cast<std::uint8_t>(schedule ? 0x02 : 0x01),
                                            static_cast<std::uint8_t>(isEnable ? 0x00 : 0x02)};
  appendSmidIfPresent(draft, smart);
  // Sent whether the smart is being enabled or disabled, with 0 when no minutes are given.
  draft.block(Block::BLOCK_DATA_SHORT, draft.u16s({{disableMinutes.value_or(0), "disableMinutes"}}));
  return finishSmart(draft, KVXSetSmartTriggerModeMessage(), 0x08, cmdData);
}
