// The seeded world replays: one seed, the same events byte for byte.
#include <gtest/gtest.h>

#include "sim/sim_http.h"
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

TEST(SimWorld, AnAnswerJudgedByItsStatusIsNoFailureWhateverItsBody) {
  using dizodi::platform::HttpError;
  using dizodi::platform::HttpResponse;
  struct Case {
    const char* method;
    dizodi::platform::HttpResult result;
    bool cut;
    bool failed;
  };
  const Case cases[] = {
      {"GET", HttpResponse{200, std::string("{}")}, false, false},
      {"GET", HttpResponse{200, std::string("{")}, true, true},
      {"GET", HttpResponse{404, std::string("{")}, true, false},  // gone, whatever the body says
      {"GET", HttpResponse{410, std::string("{")}, true, false},
      {"POST", HttpResponse{404, std::string("{}")}, false, true},
      {"GET", HttpResponse{400, std::string("{\"mess")}, true, true},  // read from its body
      {"GET", HttpResponse{503, std::string("{}")}, false, true},
      {"GET", HttpError{"Timeout was reached"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) +
                 (c.result.ok() ? " " + std::to_string(c.result.value().statusCode) : " error") +
                 (c.cut ? " cut" : ""));
    EXPECT_EQ(dizodi::sim::answerFailed(c.method, c.result, c.cut), c.failed);
  }
}

}  // namespace
