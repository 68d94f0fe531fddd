#pragma once
// Reading the blocks of a received frame, shared by the reply classes. Every
// read here is bounds-checked: a missing block or a short data gives nothing.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dizodi/core/bytes.h"
#include "dizodi/frames/block_data.h"

namespace dizodi::frames {

using Blocks = std::optional<std::vector<KVXBlockData>>;

// The first block of `type`, or null (also for a frame without blocks).
inline const KVXBlockData* firstBlock(const Blocks& blocks, KVXBlockDataType type) {
  if (!blocks) return nullptr;
  for (const auto& b : *blocks) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

// The data of `block` when the block exists and its data is there.
inline const std::vector<std::uint8_t>* dataOf(const KVXBlockData* block) {
  return block && block->dataBytes ? &*block->dataBytes : nullptr;
}

// The 16-bit number at `offset` when two bytes are there.
inline std::optional<std::int64_t> u16At(std::span<const std::uint8_t> data, std::size_t offset) {
  if (data.size() < offset + 2) return std::nullopt;
  return bytesToUInt16(data.subspan(offset, 2));
}

// A field read from the first two bytes of a block's data: a single byte is
// the value, an empty data gives 0.
inline std::int64_t leadingU16(std::span<const std::uint8_t> data) { return bytesToUInt16(data); }

}  // namespace dizodi::frames
