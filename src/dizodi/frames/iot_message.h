#pragma once
// The frame reader: the base of every reply, event and state report received
// from a hub or device.
//
// Every received frame is untrusted. The reader never fails and never reads
// outside the buffer: it decodes the header field by field and stops at the
// first field that is missing or names no case, leaving that field and every
// later one absent. A receiver tests each field it needs for presence.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dizodi/frames/block_data.h"
#include "dizodi/frames/header_codes.h"
#include "dizodi/frames/msg_bytes.h"

class KVXIotMessage {
 public:
  KVXIotMessage() = default;
  // Decodes a whole received frame.
  explicit KVXIotMessage(std::span<const std::uint8_t> bytes);
  virtual ~KVXIotMessage();
  KVXIotMessage(const KVXIotMessage&) = default;
  KVXIotMessage& operator=(const KVXIotMessage&) = default;
  KVXIotMessage(KVXIotMessage&&) = default;
  KVXIotMessage& operator=(KVXIotMessage&&) = default;

  std::optional<KVXIotMessageCmdType> cmdType;
  std::optional<KVXIotMessageSectionCmd> cmdSection;
  std::optional<dizodi::detail::SectionCmdExtra> cmdSectionExtra;
  std::optional<std::array<std::uint8_t, 2>> cmdData;
  std::optional<std::array<std::uint8_t, 2>> TCP_UDP_Port;
  std::optional<dizodi::detail::TransactionId> tId;
  // Absent when the sender byte names no kind; the sender id is still read.
  std::optional<KVXIotMessageSenderFrom> senderFrom;
  std::optional<std::vector<std::uint8_t>> senderId;
  // Empty when the frame ends right after the sender id.
  std::optional<std::vector<KVXBlockData>> blockDatas;

  // True when the frame carries an app's sender kind (APP, IOS, ANDROID) and
  // this installation's own sender id (a frame it sent, heard back on a topic
  // it also listens to). A hub whose id happens to be the same is not us.
  bool sentByThisInstallation() const;

  // The third byte decoded for `section`: the case of the section's table
  // (nothing for a byte not in it), or 0 for the sections without a table.
  static std::optional<dizodi::detail::SectionCmdExtra> sectionCmdExtra(KVXIotMessageSectionCmd section,
                                                                        std::uint8_t byte);

  // Removes the first two bytes of `bytes` and returns them; nothing (and
  // `bytes` unchanged) when fewer than two remain.
  static std::optional<std::array<std::uint8_t, 2>> takeTwoBytes(std::span<const std::uint8_t>& bytes);

  // Reads one block from the front of `bytes`: the block (nothing for an empty
  // input) and what follows it. A block whose data is cut short keeps its
  // declared length, has no data and takes the rest of the input.
  static std::pair<std::optional<KVXBlockData>, std::span<const std::uint8_t>> parseBlock(
      std::span<const std::uint8_t> bytes);

  // Splits `bytes` into blocks while more than one byte is left (a single
  // trailing byte is ignored).
  static std::vector<KVXBlockData> parseBlockDatas(std::span<const std::uint8_t> bytes);
};
