#pragma once
// The base of command and state values: a command type and the bytes that
// stand for the value.
//
// `blockData` has one of two forms:
//  - built for sending (the `make` factories): one whole BLOCK_ATTR_VALUE block
//    (0x80, one-byte length, the type's 16-bit code, the value bytes), which a
//    command frame appends unchanged;
//  - built from received bytes (the `from...Bytes` factories) or by the value
//    factory: the received value bytes alone, without code or block header.
// A value made with the default constructor has an empty `blockData`.
//
// The sending factories refuse (return nullptr) a number that does not fit its
// 16-bit field; they never truncate. The from-bytes factories never fail:
// missing bytes leave a field at its default.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "dizodi/core/bytes.h"
#include "dizodi/frames/command_type.h"

class KVXCmdValue {
 public:
  KVXCmdValue() = default;
  KVXCmdValue(KVXCommandType commandType, std::vector<std::uint8_t> block)
      : type(commandType), blockData(std::move(block)) {}
  virtual ~KVXCmdValue();
  KVXCmdValue(const KVXCmdValue&) = default;
  KVXCmdValue& operator=(const KVXCmdValue&) = default;
  KVXCmdValue(KVXCmdValue&&) = default;
  KVXCmdValue& operator=(KVXCmdValue&&) = default;

  KVXCommandType type = KVXCommandType::NONE;
  std::vector<std::uint8_t> blockData;
};

namespace dizodi::detail {

using ByteSpan = std::span<const std::uint8_t>;

// The big-endian 16-bit number at `offset`; the caller checks that two bytes
// are there.
inline std::uint16_t readU16At(ByteSpan bytes, std::size_t offset) { return bytesToUInt16(bytes.subspan(offset, 2)); }

template <class I>
constexpr bool fitsU16(I v) {
  return std::in_range<std::uint16_t>(v);
}

inline void appendU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// The BLOCK_ATTR_VALUE block of `type` followed by `words`, each written as 16
// bits big-endian (the caller has checked that they fit). Empty when the data
// would exceed the block's 127 bytes.
std::vector<std::uint8_t> attrValueBlock(KVXCommandType type, std::span<const std::uint16_t> words);
inline std::vector<std::uint8_t> attrValueBlock(KVXCommandType type, std::initializer_list<std::uint16_t> words) {
  return attrValueBlock(type, std::span<const std::uint16_t>(words.begin(), words.size()));
}

// A value built for sending: default-constructed (which sets its type), fields
// set by `setFields`, then its BLOCK_ATTR_VALUE block of `words`.
template <class T, class F>
std::shared_ptr<T> sendingValue(F&& setFields, std::initializer_list<std::uint16_t> words) {
  auto v = std::make_shared<T>();
  setFields(*v);
  v->blockData = attrValueBlock(v->type, words);
  return v;
}

// A value built from received value bytes: its type, and the bytes as blockData.
template <class T>
std::shared_ptr<T> receivedValue(ByteSpan bytes) {
  auto v = std::make_shared<T>();
  v->blockData.assign(bytes.begin(), bytes.end());
  return v;
}

}  // namespace dizodi::detail
