#pragma once
// Analysis of raw infrared captures: lists of pulse durations (marks at even
// positions, spaces at odd ones). The analysis builds one table of
// representative durations for all captures of a remote (`dataSet`) and rounds
// every duration to a value of that table, which is what the raw archive
// (ir_raw_archive.h) writes as table positions.
//
// Captures are keyed by the learned command's key; the set is ordered by key,
// which fixes which durations enter the table first.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dizodi::ir {
using CaptureSet = std::map<std::int64_t, std::vector<std::int64_t>>;
// A learned raw code's durations: its bytes as consecutive 16-bit big-endian
// numbers; nothing for an odd byte count.
std::optional<std::vector<std::int64_t>> durationsOf(std::span<const std::uint8_t> bytes);
}  // namespace dizodi::ir

// One capture under analysis, for the space-encoded path.
class RawIRMessage {
 public:
  explicit RawIRMessage(std::vector<std::int64_t> capture) : timings(std::move(capture)) {}

  std::vector<std::int64_t> timings;
  std::optional<std::int64_t> hdrMark;
  std::int64_t bitMark = 0;
  std::optional<std::int64_t> hdrSpace;
  std::int64_t oneSpace = 0;
  std::int64_t zeroSpace = 0;
  std::vector<std::int64_t> gaps;
  std::vector<std::int64_t> marks;
  std::vector<std::int64_t> spaces;
  std::int64_t margin = 200;

  // Sorts the marks (descending): bitMark the smallest, hdrMark the largest
  // when there are two or more (else 0). With fewer marks than spaces, sorts
  // the spaces too: zeroSpace, oneSpace and hdrSpace the three smallest, gaps
  // the rest (largest first).
  void calculateValues();
};

// The header, bit and gap durations of one space-encoded capture.
class AnalyseResult {
 public:
  explicit AnalyseResult(const RawIRMessage& message);

  std::int64_t hdrMark = 0;
  std::int64_t hdrSpace = 0;
  std::int64_t bitMark = 0;
  std::int64_t oneSpace = 0;
  std::int64_t zeroSpace = 0;
  std::vector<std::int64_t> spaceGaps;
};

// One analyser per add operation; used by one thread at a time.
class AnalyseRawData {
 public:
  explicit AnalyseRawData(std::string tag = "AnalyseRawData") : TAG(std::move(tag)) {}

  const std::string TAG;
  std::vector<AnalyseResult> resultList;
  std::vector<std::int64_t> dataSet;

  // The captures rounded to one table, in key order; each rounded capture is
  // one entry longer than its input (the table's largest value at the end).
  // Starts from an empty table on every call. No capture is taken as space
  // encoded: each one logs "Sorry, it looks like it is Mark encoded. I can't
  // do that yet." once.
  dizodi::ir::CaptureSet analyse(const dizodi::ir::CaptureSet& captures);
  // Each duration becomes the first table value within ±20 % of it (compared
  // in 32-bit floating point), or itself, appended to the table, when none is.
  // The last entry is the table's largest value (0 for an empty table). Logs
  // the capture before and after.
  std::vector<std::int64_t> roundRawData(const std::vector<std::int64_t>& capture);
  // The table averaged over `resultList`: header mark and space, bit mark, one
  // and zero space, then one gap per gap position of the first result.
  std::vector<std::int64_t> averageResults() const;
};
