/*
 * Checks the analysis that reduces noisy IR timings to a small table of durations. analyse goes
 * through the captures in key order and rounds each one against dataSet, a table shared by all
 * captures of the call that grows whenever a duration matches nothing in it. The results therefore
 * depend on order, and the tests check the table along with the rounded values. The last test
 * covers a separate step, in which RawIRMessage picks out marks, spaces and gaps and
 * averageResults combines several messages.
 */
#include "dizodi/records/ir/raw_ir_analysis.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

#include "support/log_capture.h"

namespace {

using Durations = std::vector<std::int64_t>;
constexpr const char* kMarkEncoded = "DIZodi: Sorry, it looks like it is Mark encoded. I can't do that yet.";

std::size_t count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

TEST(RawIrAnalysis, OneCaptureBuildsTheTableAndEndsWithItsLargestValue) {
  dizodi::test::LogCapture log;
  AnalyseRawData analyser;
  auto rounded = analyser.analyse({{1, {9000, 4500, 560, 560, 560, 1690, 560}}});
  // Seven durations give eight: the extra 9000 is the largest table value, added at the end.
  EXPECT_EQ(rounded.at(1), (Durations{9000, 4500, 560, 560, 560, 1690, 560, 9000}));
  EXPECT_EQ(analyser.dataSet, (Durations{9000, 4500, 560, 1690}));
  EXPECT_EQ(count(log.lines(), kMarkEncoded), 1u);
  EXPECT_TRUE(log.contains("Print raw before round data: \n9000,4500,560,560,560,1690,560,\n"));
  EXPECT_TRUE(log.contains("Print raw after round data: \n9000,4500,560,560,560,1690,560,9000,\n"));
}

TEST(RawIrAnalysis, CapturesRoundInKeyOrderAgainstOneTable) {
  // Key 1 enters the table first; key 2 rounds to its values.
  AnalyseRawData analyser;
  auto rounded = analyser.analyse({{2, {8800, 4400, 500, 1700}}, {1, {9000, 4500, 560, 560, 560, 1690, 560}}});
  EXPECT_EQ(rounded.at(2), (Durations{9000, 4500, 560, 1690, 9000}));
  EXPECT_EQ(analyser.dataSet, (Durations{9000, 4500, 560, 1690}));
  // The other way round the first capture's values win.
  rounded = analyser.analyse({{1, {8800, 4400, 500, 1700}}, {2, {9000, 4500, 560, 560, 560, 1690, 560}}});
  // The same analyser is used again, so this also shows that analyse starts with a new table;
  // otherwise the values from the first call would still be in it.
  EXPECT_EQ(analyser.dataSet, (Durations{8800, 4400, 500, 1700}));
  EXPECT_EQ(rounded.at(2), (Durations{8800, 4400, 500, 500, 500, 1700, 500, 8800}));
}

// The tolerance is a fifth of the table value, not of the measured one, and both limits are
// included. For 500 that is 400 to 600. A value outside it is appended to the table unchanged.
TEST(RawIrAnalysis, RoundingTakesTheFirstValueWithinTwentyPercent) {
  struct Case {
    Durations table;
    Durations capture;
    Durations rounded;
    Durations tableAfter;
  };
  const Case cases[] = {
      {{500}, {600}, {500, 500}, {500}},                   // 500 + 100 still holds 600
      {{500}, {601}, {601, 601}, {500, 601}},              // one over: a new table value
      {{500}, {400}, {500, 500}, {500}},                   // 500 - 100 still holds 400
      {{500}, {399}, {399, 500}, {500, 399}},              // one under
      {{1000, 900}, {950}, {1000, 1000}, {1000, 900}},     // the first match, not the nearest
      {{}, {}, {0}, {}},                                   // n + 1 entries: [0] for an empty table
      {{700, 1200}, {}, {1200}, {700, 1200}},              // the largest value closes the capture
      {{}, {700, 700, 840}, {700, 700, 700, 700}, {700}},  // a value added is a candidate at once
  };
  for (const auto& c : cases) {
    AnalyseRawData analyser;
    // roundRawData works on the table as it finds it, which lets each row start from its own.
    analyser.dataSet = c.table;
    EXPECT_EQ(analyser.roundRawData(c.capture), c.rounded);
    EXPECT_EQ(analyser.dataSet, c.tableAfter);
  }
}

TEST(RawIrAnalysis, EmptySetGivesNothingAndLogsNothing) {
  dizodi::test::LogCapture log;
  AnalyseRawData analyser;
  // The preset values must be gone afterwards: analyse clears the table even when there are no
  // captures.
  analyser.dataSet = {5, 6};
  EXPECT_TRUE(analyser.analyse({}).empty());
  EXPECT_TRUE(analyser.dataSet.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(RawIrAnalysis, SpaceEncodedValuesAndTheirAverage) {
  RawIRMessage m({});
  // The lists are filled by hand so that calculateValues can be checked without rounding first.
  m.marks = {560, 9000};
  m.spaces = {4500, 560, 1690, 40000, 560};
  m.calculateValues();
  EXPECT_EQ(m.bitMark, 560);
  EXPECT_EQ(m.hdrMark, 9000);
  // In ascending order the spaces are 560, 560, 1690, 4500, 40000. The first three become
  // zeroSpace, oneSpace and hdrSpace, with the repeated 560 counted twice, and the rest are gaps,
  // largest first.
  EXPECT_EQ(m.zeroSpace, 560);
  EXPECT_EQ(m.oneSpace, 560);
  EXPECT_EQ(m.hdrSpace, 1690);
  EXPECT_EQ(m.gaps, (Durations{40000, 4500}));

  RawIRMessage single({});
  single.marks = {300};
  single.spaces = {100, 200};
  single.calculateValues();
  // With one mark there is no header mark, and it reads 0. The missing header space is an empty
  // optional instead, which the average below counts as 0.
  EXPECT_EQ(single.hdrMark, 0);
  EXPECT_FALSE(single.hdrSpace);
  EXPECT_TRUE(single.gaps.empty());

  AnalyseRawData analyser;
  analyser.resultList.emplace_back(m);
  analyser.resultList.emplace_back(single);
  // (9000+0)/2, (1690+0)/2, (560+300)/2, (560+200)/2, (560+100)/2, then the
  // first result's gaps averaged over the results that have them.
  EXPECT_EQ(analyser.averageResults(), (Durations{4500, 845, 430, 380, 330, 40000, 4500}));
  EXPECT_TRUE(AnalyseRawData().averageResults().empty());
}

}  // namespace
