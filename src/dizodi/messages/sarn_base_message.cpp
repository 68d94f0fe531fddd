/*
 * Turns command parts into the bytes of one frame and reads received bytes back into the same
 * fields. make writes the short header and then appends each complete block to payload. The
 * parsing constructor fills only as many fields as the bytes reach, and firstBlockData looks into
 * the result.
 */
#include "dizodi/messages/sarn_base_message.h"

#include <utility>

#include "dizodi/frames/internal/frame_draft.h"
#include "dizodi/frames/iot_message.h"
#include "dizodi/frames/msg_bytes.h"

namespace {

bool twoByteLength(KVXBlockDataType type) {
  const auto code = dizodi::rawValue(type);
  return code == 0x8C || code == 0xE0 || code == 0xE1;
}

}  // namespace

dizodi::detail::Result<KVXSarnBaseMessage> KVXSarnBaseMessage::make(
    KVXIotMessageCmdType cmdType, KVXIotMessageSectionCmd section, std::uint8_t sectionExtra,
    std::vector<std::uint8_t> cmdData, std::vector<KVXBlockData> blockDatas, std::string_view field) {
  KVXSarnBaseMessage m;
  m.cmdType = cmdType;
  m.section = section;
  m.sectionExtra = dizodi::detail::SectionCmdExtra{sectionExtra};
  m.payload = KVXMsgBytes::buildShortHeader(cmdType, section, sectionExtra, cmdData);
  m.cmdData = std::move(cmdData);
  for (const auto& b : blockDatas) {
    if (!b.type || !b.dataLength || !b.dataBytes) continue;
    const bool wide = twoByteLength(*b.type);
    const std::int64_t limit = wide ? 65535 : 255;
    // The sign test comes before the cast, since a negative length would turn into a huge size_t.
    // A 300-byte block passes only with a two-byte type, where its length goes out as 01 2C.
    if (*b.dataLength < 0 || *b.dataLength > limit || static_cast<std::size_t>(*b.dataLength) != b.dataBytes->size()) {
      return dizodi::detail::commandFieldOutOfRange(field);
    }
    m.payload.push_back(dizodi::rawValue(*b.type));
    if (wide) m.payload.push_back(static_cast<std::uint8_t>(*b.dataLength >> 8));
    m.payload.push_back(static_cast<std::uint8_t>(*b.dataLength & 0xff));
    m.payload.insert(m.payload.end(), b.dataBytes->begin(), b.dataBytes->end());
  }
  // The list is kept as given, so blocks left out of payload still appear here.
  m.blockDatas = std::move(blockDatas);
  return m;
}

KVXSarnBaseMessage::KVXSarnBaseMessage(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 3) return;
  cmdType = dizodi::detail::caseOfByte<KVXIotMessageCmdType>(bytes[0]);
  section = dizodi::detail::caseOfByte<KVXIotMessageSectionCmd>(bytes[1]);
  sectionExtra = section ? KVXIotMessage::sectionCmdExtra(*section, bytes[2]) : std::nullopt;
  if (bytes.size() < 5) return;
  cmdData = {bytes[3], bytes[4]};
  // Exactly five bytes hold no blocks, and blockDatas then stays unset.
  if (bytes.size() == 5) return;
  blockDatas = KVXIotMessage::parseBlockDatas(bytes.subspan(5));
}

const std::vector<std::uint8_t>* KVXSarnBaseMessage::firstBlockData(KVXBlockDataType type) const {
  if (!blockDatas || blockDatas->empty()) return nullptr;
  const auto& b = blockDatas->front();
  // An unset type never equals the one asked for. The pointer returned looks into blockDatas and
  // lasts only while that stays unchanged.
  if (b.type != type || !b.dataBytes) return nullptr;
  return &*b.dataBytes;
}
