#pragma once
// Replies of the hubs' IR elements: the base that names an IR protocol and a
// brand, the features of a detected protocol, and a learned raw IR code.
#include <any>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dizodi/frames/command_type.h"
#include "dizodi/frames/iot_message.h"
#include "dizodi/records/ir/ir_code_tables.h"

class KVXIrRemoteMessage : public KVXIotMessage {
 public:
  KVXIrRemoteMessage() = default;
  // Never fails: cmdData is the protocol (OTHER for a number with no case),
  // bytes 8-9 of the first BLOCK_PROTOCOL_INFO block (at least 10 bytes) the brand.
  explicit KVXIrRemoteMessage(std::span<const std::uint8_t> bytes);

  std::optional<KVXIrProtocolType> irProtocol;
  std::optional<std::int64_t> rawProtocolValue;
  // Left empty here, for the replies derived from this one.
  std::any kivoIrProtocol;
  std::any nwkProtocolType;
  std::any deviceType;
  std::any deviceSubType;
  std::optional<KVXManufacturer> manufacturer;
};

class KVXIrProtocolDetectedInfoMessage : public KVXIrRemoteMessage {
 public:
  KVXIrProtocolDetectedInfoMessage() = default;
  // The IR reply, then the known command codes among the 16-bit words of the
  // first BLOCK_ATTRS block (unknown codes and an odd last byte skipped).
  explicit KVXIrProtocolDetectedInfoMessage(std::span<const std::uint8_t> bytes);

  std::vector<KVXCommandType> features;
};

class KVXIrFanRemoteInfoMessage : public KVXIrRemoteMessage {
 public:
  KVXIrFanRemoteInfoMessage() = default;
  // The IR reply, then the code of the first BLOCK_DATA_IR_RAW or
  // BLOCK_LARGE_DATA_RAW block (that first block decides: one without data
  // gives no code).
  explicit KVXIrFanRemoteInfoMessage(std::span<const std::uint8_t> bytes);

  std::optional<std::string> irCmdHex;  // lower case
  std::optional<std::vector<std::uint8_t>> irCmdBytes;
  std::optional<KVXIrLearningCmdType> remoteCmdType;  // for the app; never set by the library
};
