// One home as the cloud describes it: a location with its groups, members,
// scenarios, automations, schedules and smarts with their commands and
// triggers. Every record decodes and encodes back to the same keys in the same
// order.
#include <date/tz.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "dizodi/core/clock.h"
#include "dizodi/core/json.h"
#include "dizodi/records/home/location.h"

#include "support/catalogue_fixture.h"

namespace {

using dizodi::json::Json;
using dizodi::json::OrderedJson;

// OrderedJson keeps keys in file order, which lets a comparison of dumped text check the order as
// well as the values. The plain Json type would not serve for that.
OrderedJson loadFixture() {
  std::ifstream in(dizodi::test::fixturePath("realistic_home.json"));
  std::stringstream text;
  text << in.rdbuf();
  return OrderedJson::parse(text.str());
}

// Decodes every element of a list with R's decoder and checks the round trip.
template <class R>
std::vector<R> roundTrip(const OrderedJson& list) {
  // Records that fail to decode are reported and left out, so the result can be shorter than the
  // input.
  std::vector<R> out;
  for (const auto& item : list) {
    const std::string original = item.dump();
    std::optional<dizodi::json::DecodeError> err;
    auto r = dizodi::json::tryDecodeText<R>(original, &err);
    EXPECT_TRUE(r) << original << (err ? err->what() : "");
    // The failed expectation is already recorded; going on lets the other records be checked in
    // the same run.
    if (!r) continue;
    // Chosen at compile time: locations and groups decode to shared pointers and need one more
    // dereference than the plain records.
    if constexpr (requires { (*r)->toJson(); }) {
      EXPECT_EQ((*r)->toJson().dump(), original);
    } else {
      EXPECT_EQ(r->toJson().dump(), original);
    }
    out.push_back(std::move(*r));
  }
  return out;
}

TEST(RealisticHome, EveryRecordRoundTrips) {
  // Must be set before the schedule checks below, whose local time and weekdays depend on it.
  dizodi::setUserTimeZone(date::locate_zone("Asia/Ho_Chi_Minh"));  // UTC+7
  const OrderedJson home = loadFixture();

  // The location is a single object, so it is wrapped in an array to pass through the same helper
  // as the lists.
  auto locations = roundTrip<std::shared_ptr<KVXLocation>>(OrderedJson::array({home["location"]}));
  auto groups = roundTrip<std::shared_ptr<KVXGroup>>(home["groups"]);
  auto members = roundTrip<KVXGroupMember>(home["groupMembers"]);
  auto scenarios = roundTrip<KVXScenario>(home["scenarios"]);
  auto automations = roundTrip<KVXAutomation>(home["automations"]);
  auto schedules = roundTrip<KVXSchedule>(home["schedules"]);
  auto smarts = roundTrip<KVXSmart>(home["smarts"]);
  auto smartCmds = roundTrip<KVXSmartCmd>(home["smartCmds"]);
  auto smartTriggers = roundTrip<KVXSmartTrigger>(home["smartTriggers"]);
  // These counts catch records that roundTrip left out and protect the fixed indexes used below.
  ASSERT_EQ(locations.size(), 1u);
  ASSERT_EQ(groups.size(), 3u);
  ASSERT_EQ(members.size(), 2u);
  ASSERT_EQ(scenarios.size(), 1u);
  ASSERT_EQ(automations.size(), 1u);
  ASSERT_EQ(schedules.size(), 1u);
  ASSERT_EQ(smarts.size(), 3u);
  ASSERT_EQ(smartCmds.size(), 2u);
  ASSERT_EQ(smartTriggers.size(), 2u);

  // Put the home together as the data cache would.
  auto location = locations[0];
  location->setGroups(groups);
  location->setAllGroupMemberInLocation(members);
  location->setAllScenarioInLocation(scenarios);
  location->setAllAutomationsInLocation(automations);
  location->setAllScheduleInLocation(schedules);
  for (auto& smart : smarts) {
    // The three lists are made present first: push_back through an empty optional would be
    // undefined, and a smart without matches ends up with empty lists instead of unset ones.
    smart.cmds.emplace();
    smart.triggers.emplace();
    smart.lstSchedule.emplace();
    for (const auto& c : smartCmds) {
      // Commands and triggers find their smart by its uuid, but schedules are matched by the
      // separate smid.
      if (c.smartID == smart.uuid) smart.cmds->push_back(c);
    }
    for (const auto& t : smartTriggers) {
      if (t.smartID == smart.uuid) smart.triggers->push_back(t);
    }
    for (const auto& s : schedules) {
      if (s.smid == smart.smid) smart.lstSchedule->push_back(s);
    }
  }
  location->setAllSmartInLocation(smarts);
  EXPECT_EQ(location->toJson().dump(), home["location"].dump());  // lists are never coded

  // Derived views.
  EXPECT_EQ(location->extraInfo->bleMesh->appKeys->size(), 2u);
  EXPECT_EQ(location->extraInfo->groupElementIds->the61174692Cd3Cbe815D9A819A, 49160);
  // Groups keep the order of the fixture, so index 2 is the third group in the file.
  EXPECT_EQ(location->groups()[2]->groupType(), KVXGroupType::VirtualGroup);
  const auto night = location->allScenarioInLocation()[0];  // getters return copies
  EXPECT_EQ(night.cmds->at("1").value->cmdType(), KVXSmartCmdType(KVXSmartCmdType::onOff{false}));
  EXPECT_EQ(night.cmds->at("2").value->cmdType(), KVXSmartCmdType(KVXSmartCmdType::color{30.0, 80.5, 20.0}));
  EXPECT_EQ(night.cmds->at("1").targets->at("dev-switch-2g")[0].cinf, "00140102");
  const auto wake = location->allScheduleInLocation()[0];
  EXPECT_EQ(wake.smid, 12);
  // 23:30 is 1410 minutes; adding 420 for UTC+7 gives 1830, and taking off a day of 1440 leaves
  // 390. The weekdays in the next check are the local ones for the same reason.
  EXPECT_EQ(wake.timeInLocalTimeZone(), 390);  // 23:30 UTC is 06:30 the next day here
  EXPECT_EQ(wake.weekdaysInLocalTimeZone(), (KVXSchedule::Days{1, 2, 3, 4, 5}));

  // Held in a local because the stairs reference below points into this copy and would dangle if
  // taken from a temporary.
  const auto placed = location->allSmartInLocation();
  EXPECT_EQ(placed[0].smartType(), KVXSmartType::schedule);
  EXPECT_EQ(placed[0].lstSchedule->size(), 1u);
  EXPECT_EQ(placed[1].smartSubType(),
            KVXSmartSubType(KVXSmartSubType::automation{KVXSmartAutomationType::TYPE_STAIR_SWITCH}));
  // Of the two commands in the fixture one belongs to this smart, while both triggers do.
  EXPECT_EQ(placed[1].cmds->size(), 1u);
  EXPECT_EQ(placed[1].triggers->size(), 2u);
  EXPECT_EQ(placed[2].smartSubType(), KVXSmartSubType(KVXSmartSubType::scene{KVXSmartSceneType::MOVIE}));
  EXPECT_EQ(placed[2].cmds->at(0).cmds->at("1").cmdType(), KVXSmartCmdType(KVXSmartCmdType::color{30.0, 80.0, 20.0}));
  const auto& stairs = placed[1].triggers->at(0);
  EXPECT_EQ(stairs.triggerCmdType(), KVXCommandType::ONOFF);
  EXPECT_EQ(stairs.triggerConditionType(), KVXSmartTriggerCondition::ANY);
  EXPECT_EQ(KVXSmartTrigger::increaseRevision(*stairs.mix), 327682);
  // Clears the zone, which is set outside this test's own objects and would otherwise carry over
  // into later tests of the same process.
  dizodi::setUserTimeZone(nullptr);
}

}  // namespace
