/*
 * Builds the block that carries a command's type code and its 16-bit value words.
 */
#include "dizodi/frames/cmd_value.h"

#include "dizodi/frames/block_data.h"

KVXCmdValue::~KVXCmdValue() = default;

namespace dizodi::detail {

std::vector<std::uint8_t> attrValueBlock(KVXCommandType type, std::span<const std::uint16_t> words) {
  constexpr auto kType = KVXBlockDataType::BLOCK_ATTR_VALUE;
  // Two bytes for the code and two per word: 62 words make 126 bytes and fit, 63 make 128 and give
  // an empty block.
  const std::size_t dataSize = 2 + 2 * words.size();
  if (dataSize > maxWrittenBlockData(kType)) return {};
  std::vector<std::uint8_t> block;
  block.reserve(2 + dataSize);
  block.push_back(rawValue(kType));
  block.push_back(static_cast<std::uint8_t>(dataSize));
  appendU16(block, codeOf(type));
  for (const std::uint16_t w : words) appendU16(block, w);
  return block;
}

}  // namespace dizodi::detail
