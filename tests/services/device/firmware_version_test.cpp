// Firmware version texts: revisions, the numeric order, the cloud's answer.
#include "dizodi/services/device/firmware_version.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using dizodi::device::compareVersions;
using dizodi::device::latestVersionIn;
using dizodi::device::revisionOf;

// The revision is the text after the last dot, or the whole text if it has no dot. A trailing dot
// gives an empty revision: "1.4." yields "", not "4".
TEST(FirmwareVersionTest, RevisionIsTheLastDottedPart) {
  EXPECT_EQ(revisionOf("2.1.7"), "7");
  EXPECT_EQ(revisionOf("7"), "7");
  EXPECT_EQ(revisionOf("1.4."), "");
  EXPECT_EQ(revisionOf(""), "");
}

TEST(FirmwareVersionTest, DigitRunsCompareByValue) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  };
  const Case cases[] = {
      {"1.0.10", "1.0.9", std::strong_ordering::greater},
      {"1.0.9", "1.0.10", std::strong_ordering::less},
      {"1.0.10", "1.0.10", std::strong_ordering::equal},
      {"1.02", "1.2", std::strong_ordering::equal},  // leading zeros do not count
      {"1.0", "1.0.1", std::strong_ordering::less},  // a prefix is lower
      {"1.a", "1.b", std::strong_ordering::less},
      {"1.B", "1.a", std::strong_ordering::less},  // letter case counts, by byte
      {"v2", "v10", std::strong_ordering::less},
      // Runs longer than any machine integer.
      {"1.123456789012345678901234567890", "1.123456789012345678901234567891", std::strong_ordering::less},
      {"1.000000000000000000000000000000000007", "1.7", std::strong_ordering::equal},
  };
  // Each pair is compared both ways, so a row needs to state one direction only.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.order);
    // Comparing 0 with an ordering turns it round: less becomes greater and equal stays equal.
    EXPECT_EQ(compareVersions(c.b, c.a), 0 <=> c.order);
  }
}

// Parts are split at slashes and an empty part still counts. "///" holds four empty parts, so its
// version is an empty text, while "x/y/z" has only three parts and gives no value. Callers can
// thus tell an empty version from a missing one.
TEST(FirmwareVersionTest, TheLatestVersionIsTheFourthPartOfTheAnswer) {
  EXPECT_EQ(latestVersionIn("x/y/z/2.1.7/w"), "2.1.7");
  EXPECT_EQ(latestVersionIn("x/y/z/2.1.7"), "2.1.7");
  EXPECT_EQ(latestVersionIn("///"), "");  // empty parts count
  EXPECT_EQ(latestVersionIn("x/y/z"), std::nullopt);
  EXPECT_EQ(latestVersionIn(""), std::nullopt);
}

}  // namespace
