#pragma once
// The state of one element of a device as a hub reports it: the element's ids
// and one typed value per reported attribute.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dizodi/frames/block_data.h"
#include "dizodi/frames/cmd_value.h"

namespace dizodi::detail {
class RecordLookup;
}  // namespace dizodi::detail

struct KVXDeviceElementState {
  std::optional<std::int64_t> eid;                          // eid of the reporting device
  std::optional<std::int64_t> element;                      // the element the values belong to
  std::vector<std::shared_ptr<KVXCmdValue>> commandValues;  // in frame order

  KVXDeviceElementState() = default;
  // From a BLOCK_EID_ELM block and the BLOCK_ATTR_VALUE blocks that follow it.
  // Never fails: the ids come from a complete element block (eid from data
  // bytes 0-1, element from 2-3, each when present); values are decoded up to
  // the first block that is not a complete BLOCK_ATTR_VALUE of at least 4
  // bytes (2-byte code, at least 2 value bytes).
  KVXDeviceElementState(const KVXBlockData& elementBlock, std::span<const KVXBlockData> valueBlocks);

  // The uuid of the reporting device: the first cached device whose eid equals
  // this state's eid; nothing without a match, and nothing for a state without
  // eid (no device is picked by an absent eid). Asks `lookup`, or the
  // process's look-up when null.
  std::optional<std::string> deviceUUID(const dizodi::detail::RecordLookup* lookup = nullptr) const;

  // The value factory: the subclass that matches `type`, decoded from the value
  // bytes (the attribute data after its 2-byte code), or a plain KVXCmdValue
  // for types without one. Every value keeps the bytes as its blockData.
  static std::shared_ptr<KVXCmdValue> makeValue(KVXCommandType type, std::span<const std::uint8_t> valueBytes);
};
