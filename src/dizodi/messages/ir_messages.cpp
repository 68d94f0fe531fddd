/*
 * Builds the infrared command frames. Each make hands a FrameDraft, with its blocks if it has any,
 * to finish() together with the command, section, number and cmdData, and returns the frame or the
 * refusal noted in the draft. Nothing is sent here.
 */
#include "dizodi/messages/ir_messages.h"

#include "dizodi/core/bytes.h"
#include "dizodi/frames/command_type.h"
#include "dizodi/frames/internal/frame_draft.h"

using dizodi::detail::FrameBytes;
using dizodi::detail::FrameDraft;
using CmdType = KVXIotMessageCmdType;
using Section = KVXIotMessageSectionCmd;
using Block = KVXBlockDataType;

dizodi::detail::Result<KVXSetIRLearningModeMessage> KVXSetIRLearningModeMessage::make(bool isEnable) {
  return FrameDraft().finish(KVXSetIRLearningModeMessage(), CmdType::SET_ACK, Section::IR, 2,
                             dizodi::detail::flagAndZero(isEnable));
}

dizodi::detail::Result<KVXIrRemoteZipControlMessage> KVXIrRemoteZipControlMessage::make(std::string_view irHeader,
                                                                                        std::string_view irZipData) {
  FrameDraft draft;
  KVXIrRemoteZipControlMessage message;
  const auto header = hexStringToBytes(irHeader);
  const auto zipData = hexStringToBytes(irZipData);
  // Both texts or neither: the frame never carries one of the two blocks without the other.
  if (header && zipData) {
    draft.block(Block::BLOCK_IR_CMD_HEADER, *header, "irHeader");
    draft.block(Block::BLOCK_IR_ZIP_DATA, *zipData, "irZipData");
    message.hasCode_ = true;
  }
  // Finishes even without the code, so text that is not hex shows as hasCode() false and not as a
  // refusal.
  return draft.finish(std::move(message), CmdType::SET_ACK, Section::IR, 6, {0, 0});
}

dizodi::detail::Result<KVIrRemoteAcProtocolCmdMessage> KVIrRemoteAcProtocolCmdMessage::make(
    KVXIrProtocolType acProtocol, std::optional<bool> isSetPowerOn, std::optional<KVXIrAcModeType> mode,
    std::optional<std::int64_t> temperature, std::optional<KVXIrAcFanType> fanSpeed) {
  FrameDraft draft;
  // UNKNOWN (65535) and OTHER (65536) stand for no decoder at all.
  const bool hasDecoder = acProtocol != KVXIrProtocolType::UNKNOWN && acProtocol != KVXIrProtocolType::OTHER;
  // A 16-bit range check alone would not do: 65535 fits, so UNKNOWN would pass as a decoder
  // number.
  if (!hasDecoder) draft.refuseField("acProtocol");
  const auto cmdData = draft.u16(hasDecoder ? dizodi::rawValue(acProtocol) : 0, "acProtocol");

  // Six 16-bit fields, high byte first, with the temperature between mode and fan speed. Power on
  // and temperature 24 with no mode or fan speed give 01 01, 00 01, 00 00, 00 18, 00 00, 00 00.
  FrameBytes state = draft.u16s({{dizodi::rawValue(KVXCommandType::AC_CONTROL), "AC_CONTROL"},
                                 {isSetPowerOn.value_or(false) ? 1 : 0, "isSetPowerOn"}});
  draft.putS16(state, mode ? dizodi::rawValue(*mode) : 0, "mode");
  draft.putS16(state, temperature.value_or(0), "temperature");
  draft.putS16(state, fanSpeed ? dizodi::rawValue(*fanSpeed) : 0, "fanSpeed");
  draft.putU16(state, 0, "reserved");
  draft.block(Block::BLOCK_ATTR_VALUE, state);
  return draft.finish(KVIrRemoteAcProtocolCmdMessage(), CmdType::SET_ACK, Section::IR, 12, cmdData);
}
