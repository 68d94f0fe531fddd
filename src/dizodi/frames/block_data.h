#pragma once
// Type-length-value blocks, the body of every hub frame: one type byte, a
// length field (one byte, or two bytes big-endian for a few types), then the
// data.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "dizodi/core/enum_table.h"
#include "dizodi/frames/header_codes.h"

enum class KVXBlockDataType : std::uint8_t {
  BLOCK_ID_HEX,
  BLOCK_ID_STRING,
  BLOCK_DATA_RAW,
  BLOCK_DATA_STRING,
  BLOCK_DATA_SHORT,
  BLOCK_DATA_INTEGER,
  BLOCK_DATA_LONG,
  BLOCK_DATA_IR_RAW,
  BLOCK_KEY_STRING_OF_BLOCKDATA,
  BLOCK_KEY_HEX_OF_BLOCKDATA,
  BLOCK_MAC_HEX,
  BLOCK_MAC_UUIDV4,
  BLOCK_MAC_STRING,
  BLOCK_LINKING_ID_3RD_SERVICE,
  BLOCK_EID,
  BLOCK_EID_ELM,
  BLOCK_EID_ELM_SIZE_SETTING,
  BLOCK_EID_GRP,
  BLOCK_EID_PRTC_ELMS,
  BLOCK_EID_INFO,
  BLOCK_SMID,
  BLOCK_SMID_EID_ROOTEID,
  BLOCK_SMID_EID,
  BLOCK_SMID_TRIGGERTYPE,
  BLOCK_SMID_EID_ROOTEID_PRTC_FILTER_CMDSIZE,
  BLOCK_SMID_EID_DISABLE_TRIGGER_CFM,
  BLOCK_TRIGGER_ELM_INFO,
  BLOCK_TRIGGER_ELM_EXT_INFO,
  BLOCK_TRIGGER_ANNOUNCE_INFO,
  BLOCK_TRIGGER_MIX,
  BLOCK_TRIGGER_KEY,
  BLOCK_INFO_3RD,
  BLOCK_VENDOR_INFO,
  BLOCK_MESH_DEVKEY,
  BLOCK_LIST_EID,
  BLOCK_NETWORK_STATUS,
  BLOCK_VERSION,
  BLOCK_PROTOCOL_INFO,
  BLOCK_TIMEJOB,
  BLOCK_TIMECFG,
  BLOCK_TIMEDATE,
  BLOCK_TIMESCHEDULE_DAYWEEKS,
  BLOCK_ATTR_INFO,
  BLOCK_ATTR_VALUE,
  BLOCK_ELM_ATTR_VALUE,
  BLOCK_ELMS,
  BLOCK_ATTRS,
  BLOCK_ELM_TYPE_ATTRS,
  BLOCK_ELM_TYPE_GRPS,
  BLOCK_ELM_DELAY_REVERSE_ATTR_VALUE,
  BLOCK_ATTR_REPORT_OPTION,
  BLOCK_GRP_ELMS,
  BLOCK_CINF_DEPRECATED,
  BLOCK_STATE_AND_LOG_CID_DEPRECATED,
  BLOCK_LOG_DATA_DEPRECATED,
  BLOCK_STATE_SENSOR_INFO,
  BLOCK_STATE_SENSOR_LOG_SORTID,
  BLOCK_STATE_SENSOR_LOG_DATA,
  BLOCK_CUSTOM_DATA,
  BLOCK_IR_CMD_HEADER,
  BLOCK_IR_ZIP_DATA,
  BLOCK_IR_RAW,
  BLOCK_LOG_DATA,
  BLOCK_LARGE_DATA_RAW,
  BLOCK_LARGE_STRING,
  VENDOR_DATA,
};

template <>
struct dizodi::EnumTraits<KVXBlockDataType> {
  using Raw = std::uint8_t;
  using E = KVXBlockDataType;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{
      C{E::BLOCK_ID_HEX, 0x01, "BLOCK_ID_HEX"},
      C{E::BLOCK_ID_STRING, 0x02, "BLOCK_ID_STRING"},
      C{E::BLOCK_DATA_RAW, 0x03, "BLOCK_DATA_RAW"},
      C{E::BLOCK_DATA_STRING, 0x04, "BLOCK_DATA_STRING"},
      C{E::BLOCK_DATA_SHORT, 0x05, "BLOCK_DATA_SHORT"},
      C{E::BLOCK_DATA_INTEGER, 0x06, "BLOCK_DATA_INTEGER"},
      C{E::BLOCK_DATA_LONG, 0x07, "BLOCK_DATA_LONG"},
      C{E::BLOCK_DATA_IR_RAW, 0x09, "BLOCK_DATA_IR_RAW"},
      C{E::BLOCK_KEY_STRING_OF_BLOCKDATA, 0x0A, "BLOCK_KEY_STRING_OF_BLOCKDATA"},
      C{E::BLOCK_KEY_HEX_OF_BLOCKDATA, 0x0B, "BLOCK_KEY_HEX_OF_BLOCKDATA"},
      C{E::BLOCK_MAC_HEX, 0x20, "BLOCK_MAC_HEX"},
      C{E::BLOCK_MAC_UUIDV4, 0x21, "BLOCK_MAC_UUIDV4"},
      C{E::BLOCK_MAC_STRING, 0x22, "BLOCK_MAC_STRING"},
      C{E::BLOCK_LINKING_ID_3RD_SERVICE, 0x25, "BLOCK_LINKING_ID_3RD_SERVICE"},
      C{E::BLOCK_EID, 0x40, "BLOCK_EID"},
      C{E::BLOCK_EID_ELM, 0x41, "BLOCK_EID_ELM"},
      C{E::BLOCK_EID_ELM_SIZE_SETTING, 0x42, "BLOCK_EID_ELM_SIZE_SETTING"},
      C{E::BLOCK_EID_GRP, 0x43, "BLOCK_EID_GRP"},
      C{E::BLOCK_EID_PRTC_ELMS, 0x44, "BLOCK_EID_PRTC_ELMS"},
      C{E::BLOCK_EID_INFO, 0x45, "BLOCK_EID_INFO"},
      C{E::BLOCK_SMID, 0x50, "BLOCK_SMID"},
      C{E::BLOCK_SMID_EID_ROOTEID, 0x51, "BLOCK_SMID_EID_ROOTEID"},
      C{E::BLOCK_SMID_EID, 0x52, "BLOCK_SMID_EID"},
      C{E::BLOCK_SMID_TRIGGERTYPE, 0x53, "BLOCK_SMID_TRIGGERTYPE"},
      C{E::BLOCK_SMID_EID_ROOTEID_PRTC_FILTER_CMDSIZE, 0x54, "BLOCK_SMID_EID_ROOTEID_PRTC_FILTER_CMDSIZE"},
      C{E::BLOCK_SMID_EID_DISABLE_TRIGGER_CFM, 0x48, "BLOCK_SMID_EID_DISABLE_TRIGGER_CFM"},
      C{E::BLOCK_TRIGGER_ELM_INFO, 0x5A, "BLOCK_TRIGGER_ELM_INFO"},
      C{E::BLOCK_TRIGGER_ELM_EXT_INFO, 0x5B, "BLOCK_TRIGGER_ELM_EXT_INFO"},
      C{E::BLOCK_TRIGGER_ANNOUNCE_INFO, 0x5E, "BLOCK_TRIGGER_ANNOUNCE_INFO"},
      C{E::BLOCK_TRIGGER_MIX, 0x5D, "BLOCK_TRIGGER_MIX"},
      C{E::BLOCK_TRIGGER_KEY, 0x5F, "BLOCK_TRIGGER_KEY"},
      C{E::BLOCK_INFO_3RD, 0x60, "BLOCK_INFO_3RD"},
      C{E::BLOCK_VENDOR_INFO, 0x61, "BLOCK_VENDOR_INFO"},
      C{E::BLOCK_MESH_DEVKEY, 0x62, "BLOCK_MESH_DEVKEY"},
      C{E::BLOCK_LIST_EID, 0x67, "BLOCK_LIST_EID"},
      C{E::BLOCK_NETWORK_STATUS, 0x70, "BLOCK_NETWORK_STATUS"},
      C{E::BLOCK_VERSION, 0x71, "BLOCK_VERSION"},
      C{E::BLOCK_PROTOCOL_INFO, 0x72, "BLOCK_PROTOCOL_INFO"},
      C{E::BLOCK_TIMEJOB, 0x7A, "BLOCK_TIMEJOB"},
      C{E::BLOCK_TIMECFG, 0x7B, "BLOCK_TIMECFG"},
      C{E::BLOCK_TIMEDATE, 0x7C, "BLOCK_TIMEDATE"},
      C{E::BLOCK_TIMESCHEDULE_DAYWEEKS, 0x7D, "BLOCK_TIMESCHEDULE_DAYWEEKS"},
      C{E::BLOCK_ATTR_INFO, 0x7F, "BLOCK_ATTR_INFO"},
      C{E::BLOCK_ATTR_VALUE, 0x80, "BLOCK_ATTR_VALUE"},
      C{E::BLOCK_ELM_ATTR_VALUE, 0x81, "BLOCK_ELM_ATTR_VALUE"},
      C{E::BLOCK_ELMS, 0x82, "BLOCK_ELMS"},
      C{E::BLOCK_ATTRS, 0x83, "BLOCK_ATTRS"},
      C{E::BLOCK_ELM_TYPE_ATTRS, 0x84, "BLOCK_ELM_TYPE_ATTRS"},
      C{E::BLOCK_ELM_TYPE_GRPS, 0x85, "BLOCK_ELM_TYPE_GRPS"},
      C{E::BLOCK_ELM_DELAY_REVERSE_ATTR_VALUE, 0x86, "BLOCK_ELM_DELAY_REVERSE_ATTR_VALUE"},
      C{E::BLOCK_ATTR_REPORT_OPTION, 0x87, "BLOCK_ATTR_REPORT_OPTION"},
      C{E::BLOCK_GRP_ELMS, 0x88, "BLOCK_GRP_ELMS"},
      C{E::BLOCK_CINF_DEPRECATED, 0x8A, "BLOCK_CINF_DEPRECATED"},
      C{E::BLOCK_STATE_AND_LOG_CID_DEPRECATED, 0x8B, "BLOCK_STATE_AND_LOG_CID_DEPRECATED"},
      C{E::BLOCK_LOG_DATA_DEPRECATED, 0x8C, "BLOCK_LOG_DATA_DEPRECATED"},
      C{E::BLOCK_STATE_SENSOR_INFO, 0x8D, "BLOCK_STATE_SENSOR_INFO"},
      C{E::BLOCK_STATE_SENSOR_LOG_SORTID, 0x8E, "BLOCK_STATE_SENSOR_LOG_SORTID"},
      C{E::BLOCK_STATE_SENSOR_LOG_DATA, 0x8F, "BLOCK_STATE_SENSOR_LOG_DATA"},
      C{E::BLOCK_CUSTOM_DATA, 0xBF, "BLOCK_CUSTOM_DATA"},
      C{E::BLOCK_IR_CMD_HEADER, 0xC0, "BLOCK_IR_CMD_HEADER"},
      C{E::BLOCK_IR_ZIP_DATA, 0xC1, "BLOCK_IR_ZIP_DATA"},
      C{E::BLOCK_IR_RAW, 0xC2, "BLOCK_IR_RAW"},
      C{E::BLOCK_LOG_DATA, 0xCA, "BLOCK_LOG_DATA"},
      C{E::BLOCK_LARGE_DATA_RAW, 0xE0, "BLOCK_LARGE_DATA_RAW"},
      C{E::BLOCK_LARGE_STRING, 0xE1, "BLOCK_LARGE_STRING"},
      C{E::VENDOR_DATA, 0xDF, "VENDOR_DATA"},
  };
};

namespace dizodi::detail {

// Types written with a two-byte length field. The IR blocks are written with
// two bytes but read with one: hubs send them with a one-byte length.
constexpr bool writesTwoByteLength(KVXBlockDataType t) {
  switch (t) {
    case KVXBlockDataType::BLOCK_LOG_DATA_DEPRECATED:
    case KVXBlockDataType::BLOCK_IR_CMD_HEADER:
    case KVXBlockDataType::BLOCK_IR_ZIP_DATA:
    case KVXBlockDataType::BLOCK_LARGE_DATA_RAW:
    case KVXBlockDataType::BLOCK_LARGE_STRING:
      return true;
    default:
      return false;
  }
}

// Type bytes read with a two-byte length field (also when the byte is in no table).
constexpr bool readsTwoByteLength(std::uint8_t typeByte) {
  return typeByte == 0x8C || typeByte == 0xE0 || typeByte == 0xE1;
}

// Largest data a block of this type can carry when written.
constexpr std::size_t maxWrittenBlockData(KVXBlockDataType t) { return writesTwoByteLength(t) ? 32767 : 127; }

}  // namespace dizodi::detail

// One received block.
struct KVXBlockData {
  // Absent when the type byte is in no table (the block is still read and kept).
  std::optional<KVXBlockDataType> type;
  // The length as read. Absent only when the length field itself was cut off.
  std::optional<std::int64_t> dataLength;
  // Absent when the frame ended before the data was complete; empty for a
  // zero length.
  std::optional<std::vector<std::uint8_t>> dataBytes;
  // Left absent by the reader; filled by some messages.
  std::optional<std::vector<std::uint8_t>> dataValue;
  std::optional<std::int64_t> cid;

  // True when the block has this type, a length and complete data of exactly
  // that length (the common precondition of every block consumer).
  bool isComplete(KVXBlockDataType t) const {
    return type == t && dataLength && dataBytes && static_cast<std::size_t>(*dataLength) == dataBytes->size();
  }
};
