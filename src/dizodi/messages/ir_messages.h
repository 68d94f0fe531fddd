#pragma once
// Command frames of a hub's infrared element: learning mode on or off, one
// code from the remote catalogue (compressed), and one air-conditioner state
// in a named IR protocol. Built by checked `make`s as the device frames are
// (device_messages.h): the whole frame or the refusal.
#include <cstdint>
#include <optional>
#include <string_view>

#include "dizodi/core/error.h"
#include "dizodi/core/result.h"
#include "dizodi/frames/msg_bytes.h"
#include "dizodi/records/ir/ir_code_tables.h"

// SET_ACK IR 2, cmdData 01 00 to enable or 00 00 to disable, no blocks.
class KVXSetIRLearningModeMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXSetIRLearningModeMessage> make(bool isEnable);

 private:
  KVXSetIRLearningModeMessage() = default;
};

// SET_ACK IR 6, 00 00: BLOCK_IR_CMD_HEADER and BLOCK_IR_ZIP_DATA (two-byte
// lengths, at most 32767 bytes each) with the two hex texts decoded. When
// either text is not hex the frame is the header alone and hasCode() is false:
// the caller reports an error instead of sending it.
class KVXIrRemoteZipControlMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXIrRemoteZipControlMessage> make(std::string_view irHeader,
                                                                   std::string_view irZipData);

  // True when the frame carries the code (both texts were hex).
  bool hasCode() const { return hasCode_; }

 private:
  KVXIrRemoteZipControlMessage() = default;
  bool hasCode_ = false;
};

// SET_ACK IR 12, cmdData the protocol's decoder number: one BLOCK_ATTR_VALUE of
// 12 bytes: AC_CONTROL (01 01), power (00 01 on; 00 00 off or absent), mode
// and fan speed (16-bit two's complement of the raw value, UNKNOW FF FF;
// 00 00 when absent), temperature (signed 16 bits; 00 00 when absent), 00 00.
// UNKNOWN and OTHER name no decoder and are refused.
class KVIrRemoteAcProtocolCmdMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVIrRemoteAcProtocolCmdMessage> make(KVXIrProtocolType acProtocol,
                                                                     std::optional<bool> isSetPowerOn,
                                                                     std::optional<KVXIrAcModeType> mode,
                                                                     std::optional<std::int64_t> temperature,
                                                                     std::optional<KVXIrAcFanType> fanSpeed);

 private:
  KVIrRemoteAcProtocolCmdMessage() = default;
};
