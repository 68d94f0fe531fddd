// Running a scenario against the real broker and the simulated hub, with the
// wall clock, the time zone and the frame ids pinned.
#include <chrono>
#include <date/tz.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/bytes.h"
#include "dizodi/core/clock.h"
#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/automation/scenario_services.h"

#include "support/frame_ids.h"
#include "support/hub_fixture.h"

namespace {

using Targets = std::map<std::string, std::vector<KVXScenarioTarget>>;

// Runs scenarios through KVXScenarioServices and compares the raw frames that reach a simulated
// hub over the broker. Small builders make targets, values and commands; run starts a scenario,
// moves the queue's time forward past the local network's wait and collects what the hub received,
// by topic. The tests cover who may run a scenario, when a time window lets a command through, and
// how targets become topics and bytes. The clock and time zone are set through global functions,
// so the fixture pins them first and clears them at the end.
KVXScenarioTarget target(std::string cinf, std::optional<std::string> id = std::nullopt,
                         std::optional<std::vector<std::int64_t>> elements = std::nullopt) {
  KVXScenarioTarget t;
  t.cinf = std::move(cinf);
  t.id = std::move(id);
  t.elements = std::move(elements);
  return t;
}

KVXScenarioCmdValue value(std::int64_t type) {
  KVXScenarioCmdValue v;
  v.type = type;
  return v;
}

KVXScenarioCmdValue onValue() {
  auto v = value(1);
  v.valueOnOff = 1;
  return v;
}

// The default category 2 shows up in the expected frames as the byte 02 right after head. Passing
// nullopt makes a command without a category.
KVXCmd command(KVXOwnerType owner, Targets targets, KVXScenarioCmdValue v, std::optional<std::int64_t> deviceType = 2) {
  KVXCmd c;
  c.targetTo = dizodi::rawValue(owner);
  c.targets = std::move(targets);
  c.value = std::move(v);
  c.deviceType = deviceType;
  return c;
}

// f and t are minutes after local midnight, so 1320 is 22:00 and 360 is 6:00. With m at 0 the
// window is not applied. The key becomes the middle part of the topic, dev/<key>/cmd.
KVXCmd windowed(std::string key, std::int64_t f, std::int64_t t, std::int64_t m) {
  auto c = command(KVXOwnerType::device, {{std::move(key), {target("00010005")}}}, onValue());
  c.fTime = f;
  c.tTime = t;
  c.mTime = m;
  return c;
}

// The uuid is the seventh constructor argument; the six before it are left absent.
std::shared_ptr<KVXLocation> home(std::string uuid) {
  return std::make_shared<KVXLocation>(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, std::move(uuid));
}

class ScenarioRunTest : public dizodi::test::HubFixture {
 protected:
  // Signs in user "U" with homes "L" and "L2" and selects "L". The scenario helper uses the same
  // user and home, so its scenarios pass the gate unless a test changes them.
  ScenarioRunTest() {
    dizodi::setUserTimeZone(date::locate_zone("Asia/Bangkok"));  // UTC+7
    at(12, 0);
    auto& cache = dataCache();
    KVXUser user;
    user.userId = "U";
    cache.setUserInfo(user);
    cache.setLocationList({home("L"), home("L2")});
    cache.setSelectedLocation(cache.locationList()[0]);
    // EXPECT is used because gtest's fatal assertions cannot stand in a constructor.
    EXPECT_TRUE(connectMqtt());
  }
  ~ScenarioRunTest() override {
    // Both settings outlive the fixture. Left in place, the pinned time and zone would carry over
    // into later tests of the same process.
    dizodi::setWallClock({});
    dizodi::setUserTimeZone(nullptr);
  }

  // Pins the wall clock to hour:minute, local time, on 1 March 2024.
  void at(int hour, int minute) {
    const auto local =
        date::local_days{date::year{2024} / 3 / 1} + std::chrono::hours(hour) + std::chrono::minutes(minute);
    // Noon at UTC+7 becomes 05:00 UTC. The pinned clock gives UTC, so a window is judged correctly
    // only if the service converts back to local time.
    const auto when = date::locate_zone("Asia/Bangkok")->to_sys(local);
    dizodi::setWallClock([when] { return when; });
  }

  KVXScenario scenario(std::map<std::string, KVXCmd> cmds) {
    return KVXScenario{.locationID = "L", .cmds = std::move(cmds), .userID = "U"};
  }

  // Runs `s` and returns the completion's error text ("ok" for none) and
  // the commands the hub received meanwhile, by topic (after the local
  // network's 0.3 s had passed, the frames went by MQTT).
  std::pair<std::string, std::multimap<std::string, std::string>> run(const KVXScenario& s) {
    // The hub keeps the commands of earlier runs, so this index marks where the current run's
    // begin.
    const auto before = hub.commands().size();
    // The outer optional tells whether the completion ran at all, the inner one whether it carried
    // an error.
    std::optional<std::optional<KVXError>> result;
    service.runScenario(s, [&](std::optional<KVXError> e) { result = std::move(e); });
    // Work already queued runs first, so that a wait it starts is in place before time moves on by
    // 300 ms.
    queue->runReady();
    queue->advance(std::chrono::milliseconds(300));
    // A marker on the same connection arrives after everything sent before it.
    const auto marker = topic("dev/marker-" + std::to_string(++markers) + "/cmd");
    mqtt->publish(marker, std::vector<std::uint8_t>{0xee}, 0, false);
    EXPECT_TRUE(pumpUntil([&] {
      for (const auto& c : hub.commands()) {
        if (c.topic == marker) return true;
      }
      return false;
    }));
    // Sorted by topic and keeping duplicates, so comparisons do not depend on the order of arrival
    // but still notice a frame sent twice.
    std::multimap<std::string, std::string> sent;
    const auto all = hub.commands();
    for (std::size_t i = before; i < all.size(); ++i) {
      // topic("") gives the common prefix. Cutting it off leaves the short form that the tests
      // expect, such as "dev/d1/cmd".
      if (all[i].topic != marker) sent.emplace(all[i].topic.substr(topic("").size()), bytesToHexString(all[i].payload));
    }
    EXPECT_TRUE(result.has_value());
    const std::string outcome = !result ? "not called" : (*result ? (*result)->description() : "ok");
    return {outcome, sent};
  }

  KVXScenarioServices service{context()};
  // Keeps the ids in the frames constant, so payloads can be compared byte by byte; 0x1234 appears
  // in them as 1234.
  dizodi::test::PinnedFrameIds ids{0x1234, std::string(kInstallation)};
  // Gives a run its own marker topic. With one fixed name, the wait would be met at once by the
  // marker of an earlier run, which the hub still lists.
  int markers = 0;
};

TEST_F(ScenarioRunTest, TheGateRefusesOtherUsersOtherHomesAndEmptyScenarios) {
  // The last argument is 0, so the time of day plays no part in this test.
  const KVXCmd on = windowed("d1", 0, 0, 0);
  struct Case {
    const char* name;
    KVXScenario scenario;
    std::string outcome;
  };
  // This is the accepted form. A refused variant below changes one field of it, so a refusal can
  // be traced to that field.
  auto s = scenario({{"c", on}});
  auto otherUser = s;
  otherUser.userID = "V";
  auto noUser = s;
  noUser.userID.reset();
  auto otherHome = s;
  otherHome.locationID = "L2";
  auto noCmds = s;
  noCmds.cmds.reset();
  auto emptyCmds = s;
  emptyCmds.cmds = std::map<std::string, KVXCmd>{};
  const std::string refused = "Scenario cannot run in the selected location";
  const Case cases[] = {
      {"another user's", otherUser, refused},
      {"without user", noUser, refused},
      {"another home's", otherHome, refused},
      {"without commands", noCmds, refused},
      {"with an empty command map", emptyCmds, refused},
  };
  for (const auto& c : cases) {
    auto [outcome, sent] = run(c.scenario);
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_TRUE(sent.empty()) << c.name;
  }

  // Signed out: unAuthenticated, nothing sent.
  signedIn = [] { return false; };
  // Here the user and home are right, so the text comes from the sign-in check and differs from
  // the gate's refusal.
  auto [outcome, sent] = run(s);
  EXPECT_EQ(outcome, "You are not logged in");
  EXPECT_TRUE(sent.empty());

  // No home selected: only a scenario without location runs.
  signedIn = [] { return true; };
  dataCache().setSelectedLocation(nullptr);
  EXPECT_EQ(run(s).first, refused);
  auto homeless = s;
  homeless.locationID.reset();
  auto [ok, homelessSent] = run(homeless);
  EXPECT_EQ(ok, "ok");
  EXPECT_EQ(homelessSent.count("dev/d1/cmd"), 1u);
}

TEST_F(ScenarioRunTest, TimeWindowsInLocalTime) {
  const auto s = scenario({{"a", windowed("night", 1320, 360, 1)},
                           {"b", windowed("day", 480, 1020, 1)},
                           {"c", windowed("equal", 600, 600, 1)},
                           {"d", windowed("unused", 480, 1020, 0)}});
  struct Case {
    int hour;
    int minute;
    std::vector<std::string> sent;
  };
  // "night" crosses midnight: 23:30 is minute 1410, past 1320, and 6:00 is 360, still inside,
  // while 361 is out. "day" includes both ends: 480 and 1020 are sent, 479 and 1021 are not. A
  // window with equal ends is open at all eight times.
  const Case cases[] = {
      {23, 30, {"equal", "night", "unused"}}, {6, 0, {"equal", "night", "unused"}},
      {12, 0, {"day", "equal", "unused"}},    {6, 1, {"equal", "unused"}},
      {7, 59, {"equal", "unused"}},           {8, 0, {"day", "equal", "unused"}},
      {17, 0, {"day", "equal", "unused"}},    {17, 1, {"equal", "unused"}},
  };
  for (const auto& c : cases) {
    at(c.hour, c.minute);
    auto [outcome, sent] = run(s);
    EXPECT_EQ(outcome, "ok");
    std::vector<std::string> keys;
    // "dev/night/cmd" has 13 characters; taking 13 - 8 = 5 of them from position 4 gives "night".
    for (const auto& [t, payload] : sent) keys.push_back(t.substr(4, t.size() - 8));  // "dev/<key>/cmd"
    // The keys come out of the multimap in alphabetical order, so the expected lists have to be
    // written that way too.
    EXPECT_EQ(keys, c.sent) << c.hour << ":" << c.minute;
  }
}

TEST_F(ScenarioRunTest, KindsTargetsAndTheFramesSent) {
  auto open = value(2);
  open.valueOpen = 1;
  auto bk = value(30);
  bk.b = 50;
  bk.k = 3000;
  auto colour = value(31);
  colour.hsv = std::vector<double>{120};
  auto tooBright = value(30);
  // One more than 65535, the largest number that fits in 16 bits.
  tooBright.b = 65536;
  // Four of the eight commands reach the hub. The rest are dropped and the run still ends with
  // "ok", so a bad command does not stop the others. Of the four targets of "d1" just the first
  // has a code of eight hex digits; the others are too short, start with a plus sign or contain
  // "zz".
  const auto s = scenario({
      {"on", command(KVXOwnerType::device,
                     {{"d1",
                       {target("00010005", "0A0b", std::vector<std::int64_t>{5, 6}), target("0001000"),
                        target("+f000005"), target("0001zz05")}}},
                     onValue())},
      {"open", command(KVXOwnerType::group, {{"ignored", {target("0001000a")}}}, open, 5)},
      {"bk", command(KVXOwnerType::location, {{"L2", {target("0002C000")}}}, bk)},
      {"colour", command(KVXOwnerType::device, {{"d2", {target("00010007")}}}, colour)},
      {"step", command(KVXOwnerType::device, {{"d3", {target("00010007")}}}, value(320))},
      {"no category", command(KVXOwnerType::device, {{"d4", {target("00010007")}}}, onValue(), std::nullopt)},
      {"unknown category", command(KVXOwnerType::device, {{"d5", {target("00010007")}}}, onValue(), 7)},
      {"too bright", command(KVXOwnerType::device, {{"d6", {target("00010007")}}}, tooBright)},
  });
  auto [outcome, sent] = run(s);
  EXPECT_EQ(outcome, "ok");
  // Header: SET_ACK State 00, category, delay, port, tId 12 34, IOS, sender 0a0b0c0d.
  const std::string head = "0a0100";
  const std::string ids =
      "00001234"
      "0f040a0b0c0d";
  // After the header a part is a tag byte, a length byte and that many bytes. In the first frame
  // 80 04 holds type 1 and value 1, and 82 04 holds elements 5 and 6. In the third, 001e 0032 0bb8
  // is type 30 with 50 and 3000. The hue 120 is sent as 04b0, which is 1200, so it travels in
  // tenths.
  const std::multimap<std::string, std::string> expected = {
      // The device target: its id, its code as sent (lower case) and its elements.
      {"dev/d1/cmd", head + "0200" + ids + "800400010001" + "01020a0b" + "8a0400010005" + "820400050006"},
      // The group: the scenario's home, the group address; elements hold the address.
      {"loc/L/10/cmd", head + "0500" + ids +
                           "80060002"
                           "00010000" +
                           "0100" + "8a040001000a" + "8202000a"},
      // The whole home under the key's location, address 0xC000, code in lower case.
      {"loc/L2/49152/cmd", head + "0200" + ids + "8006001e00320bb8" + "0100" + "8a040002c000" + "8202c000"},
      // [120]: hue 120, saturation 0, value 0.
      {"dev/d2/cmd", head + "0200" + ids + "8008001f04b000000000" + "0100" + "8a0400010007" + "8200"},
  };
  // The whole map is compared, so a frame from one of the dropped commands or targets would fail
  // here.
  EXPECT_EQ(sent, expected);
  EXPECT_TRUE(log.contains("a scenario target was skipped: Cannot build the command: deviceType is out of range"));
  EXPECT_TRUE(log.contains("its category is unknown"));
  EXPECT_TRUE(log.contains("its value does not fit the frame"));
  // The log gives the reason for the skipped command but not the value that was rejected.
  EXPECT_FALSE(log.contains("65536"));
}

}  // namespace
