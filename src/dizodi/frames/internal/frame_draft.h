#pragma once
// One command frame while its builder writes it: the blocks first, then the
// header once the cmdData is known. Every number is checked against its wire
// field: the first one that does not fit refuses the whole frame, naming the
// field (never its value), and the builder returns that error. A value is never
// cut to fit and a block is never dropped to make room.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/result.h"
#include "dizodi/frames/block_data.h"
#include "dizodi/frames/header_codes.h"
#include "dizodi/frames/msg_bytes.h"

namespace dizodi::detail {

using FrameBytes = std::vector<std::uint8_t>;

// "Cannot build the command: <field> is out of range".
KVXError commandFieldOutOfRange(std::string_view field);

// A number and the name of the field it goes into.
struct FrameField {
  std::int64_t value;
  std::string_view name;
};

class FrameDraft {
 public:
  // `value` as one unsigned byte; 0 and refused when it is not 0 to 255.
  std::uint8_t byte(std::int64_t value, std::string_view field);
  // `value` as 2 bytes big-endian; 00 00 and refused when it is not 0 to 65535.
  std::array<std::uint8_t, 2> u16(std::int64_t value, std::string_view field);

  // Appends to `out`, big-endian: unsigned 16 bits (0 to 65535), signed 16
  // bits (-32768 to 32767), unsigned 32 bits (0 to 4294967295), unsigned 64
  // bits (0 up). A value out of range appends zeros and refuses the frame.
  void putU16(FrameBytes& out, std::int64_t value, std::string_view field);
  void putS16(FrameBytes& out, std::int64_t value, std::string_view field);
  void putU32(FrameBytes& out, std::int64_t value, std::string_view field);
  void putU64(FrameBytes& out, std::int64_t value, std::string_view field);

  // Each field as unsigned 16 bits, in order.
  FrameBytes u16s(std::initializer_list<FrameField> fields);
  // Each entry of `values` as unsigned 16 bits, in order, all named `field`.
  FrameBytes u16List(std::span<const std::int64_t> values, std::string_view field);

  // Appends one block; refused, naming `field`, when the data is longer than
  // the type's length field allows (127 bytes, or 32767 for two-byte lengths).
  void block(KVXBlockDataType type, std::span<const std::uint8_t> data, std::string_view field = "data");
  // Appends bytes that already form a whole block.
  void raw(std::span<const std::uint8_t> bytes);

  // Refuses the frame with `error` (only the first refusal is kept).
  void refuse(KVXError error);
  void refuseField(std::string_view field) { refuse(commandFieldOutOfRange(field)); }
  bool refused() const { return refusal_.has_value(); }

  // The finished message: the header (with the message's own tId, sent as
  // IOS) and the blocks go into its payloadData; the first refusal when the
  // draft was refused.
  template <class Message>
  Result<Message> finish(Message message, KVXIotMessageCmdType cmdType, KVXIotMessageSectionCmd section,
                         std::uint8_t sectionExtra, std::array<std::uint8_t, 2> cmdData) {
    if (!refused()) {
      if (auto bytes = frame(cmdType, section, sectionExtra, cmdData, message.tId)) {
        message.payloadData = std::move(*bytes);
        return message;
      }
    }
    return *refusal_;
  }

 private:
  std::optional<FrameBytes> frame(KVXIotMessageCmdType cmdType, KVXIotMessageSectionCmd section,
                                  std::uint8_t sectionExtra, std::array<std::uint8_t, 2> cmdData,
                                  dizodi::detail::TransactionId tId);

  FrameBytes blocks_;
  std::optional<KVXError> refusal_;
};

// Convenience for builders that write two bytes of cmdData: `value` as 1 or 0.
constexpr std::array<std::uint8_t, 2> flagAndZero(bool value) { return {static_cast<std::uint8_t>(value ? 1 : 0), 0}; }

}  // namespace dizodi::detail
