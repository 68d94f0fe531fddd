/*
 * Rounds captures to a shared duration table that grows as they are processed. analyse first
 * replaces the table with the averages of resultList, which are none when that list is empty, then
 * sends the captures through roundRawData in key order. Both share dataSet, so a duration added by
 * one capture can absorb durations of the next, and the finished table belongs with the captures
 * rounded in that same call.
 */
#include "dizodi/records/ir/raw_ir_analysis.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "dizodi/platform/log.h"

namespace {

// A line break, then up to ten values per line, each followed by ",".
std::string rowForm(const std::vector<std::int64_t>& values) {
  std::string text = "\n";
  for (std::size_t i = 0; i < values.size(); ++i) {
    text += std::to_string(values[i]) + ",";
    // The two conditions share one break, so a list of exactly ten does not end in a blank line.
    if (i % 10 == 9 || i + 1 == values.size()) text += "\n";
  }
  return text;
}

// d ± 20 % of d holds v, each step rounded to float on its own (no fused
// multiply-add, so every build agrees at the bounds).
bool withinMargin(std::int64_t d, std::int64_t v) {
  // The margin comes from the table value d, so the test is not symmetric: d = 500 accepts 400
  // through 600, but d = 400 stops at 480 and refuses 500. Which duration enters the table first
  // therefore matters.
  const float fd = static_cast<float>(d);
  const float fv = static_cast<float>(v);
  const float margin = fd * 0.2F;
  const float high = fd + margin;
  const float low = fd - margin;
  return high >= fv && low <= fv;
}

}  // namespace

std::optional<std::vector<std::int64_t>> dizodi::ir::durationsOf(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::vector<std::int64_t> out;
  out.reserve(bytes.size() / 2);
  // The high byte comes first: 0x23, 0x28 gives 0x2328 = 9000.
  for (std::size_t i = 0; i < bytes.size(); i += 2) out.push_back((std::int64_t{bytes[i]} << 8) | bytes[i + 1]);
  return out;
}

void RawIRMessage::calculateValues() {
  std::sort(marks.begin(), marks.end(), std::greater<>());
  bitMark = marks.empty() ? 0 : marks.back();
  hdrMark = marks.size() >= 2 ? marks.front() : 0;
  // Past this check there is at least one space, which makes the n - 1 index below valid.
  // Otherwise the spaces keep their order and the space fields their values.
  if (marks.size() >= spaces.size()) return;
  std::sort(spaces.begin(), spaces.end(), std::greater<>());
  const std::size_t n = spaces.size();
  // Spaces 500, 20000, 1600, 4400 sort to 20000, 4400, 1600, 500: zeroSpace 500, oneSpace 1600,
  // hdrSpace 4400, gaps {20000}. Equal values are not merged and take up one role each.
  zeroSpace = spaces[n - 1];
  oneSpace = n >= 2 ? spaces[n - 2] : 0;
  hdrSpace = n >= 3 ? std::optional<std::int64_t>(spaces[n - 3]) : std::nullopt;
  gaps.assign(spaces.begin(), spaces.begin() + static_cast<std::ptrdiff_t>(n >= 3 ? n - 3 : 0));
}

AnalyseResult::AnalyseResult(const RawIRMessage& message)
    : hdrMark(message.hdrMark.value_or(0)),
      hdrSpace(message.hdrSpace.value_or(0)),
      bitMark(message.bitMark),
      oneSpace(message.oneSpace),
      zeroSpace(message.zeroSpace),
      spaceGaps(message.gaps) {}

dizodi::ir::CaptureSet AnalyseRawData::analyse(const dizodi::ir::CaptureSet& captures) {
  for (const auto& [key, capture] : captures) {
    // Marks sit at even positions and spaces at odd ones, so a capture never
    // has fewer marks than spaces: none is space encoded.
    (void)key;
    (void)capture;
    dizodi::logLine("Sorry, it looks like it is Mark encoded. I can't do that yet.");
  }
  // Must come before the rounding, which both reads and extends this table.
  dataSet = averageResults();
  dizodi::ir::CaptureSet rounded;
  for (const auto& [key, capture] : captures) rounded[key] = roundRawData(capture);
  return rounded;
}

std::vector<std::int64_t> AnalyseRawData::roundRawData(const std::vector<std::int64_t>& capture) {
  std::vector<std::int64_t> out;
  out.reserve(capture.size() + 1);
  for (std::int64_t v : capture) {
    // The first match wins, not the nearest. From an empty table, 9000, 4500, 560, 600 adds the
    // first three and turns 600 into 560, since 560 accepts 448 to 672; the output is 9000, 4500,
    // 560, 560, 9000.
    auto match = std::find_if(dataSet.begin(), dataSet.end(), [v](std::int64_t d) { return withinMargin(d, v); });
    if (match != dataSet.end()) {
      out.push_back(*match);
    } else {
      out.push_back(v);
      dataSet.push_back(v);
    }
  }
  // Taken from the table as it stands after this capture; a longer duration in a later capture
  // does not change this entry.
  out.push_back(dataSet.empty() ? 0 : *std::max_element(dataSet.begin(), dataSet.end()));
  dizodi::logLine("Print raw before round data: " + rowForm(capture));
  dizodi::logLine("Print raw after round data: " + rowForm(out));
  return out;
}

std::vector<std::int64_t> AnalyseRawData::averageResults() const {
  if (resultList.empty()) return {};
  const auto count = static_cast<std::int64_t>(resultList.size());
  std::int64_t sums[5] = {0, 0, 0, 0, 0};
  for (const auto& r : resultList) {
    sums[0] += r.hdrMark;
    sums[1] += r.hdrSpace;
    sums[2] += r.bitMark;
    sums[3] += r.oneSpace;
    sums[4] += r.zeroSpace;
  }
  std::vector<std::int64_t> table;
  // Integer division drops the fraction.
  for (std::int64_t s : sums) table.push_back(s / count);
  for (std::size_t k = 0; k < resultList.front().spaceGaps.size(); ++k) {
    std::int64_t sum = 0;
    std::int64_t n = 0;
    for (const auto& r : resultList) {
      // Results may have fewer gaps than the first, so each position is averaged over those that
      // have it: {100, 50} and {200} give 150 and 50. The first result has every position k, so n
      // is never 0.
      if (k < r.spaceGaps.size()) {
        sum += r.spaceGaps[k];
        ++n;
      }
    }
    table.push_back(sum / n);
  }
  return table;
}
