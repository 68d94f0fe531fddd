// The replaceable wall clock: a pin replaced by another comes back when the
// later one ends.
#include "dizodi/core/clock.h"

#include <chrono>
#include <gtest/gtest.h>

#include "support/scoped_settings.h"

namespace {

using dizodi::SystemTime;
using dizodi::test::ScopedWallClock;
using std::chrono::seconds;

TEST(WallClock, EachPinPutsBackTheClockItReplaced) {
  const SystemTime first(seconds(1'700'000'000));
  const SystemTime second(seconds(1'600'000'000));
  {
    ScopedWallClock outer(first);
    {
      ScopedWallClock inner(second);
      EXPECT_EQ(dizodi::wallNow(), second);
      inner.set(first + seconds(5));
      EXPECT_EQ(dizodi::wallNow(), first + seconds(5));
    }
    EXPECT_EQ(dizodi::wallNow(), first);
    {
      ScopedWallClock real;                 // the real clock until it ends
      EXPECT_GT(dizodi::wallNow(), first);  // both pins lie in the past
    }
    EXPECT_EQ(dizodi::wallNow(), first);
  }
  EXPECT_GT(dizodi::wallNow(), first);  // both pins lie in the past
}

}  // namespace
