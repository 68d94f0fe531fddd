/*
 * Compresses a set of learned infrared captures into hexadecimal text, one entry per capture plus
 * one shared entry. Each duration is replaced by its position in a table of distinct values,
 * written with a fixed number of bits, and the bits are packed into bytes. Byte runs common to all
 * captures are then moved into the shared entry, which also carries the table. The order matters:
 * the table fixes the code width, the width fixes the bytes, and only finished byte streams can be
 * compared. If a size or value does not fit its field, the whole archive is refused.
 */
#include "dizodi/records/ir/ir_raw_archive.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/log.h"

namespace {

constexpr std::size_t kMaxTable = 4096;
constexpr std::int64_t kMaxWord = 65535;
// The segment count is written as a single byte.
constexpr std::size_t kMaxSegments = 255;

bool fitsWord(std::int64_t v) { return v >= 0 && v <= kMaxWord; }

// Position `i` as `width` binary digits (the last `width` digits when longer).
std::string code(std::size_t i, int width) {
  std::string digits;
  // Position 5 at width 4 gives "101", then "0101" after padding. Position 0 yields no digits here
  // and is made up of padding alone.
  for (std::size_t n = i; n > 0; n >>= 1) digits.insert(digits.begin(), static_cast<char>('0' + (n & 1)));
  if (digits.size() < static_cast<std::size_t>(width))
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return digits.substr(digits.size() - static_cast<std::size_t>(width));
}

// One capture's bytes: the codes of its durations, padded with "1" to whole bytes.
std::vector<std::uint8_t> packCapture(const std::vector<std::int64_t>& capture, const std::vector<std::int64_t>& table,
                                      const std::vector<std::string>& codes) {
  std::string bits;
  for (std::int64_t v : capture) {
    auto at = std::find(table.begin(), table.end(), v);
    if (at != table.end()) bits += codes[static_cast<std::size_t>(at - table.begin())];
  }
  // With the table {500, 1500, 4000} the codes are two bits wide, so the capture {500, 1500, 500}
  // becomes 000100, padded to 00010011, or hex 13. The padding can look like further codes; the
  // duration count at the head of the entry tells where the real ones end.
  if (bits.size() % 8 != 0) bits.append(8 - bits.size() % 8, '1');
  std::string hex;
  for (const auto& group : IrRawArchiveUtils::chunked(bits, 8)) hex += IrRawArchiveUtils::binaryToHexByte(group);
  return IrRawArchiveUtils::hexStringToBytes(hex).value_or(std::vector<std::uint8_t>{});
}

struct Segment {
  std::size_t first;
  std::size_t last;
};

// Runs of three or more positions (below the shortest capture's length) where
// every capture has the same byte. After a recorded run the position after
// the differing one is skipped; a run still open at the end is not recorded.
std::vector<Segment> commonSegments(const std::vector<std::vector<std::uint8_t>>& streams) {
  std::vector<Segment> segments;
  if (streams.empty()) return segments;
  std::size_t shortest = streams.front().size();
  for (const auto& s : streams) shortest = std::min(shortest, s.size());
  std::optional<Segment> run;
  std::size_t p = 0;
  while (p < shortest) {
    const bool common =
        std::all_of(streams.begin(), streams.end(), [&](const auto& s) { return s[p] == streams.front()[p]; });
    if (common) {
      if (!run) run = Segment{p, p};
      run->last = p;
      ++p;
      continue;
    }
    // A difference of 2 means three positions, as both ends are included. If positions 0-2 agree
    // and 3 differs, the run 0-2 is recorded and the scan resumes at 5, so position 4 stays in
    // each capture's own entry even if it is the same everywhere.
    if (run && run->last - run->first >= 2) {
      segments.push_back(*run);
      p += 2;
    } else {
      p += 1;
    }
    run.reset();
  }
  return segments;
}

}  // namespace

// The smallest width, at least 2, that gives every position its own code: 4 values need 2 bits, 5
// need 3 and 4096 need 12. encodeRawArchive refuses larger tables before asking, so the fallback
// of 8 does not reach it.
int IrRawArchiveUtils::bitWidth(std::size_t count) {
  if (count > kMaxTable) return 8;
  int width = 2;
  while ((std::size_t{1} << width) < count) ++width;
  return width;
}

std::vector<std::string> IrRawArchiveUtils::chunked(std::string_view text, std::size_t size) {
  std::vector<std::string> pieces;
  // A step of zero would keep the loop below from ever advancing.
  if (size == 0) return pieces;
  for (std::size_t i = 0; i < text.size(); i += size) pieces.emplace_back(text.substr(i, size));
  return pieces;
}

std::string IrRawArchiveUtils::binaryToHexByte(std::string_view binary) {
  std::int64_t value = 0;
  std::string_view digits = binary;
  bool negative = false;
  // std::from_chars does not accept a leading plus, so the sign is taken off first and applied
  // afterwards.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 2);
  // Empty text, a stray character or an overflow counts as 0 and so gives "00". "00000101" gives
  // "05".
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) value = 0;
  if (negative) value = -value;
  char text[24];
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(value));
  return text;
}

std::optional<std::vector<std::uint8_t>> IrRawArchiveUtils::hexStringToBytes(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    dizodi::logLine("Invalid hexadecimal String supplied.");
    return std::nullopt;
  }
  // The leading :: is needed: without it the name would mean this very function, which would call
  // itself without end.
  return ::hexStringToBytes(hex);
}

// Writes the high byte first, so 300 becomes "012c". Bits above the lowest 16 are dropped, which
// is why encodeRawArchive checks ranges beforehand.
std::string IrRawArchiveUtils::uint16ToHex(std::int64_t value) {
  const auto v = static_cast<std::uint64_t>(value);
  char text[8];
  std::snprintf(text, sizeof text, "%02x%02x", static_cast<unsigned>((v >> 8) & 0xFF), static_cast<unsigned>(v & 0xFF));
  return text;
}

std::string IrRawArchiveUtils::bytesToHex(std::span<const std::uint8_t> bytes) { return bytesToHexString(bytes); }

std::optional<std::map<std::int64_t, std::string>> IrRawArchiveUtils::encodeRawArchive(
    const dizodi::ir::CaptureSet& captures, const std::vector<std::int64_t>& dataSet) {
  if (dataSet.size() > kMaxTable || !std::all_of(dataSet.begin(), dataSet.end(), fitsWord)) return std::nullopt;
  const int width = bitWidth(dataSet.size());
  std::vector<std::string> codes;
  codes.reserve(dataSet.size());
  for (std::size_t i = 0; i < dataSet.size(); ++i) codes.push_back(code(i, width));

  std::vector<std::vector<std::uint8_t>> streams;
  streams.reserve(captures.size());
  for (const auto& [key, capture] : captures) {
    (void)key;
    if (!fitsWord(static_cast<std::int64_t>(capture.size()))) return std::nullopt;
    streams.push_back(packCapture(capture, dataSet, codes));
    // This also bounds the segment positions, which lie below the shortest stream's length and are
    // written as 16-bit words too.
    if (!fitsWord(static_cast<std::int64_t>(streams.back().size()))) return std::nullopt;
  }
  const auto segments = commonSegments(streams);
  if (segments.size() > kMaxSegments) return std::nullopt;

  std::map<std::int64_t, std::string> archive;
  // Pairs each capture with its stream by position, which works because both loops walk the same
  // unchanged set in the same order.
  std::size_t index = 0;
  for (const auto& [key, capture] : captures) {
    const auto& bytes = streams[index++];
    // The second number is the full stream length, counted before shared bytes are left out. The
    // capture in the example above starts with "00030001".
    std::string entry =
        uint16ToHex(static_cast<std::int64_t>(capture.size())) + uint16ToHex(static_cast<std::int64_t>(bytes.size()));
    std::size_t next = 0;  // the first segment not yet passed
    for (std::size_t p = 0; p < bytes.size(); ++p) {
      while (next < segments.size() && segments[next].last < p) ++next;
      // Segments are in rising order and do not overlap, so `next` only moves forward and one pass
      // is enough.
      if (next < segments.size() && segments[next].first <= p) continue;
      entry += bytesToHex(std::span<const std::uint8_t>(&bytes[p], 1));
    }
    archive[key] = std::move(entry);
  }

  // The table {500, 1500, 4000} gives "0A", "0003", "01f4", "05dc", "0fa0", followed by the
  // segment count.
  std::string shared = "0A" + uint16ToHex(static_cast<std::int64_t>(dataSet.size()));
  for (std::int64_t v : dataSet) shared += uint16ToHex(v);
  if (segments.empty()) {
    shared += "00";
  } else {
    char count[4];
    std::snprintf(count, sizeof count, "%02x", static_cast<unsigned>(segments.size()));
    shared += count;
    for (const auto& s : segments) {
      shared += uint16ToHex(static_cast<std::int64_t>(s.first)) + uint16ToHex(static_cast<std::int64_t>(s.last));
      // Any stream would do, since the streams agree on these bytes; `last` is inclusive, hence
      // the + 1.
      shared += bytesToHex(std::span<const std::uint8_t>(streams.front()).subspan(s.first, s.last - s.first + 1));
    }
  }
  // Stored last, so it would replace the entry of a capture that used the same key.
  archive[kSharedKey] = std::move(shared);
  return archive;
}

// The rounded captures and the table must come from the same analyser, because encoding looks each
// duration up in that table by exact value. The table is read after analyse has returned.
std::optional<std::map<std::int64_t, std::string>> dizodi::ir::archiveLearnedCaptures(const CaptureSet& captures) {
  AnalyseRawData analyser("AnalyseRawData");
  auto rounded = analyser.analyse(captures);
  return IrRawArchiveUtils::encodeRawArchive(rounded, analyser.dataSet);
}
