/*
 * Builds one outgoing command frame: the number writers turn fields into big-endian bytes, block
 * and raw collect finished blocks, and frame puts the header in front of them. The writers that
 * fill a caller's buffer leave the collected blocks alone, so their bytes must still be handed to
 * the draft. A single stored refusal is shared by all steps, so a builder can write every field
 * first and learn of an error when it finishes.
 */
#include "dizodi/frames/internal/frame_draft.h"

#include <limits>
#include <string>

namespace dizodi::detail {

KVXError commandFieldOutOfRange(std::string_view field) {
  return KVXError::custom("Cannot build the command: " + std::string(field) + " is out of range", KVXErrorCode::unknow);
}

namespace {

// `value` big-endian in `width` bytes (the caller has checked that it fits).
void putBigEndian(FrameBytes& out, std::uint64_t value, int width) {
  // For width 2 the shifts are 8 then 0, so 0x1234 gives 12 34. The shift must stay signed, since
  // the loop ends when it drops to -8.
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

std::uint8_t FrameDraft::byte(std::int64_t value, std::string_view field) {
  // Checked before the cast, which would otherwise turn 256 into 0.
  if (value < 0 || value > 0xFF) {
    refuseField(field);
    return 0;
  }
  return static_cast<std::uint8_t>(value);
}

std::array<std::uint8_t, 2> FrameDraft::u16(std::int64_t value, std::string_view field) {
  FrameBytes out;
  putU16(out, value, field);
  // putU16 appends two bytes even for a refused value, so both indexes exist.
  return {out[0], out[1]};
}

void FrameDraft::putU16(FrameBytes& out, std::int64_t value, std::string_view field) {
  const bool fits = value >= 0 && value <= 0xFFFF;
  if (!fits) refuseField(field);
  putBigEndian(out, fits ? static_cast<std::uint64_t>(value) : 0, 2);
}

void FrameDraft::putS16(FrameBytes& out, std::int64_t value, std::string_view field) {
  const bool fits =
      value >= std::numeric_limits<std::int16_t>::min() && value <= std::numeric_limits<std::int16_t>::max();
  if (!fits) refuseField(field);
  // The cast to unsigned 16 bits keeps the two's complement pattern: -2 becomes 65534 and is
  // written FF FE.
  putBigEndian(out, fits ? static_cast<std::uint16_t>(static_cast<std::int16_t>(value)) : 0, 2);
}

void FrameDraft::putU32(FrameBytes& out, std::int64_t value, std::string_view field) {
  const bool fits = value >= 0 && value <= 0xFFFFFFFFLL;
  if (!fits) refuseField(field);
  putBigEndian(out, fits ? static_cast<std::uint64_t>(value) : 0, 4);
}

void FrameDraft::putU64(FrameBytes& out, std::int64_t value, std::string_view field) {
  // No upper check is needed, since the largest int64 fits in eight bytes.
  const bool fits = value >= 0;
  if (!fits) refuseField(field);
  putBigEndian(out, fits ? static_cast<std::uint64_t>(value) : 0, 8);
}

FrameBytes FrameDraft::u16s(std::initializer_list<FrameField> fields) {
  FrameBytes out;
  out.reserve(2 * fields.size());
  for (const auto& f : fields) putU16(out, f.value, f.name);
  return out;
}

FrameBytes FrameDraft::u16List(std::span<const std::int64_t> values, std::string_view field) {
  FrameBytes out;
  out.reserve(2 * values.size());
  for (std::int64_t v : values) putU16(out, v, field);
  return out;
}

void FrameDraft::block(KVXBlockDataType type, std::span<const std::uint8_t> data, std::string_view field) {
  if (!KVXMsgBytes::appendBlock(blocks_, type, data)) refuseField(field);
}

void FrameDraft::raw(std::span<const std::uint8_t> bytes) { blocks_.insert(blocks_.end(), bytes.begin(), bytes.end()); }

void FrameDraft::refuse(KVXError error) {
  // Later refusals are dropped, so the error names the first bad field in writing order.
  if (!refusal_) refusal_ = std::move(error);
}

std::optional<FrameBytes> FrameDraft::frame(KVXIotMessageCmdType cmdType, KVXIotMessageSectionCmd section,
                                            std::uint8_t sectionExtra, std::array<std::uint8_t, 2> cmdData,
                                            dizodi::detail::TransactionId tId) {
  auto header = KVXMsgBytes::buildHeader(cmdType, section, sectionExtra, cmdData, tId, KVXIotMessageSenderFrom::IOS);
  if (!header) {
    // Recorded before returning nothing, because finish then dereferences the stored refusal.
    refuseField("sender id");
    return std::nullopt;
  }
  header->insert(header->end(), blocks_.begin(), blocks_.end());
  return header;
}

}  // namespace dizodi::detail
