/*
 * Decodes a received frame from front to back. The constructor keeps a shrinking view of the
 * unread bytes, takes the header fields from it in wire order and passes what is left to the block
 * parser. The section must be known before the byte after it, because it selects that byte's
 * table. Blocks are walked once to count and once to build, and both walks use the same boundary
 * helpers so that they agree. Sender id and block data are copied out of the caller's buffer.
 */
#include "dizodi/frames/iot_message.h"

using ByteSpan = std::span<const std::uint8_t>;
using dizodi::detail::caseOfByte;

KVXIotMessage::~KVXIotMessage() = default;

// An absent sender kind differs from all three app kinds, so it gives false as well.
bool KVXIotMessage::sentByThisInstallation() const {
  // A hub's or a scene's id may equal this installation's: only an app's
  // frame is ours.
  if (senderFrom != KVXIotMessageSenderFrom::APP && senderFrom != KVXIotMessageSenderFrom::IOS &&
      senderFrom != KVXIotMessageSenderFrom::ANDROID) {
    return false;
  }
  // Tested before the comparison, so an empty received id cannot match an empty local one.
  if (!senderId || senderId->empty()) return false;
  return *senderId == dizodi::frameSenderId();
}

namespace {

// Looks the byte up in the table of `Extra` and wraps the typed case in the type shared by all
// sections.
template <class Extra>
std::optional<dizodi::detail::SectionCmdExtra> extraOf(std::uint8_t byte) {
  if (auto e = caseOfByte<Extra>(byte)) return dizodi::detail::SectionCmdExtra{*e};
  return std::nullopt;
}

// Where the next block starts and how long its length field is, without
// building it (for counting blocks before reserving).
struct BlockShape {
  std::size_t lengthFieldSize;
  bool lengthComplete;
  // The declared length, which may exceed the bytes really present.
  std::size_t length;
};

// `b` must not be empty, since its first byte decides the size of the length field.
BlockShape shapeOf(ByteSpan b) {
  const std::size_t fieldSize = dizodi::detail::readsTwoByteLength(b[0]) ? 2 : 1;
  const ByteSpan r = b.subspan(1);
  if (r.size() < fieldSize) return {fieldSize, false, 0};
  // Two length bytes are big-endian: 01 02 gives 258.
  const std::size_t length = fieldSize == 2 ? (std::size_t{r[0]} << 8 | r[1]) : r[0];
  return {fieldSize, true, length};
}

// The bytes after the block at the front of `b` (empty when it takes the rest).
ByteSpan afterBlock(ByteSpan b, const BlockShape& s) {
  if (!s.lengthComplete) return {};
  const ByteSpan data = b.subspan(1 + s.lengthFieldSize);
  // Covers an exact fit and data cut short: with length 3 and two bytes left, nothing follows.
  if (data.size() <= s.length) return {};
  return data.subspan(s.length);
}

}  // namespace

std::optional<dizodi::detail::SectionCmdExtra> KVXIotMessage::sectionCmdExtra(KVXIotMessageSectionCmd section,
                                                                              std::uint8_t byte) {
  switch (section) {
    case KVXIotMessageSectionCmd::State:
      return extraOf<KVXIotMessageStateSectionCmdExtra>(byte);
    case KVXIotMessageSectionCmd::Device:
      return extraOf<KVXIotMessageDeviceSectionCmdExtra>(byte);
    case KVXIotMessageSectionCmd::Setting:
      return extraOf<KVXIotMessageSettingSectionCmdExtra>(byte);
    case KVXIotMessageSectionCmd::Android:
      return extraOf<KVXIotMessageAndroidSectionCmdExtra>(byte);
    case KVXIotMessageSectionCmd::Mesh:
      return extraOf<KVXIotMessageMeshSectionCmdExtra>(byte);
    case KVXIotMessageSectionCmd::Zigbee:
      return extraOf<KVXIotMessageZigbeeSectionCmdExtra>(byte);
    case KVXIotMessageSectionCmd::Sarn:
      return extraOf<KVXIotMessageSarnSectionCmdExtra>(byte);
    case KVXIotMessageSectionCmd::Sync:
      return extraOf<KVXIotMessageSyncSectionCmdExtra>(byte);
    case KVXIotMessageSectionCmd::Group:
    case KVXIotMessageSectionCmd::Smart:
    case KVXIotMessageSectionCmd::Linux:
    case KVXIotMessageSectionCmd::Matter:
    case KVXIotMessageSectionCmd::IR:
    case KVXIotMessageSectionCmd::Media:
    case KVXIotMessageSectionCmd::Vendor:
    case KVXIotMessageSectionCmd::Custom:
      // These sections accept any byte and drop its value, so reading of the header goes on.
      return dizodi::detail::SectionCmdExtra{std::uint8_t{0}};
  }
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 2>> KVXIotMessage::takeTwoBytes(ByteSpan& bytes) {
  if (bytes.size() < 2) return std::nullopt;
  std::array<std::uint8_t, 2> two{bytes[0], bytes[1]};
  // Moves the caller's own view forward, so consecutive calls return consecutive pairs.
  bytes = bytes.subspan(2);
  return two;
}

std::pair<std::optional<KVXBlockData>, ByteSpan> KVXIotMessage::parseBlock(ByteSpan bytes) {
  if (bytes.empty()) return {std::nullopt, {}};
  KVXBlockData block;
  // An unknown type byte leaves the type absent, but the block is still measured and stepped over.
  block.type = caseOfByte<KVXBlockDataType>(bytes[0]);
  const BlockShape s = shapeOf(bytes);
  if (!s.lengthComplete) return {std::move(block), {}};  // length field cut off: no length, no data
  block.dataLength = static_cast<std::int64_t>(s.length);
  const ByteSpan data = bytes.subspan(1 + s.lengthFieldSize);
  // A declared length of 0 gives present but empty data, unlike data cut short, which stays
  // absent.
  if (data.size() >= s.length) {
    block.dataBytes.emplace(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(s.length));
  }
  return {std::move(block), afterBlock(bytes, s)};
}

std::vector<KVXBlockData> KVXIotMessage::parseBlockDatas(ByteSpan bytes) {
  std::vector<KVXBlockData> blocks;
  // Count first so the list is allocated once.
  std::size_t count = 0;
  for (ByteSpan rest = bytes; rest.size() > 1; rest = afterBlock(rest, shapeOf(rest))) ++count;
  blocks.reserve(count);
  // Each step drops at least the type byte and a length byte, or everything, so the loop ends.
  for (ByteSpan rest = bytes; rest.size() > 1;) {
    auto [block, next] = parseBlock(rest);
    // The block is present here, because parseBlock returns none just for empty input.
    blocks.push_back(std::move(*block));
    rest = next;
  }
  return blocks;
}

KVXIotMessage::KVXIotMessage(ByteSpan bytes) {
  ByteSpan rest = bytes;
  if (rest.empty()) return;
  cmdType = caseOfByte<KVXIotMessageCmdType>(rest[0]);
  if (!cmdType) return;
  rest = rest.subspan(1);

  if (rest.empty()) return;
  cmdSection = caseOfByte<KVXIotMessageSectionCmd>(rest[0]);
  if (!cmdSection) return;
  rest = rest.subspan(1);

  if (rest.empty()) return;
  cmdSectionExtra = sectionCmdExtra(*cmdSection, rest[0]);
  if (!cmdSectionExtra) return;
  rest = rest.subspan(1);

  // With the three code bytes at offsets 0 to 2, these pairs sit at 3, 5 and 7, the sender kind at
  // 9, the id length at 10 and the id from 11.
  if (!(cmdData = takeTwoBytes(rest))) return;
  if (!(TCP_UDP_Port = takeTwoBytes(rest))) return;
  if (!(tId = takeTwoBytes(rest))) return;

  if (rest.empty()) return;
  senderFrom = caseOfByte<KVXIotMessageSenderFrom>(rest[0]);  // unknown kind: absent, reading goes on
  rest = rest.subspan(1);

  if (rest.empty()) return;
  const std::size_t senderLength = rest[0];
  rest = rest.subspan(1);
  // An id cut short leaves both the id and the blocks absent; a length of 0 gives a present, empty
  // id.
  if (rest.size() < senderLength) return;
  senderId.emplace(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(senderLength));
  rest = rest.subspan(senderLength);

  blockDatas = parseBlockDatas(rest);
}
