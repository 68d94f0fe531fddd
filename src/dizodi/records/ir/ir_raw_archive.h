#pragma once
// The archive of a learned remote's raw captures: each duration replaced by
// its position in the duration table (fixed-width binary codes packed into
// bytes, the last byte padded with 1 bits), and the byte runs that all
// captures share (three positions or more) moved into one shared entry.
//
// The result maps each capture's key to its hex text and the key 65534 to the
// shared entry:
//   shared:  "0A", table size (4 hex digits), each table value (4), then "00"
//            or the segment count (2) and, per segment, its first and last
//            byte position (4 each) and its bytes (2 each);
//   capture: duration count (4), byte count (4), the bytes outside every
//            segment (2 each).
// Hex digits are lower case except the marker.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dizodi/records/ir/raw_ir_analysis.h"

namespace dizodi::ir {
// A learned remote's captures analysed together and archived with their
// duration table; nothing when the archive cannot hold them.
std::optional<std::map<std::int64_t, std::string>> archiveLearnedCaptures(const CaptureSet& captures);
}  // namespace dizodi::ir

class IrRawArchiveUtils {
 public:
  // The key of the shared entry.
  static constexpr std::int64_t kSharedKey = 65534;

  // Nothing when the archive cannot hold the input: a table of more than
  // 4096 values, a table value, duration count or byte count outside
  // 0-65535, or more than 255 shared segments. Durations that are not table
  // values are left out of the bit stream (the duration count still counts
  // them); a capture keyed 65534 is replaced by the shared entry.
  static std::optional<std::map<std::int64_t, std::string>> encodeRawArchive(const dizodi::ir::CaptureSet& captures,
                                                                             const std::vector<std::int64_t>& dataSet);

  // ---- text operations ----
  // Code width for a table of `count` values: 2 bits up to 4, then one more
  // bit per doubling up to 12 bits for 4096; 8 bits beyond.
  static int bitWidth(std::size_t count);
  // Consecutive pieces of `size` characters (the last may be shorter); "" gives none.
  static std::vector<std::string> chunked(std::string_view text, std::size_t size);
  // Base-2 text (optional sign) as "%02X"; text that is no base-2 number reads as 0.
  static std::string binaryToHexByte(std::string_view binary);
  // Hex text to bytes; an odd length logs "Invalid hexadecimal String supplied."
  // and gives nothing, as does a pair that is not hex; "" gives {}.
  static std::optional<std::vector<std::uint8_t>> hexStringToBytes(std::string_view hex);
  // The low 16 bits as four lower-case hex digits, high byte first.
  static std::string uint16ToHex(std::int64_t value);
  // "%02x" per byte.
  static std::string bytesToHex(std::span<const std::uint8_t> bytes);
};
