// The seeded world replays: one seed, the same events byte for byte.
#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "sim/cloud_model.h"
#include "sim/mix.h"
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
    // The run's mix at the top of its log.
    EXPECT_TRUE(first[1].find("world: faults (") != std::string::npos) << first[1];
    EXPECT_TRUE(first[2].find("world: actions (") != std::string::npos) << first[2];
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

TEST(SimWorld, SeedsMakeCalmRunsStormsAndNarrowApps) {
  // Across seeds every kind of mix comes up; a calm run meets no fault, a
  // storm only one kind, a narrow app takes only its own actions.
  std::set<std::string> profiles;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    dizodi::sim::SimRandom random(seed);
    const dizodi::sim::Mix mix(random);
    const auto faults = mix.faultsText(), actions = mix.actionsText();
    profiles.insert(faults.substr(0, faults.find(':')));
    profiles.insert(actions.substr(0, actions.find(':')));
    if (actions.starts_with("actions (group members")) {
      EXPECT_TRUE(mix.memberHeavy()) << actions;
      EXPECT_EQ(mix.weight("edit groups"), 8u) << actions;
      EXPECT_EQ(mix.weight("add scenario") + mix.weight("mesh add") + mix.weight("delete group"), 0u) << actions;
    }
    std::set<std::string> met;
    dizodi::sim::SimRandom draws(seed);
    for (int i = 0; i < 2000; ++i) {
      for (const char* seam : {"http", "broker", "hub", "mesh", "plug", "home network"}) {
        if (auto kind = mix.fault(draws, seam); !kind.empty()) met.insert(std::string(seam) + " " + std::string(kind));
      }
    }
    if (faults.starts_with("faults (calm)")) {
      EXPECT_TRUE(met.empty()) << faults;
    }
    if (faults.starts_with("faults (storm)")) {
      EXPECT_LE(met.size(), 1u) << faults;
    }
    for (const auto& m : met) EXPECT_NE(faults.find(m), std::string::npos) << m << " is not in " << faults;
    if (actions.starts_with("actions (scenarios and smarts)")) {
      EXPECT_EQ(mix.weight("add group") + mix.weight("mesh add") + mix.weight("sign out"), 0u) << actions;
      EXPECT_GT(mix.weight("add scenario") * mix.weight("delete smart"), 0u) << actions;
    }
    if (actions.starts_with("actions (adds)")) {
      EXPECT_EQ(mix.weight("add group") + mix.weight("add scenario"), 0u) << actions;
      EXPECT_GT(mix.weight("mesh add") * mix.weight("plug add"), 0u) << actions;
    }
  }
  std::set<std::string> expected = {"faults (calm)", "faults (storm)", "faults (mixed)"};
  for (const std::string app :
       {"everything", "groups, sign-out and restarts", "scenarios and smarts", "adds", "group members"}) {
    expected.insert("actions (" + app + ")");
    expected.insert("actions (" + app + ", partner sign-in)");
  }
  EXPECT_EQ(profiles, expected);
}

TEST(SimWorld, AStateTheCloudCameBackToIsReadAsItsOldestVersionSinceTheOneShownLast) {
  // A hub renamed A, B, then back to A: the cache showing A after version 0
  // may hold the answer of version 1, and B after that is no going back;
  // once it showed B, A is version 3, and B after that is.
  dizodi::sim::SimRandom random(1);
  dizodi::sim::EventLog log;
  dizodi::sim::CloudModel cloud(random, log);
  const std::string hub = "hub-ann-00000001";
  std::vector<std::string> states;
  for (const char* label : {"A", "B", "A"}) {
    ASSERT_TRUE(cloud.renameFromAnotherPhone("user-ann", hub, label));
    states.push_back(cloud.stateOf(hub));
  }
  const auto& a = states[0];
  const auto& b = states[1];
  ASSERT_EQ(a, states[2]);
  struct Case {
    std::string state;
    int from;
    int version;
  };
  const Case cases[] = {
      {a, 0, 1}, {a, 1, 1}, {a, 2, 3}, {a, 3, 3}, {b, 1, 2}, {b, 3, 2}, {"", 1, 0}, {hub + "=C", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + " from " + std::to_string(c.from));
    EXPECT_EQ(cloud.versionOf(hub, c.state, c.from), c.version);
  }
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

// A line's world time ("#<step> t=<ms>ms ...").
std::string timeOf(const std::string& line) { return line.substr(0, line.find("ms ")); }

TEST(SimWorld, EachRaceLandsWhileItsStepIsInFlight) {
  // Across seeds, each race lands on cloud requests and on steps off the
  // cloud, on a step the run reached: a refused request is answered 503; a
  // sign-out begins at once (before the step's held answer), and for the
  // second user the other user signs in after it.
  std::set<std::string> landed;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    dizodi::sim::World world(seed);
    (void)world.run(60);
    const auto& lines = world.events().lines();
    std::set<std::string> cells;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (const auto at = lines[i].find(" world: step: "); at != std::string::npos) {
        const auto cell = lines[i].substr(at + 14);
        cells.insert(cell.substr(0, cell.find(" (no ")));
      }
      const auto at = lines[i].find(" world: race: ");
      if (at == std::string::npos) continue;
      const auto text = lines[i].substr(at + 14);
      const auto cell = text.substr(0, text.rfind(": "));
      const auto race = text.substr(text.rfind(": ") + 2);
      SCOPED_TRACE(lines[i]);
      EXPECT_TRUE(cells.count(cell));
      const bool cloud = cell.find(" cloud request ") != std::string::npos;
      landed.insert(race + (cloud ? " on the cloud" : " off the cloud"));
      if (race == "refusal") {
        if (!cloud) continue;
        const auto http = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end(),
                                       [](const std::string& l) { return l.find(" http ") != std::string::npos; });
        ASSERT_NE(http, lines.end());
        EXPECT_NE(http->find(" -> 503"), std::string::npos) << *http;
        continue;
      }
      const auto signOut = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end(), [](const auto& l) {
        return l.find(" app: signOut (call ") != std::string::npos;
      });
      ASSERT_NE(signOut, lines.end());
      EXPECT_EQ(timeOf(*signOut), timeOf(lines[i])) << *signOut;
      // A sign-in that starts (a sign-in the sign-out overtook completes
      // there too, with an error).
      const auto signIn = std::find_if(signOut, lines.end(), [](const std::string& l) {
        return l.find(" app: signIn ") != std::string::npos && l.find(") completed") == std::string::npos;
      });
      const bool otherUser = signIn != lines.end() && signIn->find(" app: signIn ") != std::string::npos &&
                             timeOf(*signIn) == timeOf(*signOut);
      EXPECT_EQ(otherUser, race == "second user") << (signIn == lines.end() ? "" : *signIn);
    }
  }
  const std::set<std::string> every = {"sign-out on the cloud",    "sign-out off the cloud",
                                       "second user on the cloud", "second user off the cloud",
                                       "refusal on the cloud",     "refusal off the cloud"};
  EXPECT_EQ(landed, every);
}
