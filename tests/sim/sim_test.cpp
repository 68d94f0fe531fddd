// The seeded world replays: one seed, the same events byte for byte.
#include <gtest/gtest.h>

#include "sim/world.h"

namespace {

TEST(SimWorld, OneSeedReplaysTheSameEvents) {
  for (std::uint64_t seed : {1u, 7u, 42u}) {
    SCOPED_TRACE(seed);
    std::vector<std::string> first, second;
    dizodi::sim::RunResult a, b;
    {
      dizodi::sim::World world(seed);
      a = world.run(60);
      first = world.events().lines();
    }
    {
      dizodi::sim::World world(seed);
      b = world.run(60);
      second = world.events().lines();
    }
    EXPECT_GT(first.size(), 60u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(a.ok, b.ok);
    EXPECT_EQ(a.step, b.step);
  }
}

TEST(SimWorld, AnotherSeedMakesAnotherRun) {
  // One world at a time: a world installs the process's queue, clients and
  // stores, so a second one alive would take the first one's work.
  std::vector<std::string> one, two;
  {
    dizodi::sim::World world(1);
    (void)world.run(30);
    one = world.events().lines();
  }
  {
    dizodi::sim::World world(2);
    (void)world.run(30);
    two = world.events().lines();
  }
  EXPECT_NE(one, two);
}

}  // namespace
