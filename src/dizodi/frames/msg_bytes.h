#pragma once
// The frame writer: the base of every command sent to a hub or device.
//
// Command frame layout (every multi-byte number big-endian):
//   0 cmdType | 1 section | 2 section command | 3-4 cmdData | 5-6 port (00 00)
//   7-8 tId | 9 sender kind (IOS) | 10 L | 11.. sender id (L bytes) | blocks
// The short form used by the Wi-Fi+BLE devices is cmdType, section, section
// command and the message's data, nothing else.
//
// Builders never write a number that does not fit its field: a block whose data
// is over its length field's range, or a sender id over 255 bytes, is refused
// (the helpers return false / nothing) rather than cut.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dizodi/frames/block_data.h"
#include "dizodi/frames/header_codes.h"

// A frame's two-byte transaction id, big-endian.
namespace dizodi::detail {
using TransactionId = std::array<std::uint8_t, 2>;
}  // namespace dizodi::detail

namespace dizodi {

// Where new command objects take their transaction id from. The default draws
// uniformly from 0 to 65534 (0xFFFF is never used); tests pin it. An empty
// function restores the default. Thread-safe.
using TransactionIdSource = std::function<std::uint16_t()>;
void setTransactionIdSource(TransactionIdSource source);
// The next transaction id from the current source.
std::uint16_t nextTransactionId();

// Where frame headers take the sender id from: the client installation id as
// hexadecimal text (8 digits give 4 bytes). The facade installs the
// installation id (clientDeviceUUID()) when it starts; tests pin their own.
// Without a source (or with an empty function), and for an id that is absent
// or not hex, frames carry an empty sender id. Thread-safe.
using SenderIdSource = std::function<std::optional<std::string>()>;
void setSenderIdSource(SenderIdSource source);
// The sender id bytes that frames built now carry (empty when there is none).
std::vector<std::uint8_t> frameSenderId();

}  // namespace dizodi

class KVXMsgBytes {
 public:
  // Empty payload and a fresh transaction id from the current source.
  KVXMsgBytes();
  virtual ~KVXMsgBytes();
  KVXMsgBytes(const KVXMsgBytes&) = default;
  KVXMsgBytes& operator=(const KVXMsgBytes&) = default;
  KVXMsgBytes(KVXMsgBytes&&) = default;
  KVXMsgBytes& operator=(KVXMsgBytes&&) = default;

  // The whole frame once a subclass has built it; empty before.
  std::vector<std::uint8_t> payloadData;
  // This command's transaction id; replies carry it back.
  dizodi::detail::TransactionId tId{};

  // The header (offsets 0 to the end of the sender id) with the current sender
  // id. Nothing when the sender id is longer than 255 bytes.
  static std::optional<std::vector<std::uint8_t>> buildHeader(
      KVXIotMessageCmdType cmdType, KVXIotMessageSectionCmd section, std::uint8_t sectionExtra,
      std::array<std::uint8_t, 2> cmdData, dizodi::detail::TransactionId tId, KVXIotMessageSenderFrom senderFrom);

  // One block: type byte, length field, data. Nothing when the data is longer
  // than the type's length field allows (127 bytes, or 32767 for the types
  // written with a two-byte length).
  static std::optional<std::vector<std::uint8_t>> makeBlock(KVXBlockDataType type, std::span<const std::uint8_t> data);
  // Appends one block to `to`; false (and `to` unchanged) when refused as above.
  static bool appendBlock(std::vector<std::uint8_t>& to, KVXBlockDataType type, std::span<const std::uint8_t> data);

  // The Wi-Fi+BLE form: cmdType, section, section command, then cmdData unchanged.
  static std::vector<std::uint8_t> buildShortHeader(KVXIotMessageCmdType cmdType, KVXIotMessageSectionCmd section,
                                                    std::uint8_t sectionExtra, std::span<const std::uint8_t> cmdData);

  // Writes `port` big-endian into bytes 5 and 6 of a built frame, in place.
  // False (frame unchanged) when the frame is shorter than 7 bytes.
  static bool setFramePort(std::uint16_t port, std::vector<std::uint8_t>& frame);

 protected:
  // Starts payloadData with the header for this object's tId, sent as IOS.
  // False (payloadData left empty) when the header is refused.
  bool writeHeader(KVXIotMessageCmdType cmdType, KVXIotMessageSectionCmd section, std::uint8_t sectionExtra,
                   std::array<std::uint8_t, 2> cmdData = {0, 0});
  // Appends one block to payloadData; false when refused.
  bool writeBlock(KVXBlockDataType type, std::span<const std::uint8_t> data);
  // Appends bytes that are already a whole block (a value's blockData).
  void writeRaw(std::span<const std::uint8_t> bytes);
};
