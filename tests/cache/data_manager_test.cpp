// The data cache: its views (each location's and group's lists, each smart's
// schedules, commands and triggers), the list updates that rebuild them, the
// location and linking changes with a completion, and the selection.
#include "dizodi/cache/data_manager.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "dizodi/platform/key_value_store.h"

#include "support/cache_records.h"
#include "support/notification_log.h"
#include "support/scoped_settings.h"

namespace {

using namespace dizodi::test;
using E = KVXSyncEvent;
using N = KVXNotificationEvent;
using Tags = std::vector<std::string>;

class DataCache : public ::testing::Test {
 protected:
  void remember(const std::string& uuid) { store_->setString(dizodi::detail::kLastSelectedLocationKey, uuid); }

  std::shared_ptr<dizodi::platform::MemoryKeyValueStore> store_ =
      std::make_shared<dizodi::platform::MemoryKeyValueStore>();
  ScopedKeyValueStore installed{store_};
  FreshCache cache;
};

// ---- device, group and group-member refills ----

TEST_F(DataCache, DevicesGoToTheirLocationAndGroupInListOrder) {
  auto home = location("h1");
  auto other = location("h2");
  auto noUuidHome = location(std::nullopt);
  auto kitchen = group("g1", "h1");
  auto hall = group("g2", "h1");
  auto noUuidGroup = group(std::nullopt, "h2");
  cache.setLocationList({home, other, noUuidHome});
  cache.setGroupList({kitchen, hall, noUuidGroup});
  cache.setAllDevices({
      device("d1", "h1", "g1"), device("d2", "h2", std::nullopt),    // no group: goes to the group without uuid
      device("d3", "h1", "g1"), device("d4", "nowhere", "nothing"),  // names no location or group: in no view
      device("d1", "h1", "g1", {}, "2"),                             // the same uuid twice: both kept
      device("d5", std::nullopt, "g2"),                              // no location: goes to the location without uuid
  });

  EXPECT_EQ(tags(home->allDevicesInLocation()), (Tags{"d1@1", "d3@1", "d1@2"}));
  EXPECT_EQ(tags(other->allDevicesInLocation()), (Tags{"d2@1"}));
  EXPECT_EQ(tags(noUuidHome->allDevicesInLocation()), (Tags{"d5@1"}));
  EXPECT_EQ(tags(kitchen->devices()), (Tags{"d1@1", "d3@1", "d1@2"}));
  EXPECT_EQ(tags(hall->devices()), (Tags{"d5@1"}));
  EXPECT_EQ(tags(noUuidGroup->devices()), (Tags{"d2@1"}));
  EXPECT_EQ(tags(home->groups()), (Tags{"g1@1", "g2@1"}));
  EXPECT_EQ(tags(other->groups()), (Tags{"-@1"}));
  EXPECT_EQ(cache.allDevices().size(), 6u);
}

TEST_F(DataCache, RefillsWithoutLocationsOnlyStore) {
  auto g = group("g1", "h1");
  cache.setGroupList({g});
  cache.setAllDevices({device("d1", "h1", "g1")});
  cache.updateGroupsInLocations();
  cache.updateDevicesInLocations();
  EXPECT_TRUE(cache.locationList().empty());
  EXPECT_EQ(tags(g->devices()), (Tags{"d1@1"}));
}

TEST_F(DataCache, GroupMembersOfCachedDevicesOnly) {
  auto g1 = group("g1", "h1");
  auto g2 = group("g2", "h1");
  cache.setGroupList({g1, g2});
  cache.setAllGroupMembers({
      member("m1", "g1", "d1"), member("m2", "g1", "gone"),        // its device is not cached
      member("m3", "g2", "d1"), member("m4", "g1", std::nullopt),  // no device: the empty text, which no device has
  });
  EXPECT_EQ(g1->groupMembers(), std::nullopt);  // nothing filled yet

  // Without devices every group gets an empty list, not an absent one.
  cache.updateGroupMembersInGroups();
  EXPECT_EQ(tags(g1->groupMembers()), Tags{});
  EXPECT_EQ(tags(g2->groupMembers()), Tags{});

  cache.setAllDevices({device("d1", "h1"), device(std::nullopt, "h1")});
  cache.updateGroupMembersInGroups();
  EXPECT_EQ(tags(g1->groupMembers()), (Tags{"m1@1"}));
  EXPECT_EQ(tags(g2->groupMembers()), (Tags{"m3@1"}));

  // A device whose uuid is the empty text lets a member without device in.
  cache.setAllDevices({device("d1", "h1"), device("", "h1")});
  cache.updateGroupMembersInGroups();
  EXPECT_EQ(tags(g1->groupMembers()), (Tags{"m1@1", "m4@1"}));
}

// A view that shows only records whose device is cached follows that device
// into and out of the list, by every way a device enters or leaves it: the
// whole list, a change code, an add, an update, a removal, and a record of
// another uuid that takes a cached device's place by its mac. The member, the
// command and the trigger each name a device of their own, so that each view
// is seen to follow its own device and no other.
TEST_F(DataCache, ViewsOfCachedDevicesFollowADeviceThatEntersOrLeaves) {
  struct Case {
    const char* device;
    Tags shown;  // members, commands, triggers
    Tags posted;
  };
  const std::vector<Case> cases = {
      {"dm", {"1", "0", "0"}, {}},
      {"dc", {"0", "1", "0"}, {"LIST_SMART_CMD_UPDATED", "LIST_SMART_CMD_UPDATED"}},
      {"dt", {"0", "0", "1"}, {"LIST_SMART_TRIGGER_UPDATED", "LIST_SMART_TRIGGER_UPDATED"}},
  };
  const Tags hidden{"0", "0", "0"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    FreshCache cache;
    auto g1 = group("g1", "h1");
    cache.setLocationList({location("h1")});
    cache.setGroupList({g1});
    cache.setAllGroupMembers({member("m1", "g1", "dm")});
    cache.setSmartList({smart("s1", "h1", 1)});
    cache.setSmartCmdList({smartCmd("k1", "s1", "dc")});
    cache.setSmartTriggerList({smartTrigger("t1", "s1", "dt")});
    cache.updateGroupMembersInGroups();
    cache.updateCmdsInSmarts();
    cache.updateTriggersInSmarts();
    auto views = [&] {
      const auto s = cache.smartList();
      return Tags{std::to_string(tags(g1->groupMembers()).size()), std::to_string(tags(s[0].cmds).size()),
                  std::to_string(tags(s[0].triggers).size())};
    };
    const std::string d = c.device;
    ASSERT_EQ(views(), hidden);

    {
      // The whole list posts the smarts' lists it changed, and only those.
      NotificationLog log;
      cache.setAllDevices({device(d, "h1")});
      EXPECT_EQ(views(), c.shown);
      cache.setAllDevices({device(d, "h1"), device("other", "h1")});
      EXPECT_EQ(views(), c.shown);
      cache.setAllDevices({});
      EXPECT_EQ(views(), hidden);
      EXPECT_EQ(log.entries(), c.posted);
    }

    cache.updateDeviceList(device(d, "h1"), std::nullopt, E::EDC);
    EXPECT_EQ(views(), c.shown);
    cache.updateDeviceList(std::nullopt, d, E::EDD);
    EXPECT_EQ(views(), hidden);
    cache.addDevices({device(d, "h1")});
    EXPECT_EQ(views(), c.shown);
    cache.removeDevice(d);
    EXPECT_EQ(views(), hidden);
    cache.updateDevice(device(d, "h1"));
    EXPECT_EQ(views(), c.shown);

    // A device that stays changes none of them, and posts only its own list.
    {
      NotificationLog log;
      cache.updateDevice(device(d, "h1", std::nullopt, {}, "2"));
      EXPECT_EQ(views(), c.shown);
      EXPECT_EQ(log.entries(), (Tags{"REFRESH_DEVICE_LIST"}));
    }

    // A record of another uuid with the device's mac takes its place: the
    // device leaves; the device that comes back the same way enters.
    cache.updateDevice(device(d, "h1", std::nullopt, "M", "3"));
    cache.updateDeviceList(device("stranger", "h1", std::nullopt, "M", "4"), std::nullopt, E::EDU);
    EXPECT_EQ(tags(cache.allDevices()), (Tags{"stranger@4"}));
    EXPECT_EQ(views(), hidden);
    cache.updateDeviceList(device(d, "h1", std::nullopt, "M", "5"), std::nullopt, E::EDU);
    EXPECT_EQ(tags(cache.allDevices()), (Tags{d + "@5"}));
    EXPECT_EQ(views(), c.shown);
    expectViewsMatchAFullRebuild(cache);
  }

  // A record that names no device follows the device whose uuid is the empty text.
  FreshCache cache;
  auto g1 = group("g1", "h1");
  cache.setGroupList({g1});
  cache.setAllGroupMembers({member("m1", "g1", "d1"), member("m4", "g1", std::nullopt)});
  cache.setAllDevices({device("d1", "h1")});
  cache.updateGroupMembersInGroups();
  cache.updateDeviceList(device("", "h1"), std::nullopt, E::EDC);
  EXPECT_EQ(tags(g1->groupMembers()), (Tags{"m1@1", "m4@1"}));
}

// A group or smart that enters its list by one change (a change event, a
// create's or update's answer) while the list was never fetched whole (its
// load failed) shows the cached records of its own at once, as a whole list
// would: a smart its schedules, commands and triggers, a group its members.
// What the smart record carries in those lists is not kept.
TEST_F(DataCache, AGroupOrSmartThatEntersByOneChangeShowsTheCachedRecordsOfItsOwn) {
  auto h1 = location("h1");
  cache.setLocationList({h1});
  cache.setAllDevices({device("dm", "h1"), device("dc", "h1"), device("dt", "h1")});
  cache.setScheduleList({schedule("c1", "h1", 7), schedule("c2", "h1", 8)});
  cache.updateSchedulesInLocations();
  cache.setSmartCmdList({smartCmd("k1", "s1", "dc"), smartCmd("k2", "s1", "gone"), smartCmd("k3", "s2", "dc")});
  cache.updateCmdsInSmarts();
  cache.setSmartTriggerList({smartTrigger("t1", "s1", "dt"), smartTrigger("t2", "s2", "dt")});
  cache.updateTriggersInSmarts();
  cache.setAllGroupMembers({member("m1", "g1", "dm"), member("m2", "g2", "dm"), member("m3", "g1", "gone")});
  cache.updateGroupMembersInGroups();
  ASSERT_TRUE(cache.smartList().empty());
  ASSERT_TRUE(cache.groupList().empty());

  // A rename's answer: the smart list holds only it.
  auto renamed = smart("s1", "h1", 7, "2");
  renamed.cmds = std::vector<KVXSmartCmd>{smartCmd("own", "s1", "dc")};
  cache.updateSmartList(renamed, std::nullopt, E::ESMU);
  ASSERT_EQ(tags(cache.smartList()), (Tags{"s1@2"}));
  EXPECT_EQ(tags(cache.smartList()[0].lstSchedule), (Tags{"c1@1"}));
  EXPECT_EQ(tags(cache.smartList()[0].cmds), (Tags{"k1@1"}));
  EXPECT_EQ(tags(cache.smartList()[0].triggers), (Tags{"t1@1"}));
  ASSERT_EQ(h1->allSmartInLocation().size(), 1u);
  EXPECT_EQ(tags(h1->allSmartInLocation()[0].cmds), (Tags{"k1@1"}));
  // A change event of a smart it never held.
  cache.updateSmartList(smart("s2", "h1", 8), std::nullopt, E::ESMC);
  EXPECT_EQ(tags(cache.smartList()[1].lstSchedule), (Tags{"c2@1"}));
  EXPECT_EQ(tags(cache.smartList()[1].cmds), (Tags{"k3@1"}));
  EXPECT_EQ(tags(cache.smartList()[1].triggers), (Tags{"t2@1"}));
  // A smart replaced under another smid shows the schedules of its new smid.
  cache.updateSmartList(smart("s1", "h1", 8, "3"), std::nullopt, E::ESMU);
  EXPECT_EQ(tags(cache.smartList()[0].lstSchedule), (Tags{"c2@1"}));
  EXPECT_EQ(tags(cache.smartList()[0].cmds), (Tags{"k1@1"}));

  // A group's change event, and a group's create answer.
  cache.updateGroupList(group("g1", "h1"), std::nullopt, E::EGC);
  cache.addGroup(group("g2", "h1"));
  ASSERT_EQ(tags(cache.groupList()), (Tags{"g1@1", "g2@1"}));
  EXPECT_EQ(tags(cache.groupWithUuid("g1")->groupMembers()), (Tags{"m1@1"}));
  EXPECT_EQ(tags(cache.groupWithUuid("g2")->groupMembers()), (Tags{"m2@1"}));
  EXPECT_EQ(tags(h1->groups()[0]->groupMembers()), (Tags{"m1@1"}));
  expectViewsMatchAFullRebuild(cache);
}

// ---- device list updates and their views ----

TEST_F(DataCache, DeviceUpdatesMoveDevicesBetweenHomesAndRooms) {
  auto h1 = location("h1");
  auto h2 = location("h2");
  auto g1 = group("g1", "h1");
  auto g2 = group("g2", "h2");
  cache.setLocationList({h1, h2});
  cache.setGroupList({g1, g2});
  cache.setAllDevices({device("d1", "h1", "g1"), device("d2", "h1", "g1")});
  NotificationLog log;

  cache.updateDeviceList(device("d1", "h2", "g2", {}, "2"), std::nullopt, E::EDU);
  EXPECT_EQ(tags(h1->allDevicesInLocation()), (Tags{"d2@1"}));
  EXPECT_EQ(tags(h2->allDevicesInLocation()), (Tags{"d1@2"}));
  EXPECT_EQ(tags(g1->devices()), (Tags{"d2@1"}));
  EXPECT_EQ(tags(g2->devices()), (Tags{"d1@2"}));
  // The device keeps its place in the flat list, so it comes first again when it returns.
  cache.updateDeviceList(device("d1", "h1", "g1", {}, "3"), std::nullopt, E::EDC);
  EXPECT_EQ(tags(h1->allDevicesInLocation()), (Tags{"d1@3", "d2@1"}));
  EXPECT_EQ(tags(g1->devices()), (Tags{"d1@3", "d2@1"}));

  cache.updateDeviceList(std::nullopt, "d2", E::EDD, /*reloadLocations=*/true);
  EXPECT_EQ(tags(h1->allDevicesInLocation()), (Tags{"d1@3"}));
  EXPECT_EQ(tags(g1->devices()), (Tags{"d1@3"}));
  EXPECT_EQ(log.count(N::REFRESH_DEVICE_LIST), 3u);

  cache.updateDeviceList(device("d9", "h2", "g2"), std::nullopt, E::EDC, /*reloadLocations=*/true);
  EXPECT_EQ(tags(h2->allDevicesInLocation()), (Tags{"d9@1"}));
  EXPECT_EQ(tags(h2->groups()), (Tags{"g2@1"}));
}

TEST_F(DataCache, DevicesMatchByUuidOrByANonEmptyMac) {
  struct Case {
    const char* name;
    std::vector<KVXDevice> cached;
    KVXDevice incoming;
    Tags expected;
  };
  const Id none = std::nullopt;
  const std::vector<Case> cases = {
      {"the same mac under another uuid replaces that device",
       {device("a", {}, {}, "AA"), device("b", {}, {}, "BB")},
       device("z", {}, {}, "BB", "2"),
       {"a@1", "z@2"}},
      {"the earlier of a uuid match and a mac match wins",
       {device("x", {}, {}, "MM"), device("a", {}, {}, "AA")},
       device("a", {}, {}, "MM", "2"),
       {"a@2", "a@1"}},
      {"a uuid match before a mac match wins",
       {device("a", {}, {}, "AA"), device("x", {}, {}, "MM")},
       device("a", {}, {}, "MM", "2"),
       {"a@2", "x@1"}},
      // Devices without mac (remotes, cameras) never match one another by mac.
      {"a device without mac does not replace another without mac",
       {device("remote1"), device("camera1")},
       device("remote2", {}, {}, none, "1"),
       {"remote1@1", "camera1@1", "remote2@1"}},
      {"an empty mac matches nothing either",
       {device("remote1", {}, {}, "")},
       device("remote2", {}, {}, ""),
       {"remote1@1", "remote2@1"}},
      {"without uuid, the first device without uuid is replaced",
       {device("a", {}, {}, "AA"), device(none, {}, {}, "BB")},
       device(none, {}, {}, "CC", "2"),
       {"a@1", "-@2"}},
      {"without uuid and with a mac, an earlier mac match wins",
       {device("a", {}, {}, "CC"), device(none)},
       device(none, {}, {}, "CC", "2"),
       {"-@2", "-@1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshCache fresh;
    fresh.setAllDevices(c.cached);
    fresh.updateDeviceList(c.incoming, std::nullopt, E::EDU);
    EXPECT_EQ(tags(fresh.allDevices()), c.expected);
  }
}

TEST_F(DataCache, SingleRecordLookupsTakeTheFirstMatchInListOrder) {
  const Id none = std::nullopt;
  auto withEid = [](KVXDevice d, std::optional<std::int64_t> eid) {
    d.eid = eid;
    return d;
  };
  cache.setAllDevices(
      {withEid(device("a"), 5), withEid(device("b"), 5), withEid(device(none), 7), withEid(device("c"), std::nullopt)});
  auto uuidOf = [](const std::optional<KVXDevice>& d) { return d ? d->uuid.value_or("-") : "no device"; };
  EXPECT_EQ(uuidOf(cache.deviceWithEid(5)), "a");
  EXPECT_EQ(uuidOf(cache.deviceWithEid(7)), "-");
  EXPECT_EQ(uuidOf(cache.deviceWithEid(0)), "no device");  // "c" has no eid
  EXPECT_EQ(uuidOf(cache.deviceWithUuid("b")), "b");
  EXPECT_EQ(uuidOf(cache.deviceWithUuid(none)), "no device") << "an absent id names no device";
  EXPECT_EQ(uuidOf(cache.deviceWithUuid("z")), "no device");

  // The eid index follows list updates.
  cache.updateDeviceList(withEid(device("a", {}, {}, none, "2"), 9), std::nullopt, E::EDU);
  EXPECT_EQ(uuidOf(cache.deviceWithEid(5)), "b");
  EXPECT_EQ(uuidOf(cache.deviceWithEid(9)), "a");
  cache.updateDeviceList(std::nullopt, "b", E::EDD);
  EXPECT_EQ(uuidOf(cache.deviceWithEid(5)), "no device");

  auto g1 = group("g1", "h1");
  auto unnamed = group(none, "h1");
  cache.setGroupList({g1, unnamed, group("g1", "h2", "2")});
  EXPECT_EQ(cache.groupWithUuid("g1"), g1);
  EXPECT_EQ(cache.groupWithUuid(none), nullptr) << "an absent id names no group, not the unnamed one";
  EXPECT_EQ(cache.groupWithUuid("g2"), nullptr);
}

// ---- scenario, automation, schedule and smart views ----

TEST_F(DataCache, AutomationSideListsGoToTheirLocations) {
  auto h1 = location("h1");
  auto noUuid = location(std::nullopt);
  cache.setLocationList({h1, noUuid});
  cache.setScenarioList({placed<KVXScenario>("s1", "h1"), placed<KVXScenario>("s2", std::nullopt),
                         placed<KVXScenario>("s3", "elsewhere"), placed<KVXScenario>("s1", "h1", "2")});
  cache.setAutomationList({placed<KVXAutomation>("a1", "h1")});
  cache.setSmartList({smart("m1", "h1"), smart("m2", std::nullopt)});
  NotificationLog log;
  cache.setScheduleList({schedule("c1", "h1", 7)});
  EXPECT_EQ(tags(h1->allScheduleInLocation()), Tags{});  // storing schedules refills nothing
  cache.updateSchedulesInLocations();

  EXPECT_EQ(tags(h1->allScenarioInLocation()), (Tags{"s1@1", "s1@2"}));
  EXPECT_EQ(tags(noUuid->allScenarioInLocation()), (Tags{"s2@1"}));
  EXPECT_EQ(tags(h1->allAutomationsInLocation()), (Tags{"a1@1"}));
  EXPECT_EQ(tags(h1->allScheduleInLocation()), (Tags{"c1@1"}));
  EXPECT_EQ(tags(h1->allSmartInLocation()), (Tags{"m1@1"}));
  EXPECT_EQ(tags(noUuid->allSmartInLocation()), (Tags{"m2@1"}));
  EXPECT_EQ(log.entries(), Tags{"SCHEDULE_SMART_UPDATED"});

  cache.setScenarioList({});
  EXPECT_EQ(tags(h1->allScenarioInLocation()), Tags{});
  EXPECT_EQ(tags(noUuid->allScenarioInLocation()), Tags{});
}

TEST_F(DataCache, SmartsGetTheirSchedulesCommandsAndTriggers) {
  auto h1 = location("h1");
  cache.setLocationList({h1});
  cache.setAllDevices({device("d1", "h1"), device("d2", "h2")});
  cache.setSmartList({smart("m1", "h1", 1), smart("m2", "h1", std::nullopt), smart(std::nullopt, "h1", 2)});
  cache.setScheduleList({schedule("c1", "h1", 1), schedule("c2", "h1", std::nullopt), schedule("c3", "h1", 9)});
  cache.setSmartCmdList({
      smartCmd("k1", "m1", "d1"),
      smartCmd("k2", "m1", "d2"),          // a device of another home is still cached
      smartCmd("k3", "m1", "gone"),        // its device is not cached: left out
      smartCmd("k4", std::nullopt, "d1"),  // no smart id: goes to the smart without uuid
      smartCmd("k5", "m1", std::nullopt),  // no target: the empty text, which no device has
      smartCmd("k6", "nosmart", "d1"),
  });
  cache.setSmartTriggerList({smartTrigger("t1", "m2", "d2"), smartTrigger("t2", "m2", "gone")});
  NotificationLog log;

  cache.updateSchedulesInLocations();
  cache.updateCmdsInSmarts();
  cache.updateTriggersInSmarts();
  EXPECT_EQ(log.entries(), (Tags{"SCHEDULE_SMART_UPDATED", "LIST_SMART_CMD_UPDATED", "LIST_SMART_TRIGGER_UPDATED"}));

  const auto smarts = cache.smartList();
  ASSERT_EQ(smarts.size(), 3u);
  EXPECT_EQ(tags(smarts[0].lstSchedule), (Tags{"c1@1"}));
  EXPECT_EQ(tags(smarts[1].lstSchedule), (Tags{"c2@1"}));  // no smid: the schedules without smid
  EXPECT_EQ(tags(smarts[2].lstSchedule), Tags{});
  EXPECT_EQ(tags(smarts[0].cmds), (Tags{"k1@1", "k2@1"}));
  EXPECT_EQ(tags(smarts[1].cmds), Tags{});
  EXPECT_EQ(tags(smarts[2].cmds), (Tags{"k4@1"}));
  EXPECT_EQ(tags(smarts[1].triggers), (Tags{"t1@1"}));
  EXPECT_EQ(tags(smarts[0].triggers), Tags{});
  // The home's smarts carry the rebuilt lists.
  const auto inHome = h1->allSmartInLocation();
  ASSERT_EQ(inHome.size(), 3u);
  EXPECT_EQ(tags(inHome[0].cmds), (Tags{"k1@1", "k2@1"}));
  EXPECT_EQ(tags(inHome[1].triggers), (Tags{"t1@1"}));

  // Each rebuild replaces one list and carries the other two over.
  cache.setAllDevices({device("d2", "h2")});
  cache.updateCmdsInSmarts();
  const auto after = cache.smartList();
  EXPECT_EQ(tags(after[0].cmds), (Tags{"k2@1"}));
  EXPECT_EQ(tags(after[0].lstSchedule), (Tags{"c1@1"}));
  EXPECT_EQ(tags(after[1].triggers), (Tags{"t1@1"}));

  // With no smart the rebuilds still post.
  cache.setSmartList({});
  log.take();
  cache.updateCmdsInSmarts();
  cache.updateTriggersInSmarts();
  cache.updateSchedulesInLocations();
  EXPECT_EQ(log.entries(), (Tags{"LIST_SMART_CMD_UPDATED", "LIST_SMART_TRIGGER_UPDATED", "SCHEDULE_SMART_UPDATED"}));
}

TEST_F(DataCache, ListUpdatesRebuildTheViewsTheyReach) {
  auto h1 = location("h1");
  auto h2 = location("h2");
  cache.setLocationList({h1, h2});
  cache.setAllDevices({device("d1", "h1")});
  cache.setSmartList({smart("m1", "h1", 1)});
  cache.setScheduleList({});
  cache.updateSchedulesInLocations();
  NotificationLog log;

  cache.updateScenarioList(placed<KVXScenario>("s1", "h1"), std::nullopt, E::ESC);
  cache.updateScenarioList(placed<KVXScenario>("s1", "h2", "2"), std::nullopt, E::ESU);  // moves home
  EXPECT_EQ(tags(h1->allScenarioInLocation()), Tags{});
  EXPECT_EQ(tags(h2->allScenarioInLocation()), (Tags{"s1@2"}));
  cache.updateAutomationList(placed<KVXAutomation>("a1", "h1"), std::nullopt, E::EAC);
  cache.updateAutomationList(std::nullopt, "a1", E::EAD);
  EXPECT_EQ(tags(h1->allAutomationsInLocation()), Tags{});

  cache.updateScheduleList(schedule("c1", "h1", 1), std::nullopt, E::ESCC);
  EXPECT_EQ(tags(h1->allScheduleInLocation()), (Tags{"c1@1"}));
  EXPECT_EQ(tags(cache.smartList()[0].lstSchedule), (Tags{"c1@1"}));

  cache.updateSmartCmdList(smartCmd("k1", "m1", "d1"), std::nullopt, E::ESMCC);
  cache.updateSmartTriggerList(smartTrigger("t1", "m1", "d1"), std::nullopt, E::ESTEC);
  EXPECT_EQ(tags(h1->allSmartInLocation()[0].cmds), (Tags{"k1@1"}));
  EXPECT_EQ(tags(h1->allSmartInLocation()[0].triggers), (Tags{"t1@1"}));

  // A replaced smart keeps the lists the cache built for it, whatever the new record carries.
  auto incoming = smart("m1", "h1", 1, "2");
  incoming.cmds = std::vector<KVXSmartCmd>{};
  cache.updateSmartList(incoming, std::nullopt, E::ESMU);
  EXPECT_EQ(tags(cache.smartList()), (Tags{"m1@2"}));
  EXPECT_EQ(tags(cache.smartList()[0].cmds), (Tags{"k1@1"}));
  EXPECT_EQ(tags(cache.smartList()[0].lstSchedule), (Tags{"c1@1"}));
  EXPECT_EQ(tags(h1->allSmartInLocation()[0].triggers), (Tags{"t1@1"}));
  // An appended smart shows the cached lists of its own, not what it carries.
  auto fresh = smart("m2", "h2");
  fresh.cmds = std::vector<KVXSmartCmd>{smartCmd("own", "m2", "d1")};
  cache.updateSmartList(fresh, std::nullopt, E::ESMC);
  EXPECT_EQ(tags(h2->allSmartInLocation()[0].cmds), Tags{});
  EXPECT_EQ(tags(h2->allSmartInLocation()[0].triggers), Tags{});

  EXPECT_EQ(log.entries(), (Tags{"LIST_SCENARIO_UPDATED", "LIST_SCENARIO_UPDATED", "LIST_AUTOMATION_UPDATED",
                                 "LIST_AUTOMATION_UPDATED", "SCHEDULE_SMART_UPDATED", "LIST_SCHEDULES_UPDATED",
                                 "LIST_SMART_CMD_UPDATED", "LIST_SMART_CMD_UPDATED", "LIST_SMART_TRIGGER_UPDATED",
                                 "LIST_SMART_TRIGGER_UPDATED", "LIST_SMART_UPDATED", "LIST_SMART_UPDATED"}));
}

TEST_F(DataCache, GroupMemberDeletionLeavesTheGroup) {
  auto h1 = location("h1");
  auto g1 = group("g1", "h1");
  cache.setLocationList({h1});
  cache.setGroupList({g1});
  cache.setAllDevices({device("d1", "h1", "g1")});
  cache.setAllGroupMembers({member("m1", "g1", "d1"), member("m2", "g1", "d1")});
  cache.updateGroupMembersInGroups();
  cache.updateGroupMemberList(member("m3", "g1", "d1"), std::nullopt, E::EMGU);
  EXPECT_EQ(tags(g1->groupMembers()), (Tags{"m1@1", "m2@1", "m3@1"}));
  cache.updateGroupMemberList(std::nullopt, "m1", E::EMGD);
  EXPECT_EQ(tags(cache.allGroupMembers()), (Tags{"m2@1", "m3@1"}));
  EXPECT_EQ(tags(g1->groupMembers()), (Tags{"m2@1", "m3@1"}));
  EXPECT_EQ(tags(h1->groups()[0]->groupMembers()), (Tags{"m2@1", "m3@1"}));
}

// ---- locations and the selection ----

TEST_F(DataCache, LocationListUpdatesKeepTheSelectionOnTheCachedObject) {
  std::vector<std::shared_ptr<KVXLocation>> selections;
  cache.setSelectedLocationHook([&](const std::shared_ptr<KVXLocation>& l) { selections.push_back(l); });
  auto h1 = location("h1");
  auto h2 = location("h2");
  cache.setLocationList({h1, h2});
  cache.setGroupList({group("g1", "h1")});
  cache.setAllDevices({device("d1", "h1", "g1")});
  cache.setScenarioList({placed<KVXScenario>("s1", "h1")});
  cache.setSmartList({smart("m1", "h1")});
  remember("h1");
  cache.setSelectedLocation(h1);
  selections.clear();
  NotificationLog log;

  // An updated home is a new object; it shows the home's lists at once and becomes the selection.
  auto h1v2 = location("h1", "2");
  cache.updateLocationList(h1v2, std::nullopt, E::ELU);
  EXPECT_EQ(tags(cache.locationList()), (Tags{"h1@2", "h2@1"}));
  EXPECT_EQ(cache.selectedLocation(), h1v2);
  ASSERT_EQ(selections.size(), 1u);
  EXPECT_EQ(selections[0], h1v2);
  EXPECT_EQ(tags(h1v2->allDevicesInLocation()), (Tags{"d1@1"}));
  EXPECT_EQ(tags(h1v2->groups()), (Tags{"g1@1"}));
  EXPECT_EQ(tags(h1v2->allScenarioInLocation()), (Tags{"s1@1"}));
  EXPECT_EQ(tags(h1v2->allSmartInLocation()), (Tags{"m1@1"}));

  // Deleting the selected home leaves the selection alone.
  cache.updateLocationList(nullptr, "h1", E::ELD);
  EXPECT_EQ(tags(cache.locationList()), (Tags{"h2@1"}));
  EXPECT_EQ(cache.selectedLocation(), h1v2);
  EXPECT_EQ(selections.size(), 1u);

  cache.updateLocationList(location("h3"), std::nullopt, E::ELC);
  cache.updateLocationList(nullptr, "nothing", E::ELD);
  cache.updateLocationList(nullptr, std::nullopt, E::ELU);
  cache.updateLocationList(location("h4"), "h2", E::EDC);
  EXPECT_EQ(tags(cache.locationList()), (Tags{"h2@1", "h3@1"}));
  EXPECT_EQ(log.entries(), (Tags{"LOCATION_UPDATED", "LOCATION_UPDATED", "LOCATION_UPDATED"}));
}

TEST_F(DataCache, LocationChangesRunTheCompletionBeforeTheNotification) {
  auto h1 = location("h1");
  cache.setLocationList({h1});
  cache.setAllDevices({device("d1", "h1")});
  cache.setSmartList({smart("m1", "h1")});
  cache.setAutomationList({placed<KVXAutomation>("a1", "h1")});
  remember("h1");
  NotificationLog log;
  auto completion = [&](const char* what) { return [&log, what] { log.note(what); }; };

  auto h1v2 = location("h1", "2");
  cache.updateLocation(h1v2, completion("updated"));
  EXPECT_EQ(log.take(), (Tags{"updated", "LOCATION_UPDATED"}));
  EXPECT_EQ(cache.selectedLocation(), h1v2);
  // The replacement keeps the home's lists, smarts included.
  EXPECT_EQ(tags(h1v2->allDevicesInLocation()), (Tags{"d1@1"}));
  EXPECT_EQ(tags(h1v2->allAutomationsInLocation()), (Tags{"a1@1"}));
  EXPECT_EQ(tags(h1v2->allSmartInLocation()), (Tags{"m1@1"}));

  cache.updateLocation(location("unknown"), completion("not cached"));
  EXPECT_EQ(log.take(), (Tags{"not cached"}));
  EXPECT_EQ(tags(cache.locationList()), (Tags{"h1@2"}));

  auto h2 = location("h2");
  cache.addLocation(h2, completion("added"));
  cache.addLocation(location("h1", "3"), completion("replaced"));
  EXPECT_EQ(log.take(), (Tags{"added", "LOCATION_UPDATED", "replaced", "LOCATION_UPDATED"}));
  EXPECT_EQ(tags(cache.locationList()), (Tags{"h1@3", "h2@1"}));
  EXPECT_EQ(tags(cache.selectedLocation()->allDevicesInLocation()), (Tags{"d1@1"}));
  EXPECT_EQ(cache.selectedLocation()->updatedAt, "3");
}

TEST_F(DataCache, RestoreSelectedLocation) {
  int hookRuns = 0;
  cache.setSelectedLocationHook([&](const std::shared_ptr<KVXLocation>&) { ++hookRuns; });
  remember("h2");
  cache.restoreSelectedLocation();  // no locations: nothing
  EXPECT_EQ(cache.selectedLocation(), nullptr);

  auto h1 = location("h1");
  auto h2 = location("h2");
  auto h2twin = location("h2", "2");
  cache.setLocationList({h1, h2, h2twin});
  EXPECT_EQ(hookRuns, 0);  // storing the list selects nothing
  cache.restoreSelectedLocation();
  EXPECT_EQ(cache.selectedLocation(), h2);  // the first with the remembered uuid
  EXPECT_EQ(hookRuns, 1);
  cache.restoreSelectedLocation();  // the same again still runs the hook
  EXPECT_EQ(hookRuns, 2);

  remember("gone");
  cache.restoreSelectedLocation();
  EXPECT_EQ(cache.selectedLocation(), h2);
  store_->setString(dizodi::detail::kLastSelectedLocationKey, std::nullopt);
  cache.restoreSelectedLocation();
  EXPECT_EQ(cache.selectedLocation(), h2);
  EXPECT_EQ(hookRuns, 2);

  // After a whole list, a remembered home it does not hold is no home of this
  // user (removed, or an earlier user's whose session was never ended): forgotten.
  remember("gone");
  cache.restoreSelectedLocation(/*listIsComplete=*/true);
  EXPECT_EQ(store_->string(dizodi::detail::kLastSelectedLocationKey), std::nullopt);
  EXPECT_EQ(hookRuns, 2);
  remember("gone");
  cache.setLocationList({});
  cache.restoreSelectedLocation(/*listIsComplete=*/true);  // the user has no home at all
  EXPECT_EQ(store_->string(dizodi::detail::kLastSelectedLocationKey), std::nullopt);
  remember("h1");
  cache.setLocationList({h1});
  cache.restoreSelectedLocation(/*listIsComplete=*/true);
  EXPECT_EQ(store_->string(dizodi::detail::kLastSelectedLocationKey), "h1");
  EXPECT_EQ(cache.selectedLocation(), h1);
  // The selected home gone from a whole list stays remembered while it stays selected.
  cache.setLocationList({});
  cache.restoreSelectedLocation(/*listIsComplete=*/true);
  EXPECT_EQ(store_->string(dizodi::detail::kLastSelectedLocationKey), "h1");
  EXPECT_EQ(cache.selectedLocation(), h1);

  EXPECT_EQ(KVXDataManager::findLocation({h1, h2}, "h1"), h1);
  EXPECT_EQ(KVXDataManager::findLocation({location(std::nullopt)}, ""), nullptr);
}

// ---- linkings and the user ----

TEST_F(DataCache, LinkingChangesWithACompletion) {
  NotificationLog log;
  cache.addLinking(linking("l1"), [&] { log.note("added"); });
  cache.addLinking(linking("l1", "2"), [&] { log.note("replaced"); });
  cache.removeLinking("nothing", [&] { log.note("not cached"); });
  cache.removeLinking("l1", [&] { log.note("removed"); });
  cache.removeLinking("l1", nullptr);
  EXPECT_EQ(log.entries(), (Tags{"added", "USER_LINKING_UPDATED", "replaced", "USER_LINKING_UPDATED", "not cached",
                                 "removed", "USER_LINKING_UPDATED"}));
  EXPECT_TRUE(cache.userLinkings().empty());
}

TEST_F(DataCache, EveryUserWriteRunsTheUserHook) {
  std::vector<bool> seenExtra;
  cache.setUserInfoHook([&](const std::optional<KVXUser>& u) { seenExtra.push_back(u && u->extraInfo); });
  cache.setUserInfo(KVXUser());
  cache.modifyUserInfo([](std::optional<KVXUser>& u) { u->extraInfo = KVXUserExtraInfo(); });
  cache.setUserInfo(std::nullopt);
  EXPECT_EQ(seenExtra, (std::vector<bool>{false, true, false}));
}

// ---- re-entry ----

TEST_F(DataCache, HandlersAndCompletionsMayReenterTheCache) {
  auto h1 = location("h1");
  cache.setLocationList({h1});
  std::size_t seenInHandler = 0;
  // A screen that re-reads the home and files a follow-up change while being told.
  auto token = addObserverNotification(N::REFRESH_DEVICE_LIST, [&](const dizodi::platform::Notification&) {
    seenInHandler = cache.locationList()[0]->allDevicesInLocation().size();
    if (seenInHandler == 1) cache.updateDeviceList(device("d2", "h1"), std::nullopt, E::EDC);
  });
  cache.updateDeviceList(device("d1", "h1"), std::nullopt, E::EDC);
  EXPECT_EQ(seenInHandler, 2u);
  EXPECT_EQ(tags(h1->allDevicesInLocation()), (Tags{"d1@1", "d2@1"}));

  cache.addLocation(location("h2"), [&] { cache.updateLocation(location("h2", "2")); });
  EXPECT_EQ(tags(cache.locationList()), (Tags{"h1@1", "h2@2"}));
}

// ---- the views against a literal rebuild ----

// The eid queries against a scan of the device list.
void expectEidQueriesMatchAScan(const KVXDataManager& cache) {
  const auto devices = cache.allDevices();
  const auto selected = cache.selectedLocation();
  auto uuidOf = [](const auto& d) { return d ? d->uuid.value_or("-") : "no device"; };
  for (std::int64_t eid = 0; eid < 3; ++eid) {
    std::string expected = "no device", expectedInSelected = "no device";
    for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
      if (it->eid != eid) continue;
      expected = it->uuid.value_or("-");
      if (selected && it->locationID == selected->uuid) expectedInSelected = it->uuid.value_or("-");
    }
    EXPECT_EQ(uuidOf(cache.deviceWithEid(eid)), expected);
    EXPECT_EQ(uuidOf(cache.deviceIdsWithEid(eid)), expected);
    EXPECT_EQ(uuidOf(cache.deviceIdsWithEidInSelectedLocation(eid)), expectedInSelected);
  }
}

// The homes the cache knows, as a scan of its lists finds them.
void expectKnownHomesMatchAScan(const KVXDataManager& cache, const std::vector<Id>& homes) {
  const auto devices = cache.allDevices();
  const auto locations = cache.locationList();
  for (const auto& h : homes) {
    if (!h) continue;
    const bool scanned =
        !h->empty() && (std::any_of(locations.begin(), locations.end(), [&](const auto& l) { return l->uuid == h; }) ||
                        std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.locationID == h; }));
    EXPECT_EQ(cache.knowsHome(*h), scanned) << *h;
  }
}

TEST_F(DataCache, KnownHomesFollowTheLocationsAndTheHomesOfTheDevices) {
  struct Step {
    const char* name;
    std::function<void(KVXDataManager&)> change;
    Tags known;  // of h1..h4
  };
  const Step steps[] = {
      {"a list of homes",
       [](KVXDataManager& c) {
         c.setLocationList({location("h1"), location(std::nullopt)});
       },
       {"h1"}},
      {"devices added",
       [](KVXDataManager& c) {
         c.addDevices({device("d1", "h2"), device("d2", "h2")});
       },
       {"h1", "h2"}},
      {"one moved to another home", [](KVXDataManager& c) { c.updateDevice(device("d1", "h3")); }, {"h1", "h2", "h3"}},
      {"the last of a home moved",
       [](KVXDataManager& c) { c.updateDeviceList(device("d2", "h3"), "d2", E::EDU); },
       {"h1", "h3"}},
      {"one removed", [](KVXDataManager& c) { c.removeDevice("d1"); }, {"h1", "h3"}},
      {"the last of a home removed", [](KVXDataManager& c) { c.updateDeviceList(std::nullopt, "d2", E::EDD); }, {"h1"}},
      {"a device list replaced",
       [](KVXDataManager& c) {
         c.setAllDevices({device("d3", "h4"), device("d4", std::nullopt), device("d5", "")});
       },
       {"h1", "h4"}},
      {"a home removed that holds no device",
       [](KVXDataManager& c) { c.updateLocationList(nullptr, "h1", E::ELD); },
       {"h4"}},
      {"the list of homes replaced", [](KVXDataManager& c) { c.setLocationList({location("h2")}); }, {"h2", "h4"}},
      {"signed out", [](KVXDataManager& c) { c.clearUserData(); }, {}},
  };
  const std::vector<Id> homes = {"h1", "h2", "h3", "h4", ""};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(cache);
    Tags known;
    for (const auto& h : homes) {
      if (cache.knowsHome(*h)) known.push_back(*h);
    }
    EXPECT_EQ(known, step.known);
    expectKnownHomesMatchAScan(cache, homes);
  }
}

TEST_F(DataCache, DeviceByEidInTheSelectedLocation) {
  auto device = [](Id uuid, std::optional<std::int64_t> eid, Id home) {
    KVXDevice d = dizodi::test::device(std::move(uuid), std::move(home));
    d.eid = eid;
    return d;
  };
  auto h1 = location("h1");
  cache.setLocationList({h1, location("h2")});
  cache.setAllDevices(
      {device("none", std::nullopt, "h1"), device("a", 5, "h2"), device("b", 5, "h1"), device("c", 5, "h1")});
  EXPECT_FALSE(cache.deviceIdsWithEidInSelectedLocation(5));  // none selected
  cache.setSelectedLocation(h1);
  EXPECT_EQ(cache.deviceIdsWithEidInSelectedLocation(5)->uuid, "b");
  EXPECT_EQ(cache.deviceWithEid(5)->uuid, "a");
  cache.updateDeviceList(device("b", 6, "h1"), std::nullopt, E::EDU);
  EXPECT_EQ(cache.deviceIdsWithEidInSelectedLocation(5)->uuid, "c");
  EXPECT_FALSE(cache.deviceIdsWithEidInSelectedLocation(7));
}

TEST_F(DataCache, RandomChangesKeepEveryViewEqualToAFullRebuild) {
  std::mt19937 rng(7);
  auto pick = [&](std::vector<Id> from) { return from[rng() % from.size()]; };
  const std::vector<Id> homes = {"h1", "h2", "h3", std::nullopt};
  const std::vector<Id> rooms = {"r1", "r2", "r3", "r4", std::nullopt};
  const std::vector<Id> ids = {"d1", "d2", "d3", "d4", "d5", "d6", std::nullopt};
  const std::vector<Id> macs = {"M1", "M2", "", std::nullopt};
  const std::vector<std::shared_ptr<KVXGroup>> allRooms = {group("r1", "h1"), group("r2", "h1"), group("r3", "h2"),
                                                           group("r1", "h2"), group(std::nullopt, "h3")};

  cache.setLocationList({location("h1"), location("h2"), location(std::nullopt)});
  cache.setGroupList(allRooms);
  cache.setSelectedLocation(cache.locationList().front());
  for (int step = 0; step < 1500; ++step) {
    const std::string v = std::to_string(step);
    switch (rng() % 16) {
      case 0:
        cache.updateDeviceList(std::nullopt, pick(ids), E::EDD);
        break;
      case 1:
        cache.updateScenarioList(placed<KVXScenario>(pick(ids), pick(homes), v), std::nullopt, E::ESU);
        break;
      case 2:
        cache.updateScenarioList(std::nullopt, pick(ids), E::ESD);
        break;
      case 3:
        cache.updateSmartList(smart(pick(ids), pick(homes), std::nullopt, v), std::nullopt, E::ESMU);
        break;
      case 4:
        cache.updateLocationList(location(pick(homes), v), std::nullopt, E::ELU);
        break;
      case 5:
        cache.updateLocationList(nullptr, pick(homes), E::ELD);
        break;
      case 6:
        cache.updateAutomationList(placed<KVXAutomation>(pick(ids), pick(homes), v), std::nullopt, E::EAC);
        break;
      case 7:
        cache.updateAutomationList(std::nullopt, pick(ids), E::EAD);
        break;
      case 8:
        cache.updateSmartList(std::nullopt, pick(ids), E::ESMD);
        break;
      case 9:
        if (rng() % 8 == 0) {
          // Whole-list writes in between: the rooms change, the devices are stored again.
          std::vector<std::shared_ptr<KVXGroup>> some;
          for (const auto& r : allRooms)
            if (rng() % 3) some.push_back(r);
          cache.setGroupList(some);
          cache.setAllDevices(cache.allDevices());
        }
        break;
      default: {
        // Devices come, change and move between rooms and homes.
        KVXDevice d = device(pick(ids), pick(homes), pick(rooms), pick(macs), v);
        if (rng() % 3) d.eid = static_cast<std::int64_t>(rng() % 3);
        cache.updateDeviceList(d, std::nullopt, rng() % 2 ? E::EDU : E::EDC, rng() % 5 == 0);
        break;
      }
    }
    expectViewsMatchAFullRebuild(cache);
    expectEidQueriesMatchAScan(cache);
    expectKnownHomesMatchAScan(cache, homes);
    if (HasFailure()) FAIL() << "after step " << step;
  }
}

// ---- shared records and snapshots ----

TEST_F(DataCache, RecordsAreStoredOnceAndSnapshotsNeverChange) {
  auto h1 = location("h1");
  auto h2 = location("h2");
  auto g1 = group("g1", "h1");
  auto g2 = group("g2", "h2");
  cache.setLocationList({h1, h2});
  cache.setGroupList({g1, g2});
  cache.setAllDevices({device("d1", "h1", "g1"), device("d2", "h1", "g1"), device("d3", "h1")});

  // One record object in the flat list and in every view that shows it.
  EXPECT_EQ(&cache.allDevices()[0], &h1->allDevicesInLocation()[0]);
  EXPECT_EQ(&cache.allDevices()[0], &g1->devices()[0]);
  // Reads of an unchanged list hand out the same snapshot.
  EXPECT_EQ(&h1->allDevicesInLocation().element(0), &h1->allDevicesInLocation().element(0));
  EXPECT_EQ(&cache.allDevices().element(0), &cache.allDevices().element(0));

  const auto all = cache.allDevices();
  const auto home = h1->allDevicesInLocation();
  const auto room = g1->devices();
  cache.updateDeviceList(device("d2", "h1", "g1", {}, "2"), std::nullopt, E::EDU);  // in place
  cache.updateDeviceList(device("d1", "h2", "g2", {}, "2"), std::nullopt, E::EDU);  // to another home and room
  cache.updateDeviceList(std::nullopt, "d3", E::EDD);
  EXPECT_EQ(tags(all), (Tags{"d1@1", "d2@1", "d3@1"}));
  EXPECT_EQ(tags(home), (Tags{"d1@1", "d2@1", "d3@1"}));
  EXPECT_EQ(tags(room), (Tags{"d1@1", "d2@1"}));

  EXPECT_EQ(tags(cache.allDevices()), (Tags{"d1@2", "d2@2"}));
  EXPECT_EQ(tags(h1->allDevicesInLocation()), (Tags{"d2@2"}));
  EXPECT_EQ(tags(h2->allDevicesInLocation()), (Tags{"d1@2"}));
  EXPECT_EQ(tags(g1->devices()), (Tags{"d2@2"}));
  EXPECT_EQ(tags(g2->devices()), (Tags{"d1@2"}));
  EXPECT_EQ(&cache.allDevices()[1], &h1->allDevicesInLocation()[0]);
}

// A list replaced, and the whole cache at sign-out, frees the records it let
// go of after it has let go of its lock (a large list takes a while to free):
// each record here, when freed, sees another thread read the cache.
TEST_F(DataCache, RecordsLetGoOfAreFreedOutsideTheLock) {
  std::vector<std::future<void>> reads;  // kept until the lock is surely free
  std::vector<std::string> freed;
  auto whenFreed = [&](std::string name) {
    return [&, name](const auto* record) {
      auto read = std::async(std::launch::async, [&] { (void)cache.allDevices(); });
      const bool unlocked = read.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
      freed.push_back(name + (unlocked ? "" : " under the lock"));
      reads.push_back(std::move(read));
      delete record;
    };
  };
  auto watchedDevice = [&](const std::string& uuid) {
    return std::shared_ptr<const KVXDevice>(new KVXDevice(device(uuid)), whenFreed("device " + uuid));
  };
  auto watchedLocation = [&](const std::string& uuid) {
    return std::shared_ptr<KVXLocation>(
        new KVXLocation(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "1", uuid),
        whenFreed("location " + uuid));
  };
  cache.setLocationList({watchedLocation("h1")});
  cache.setAllDeviceRecords({watchedDevice("d1")});
  (void)cache.allDevices();  // its snapshot holds the record too
  cache.setAllDeviceRecords({watchedDevice("d2")});
  cache.setLocationList({watchedLocation("h2")});
  cache.clearUserData();
  std::sort(freed.begin(), freed.end());
  EXPECT_EQ(freed, (std::vector<std::string>{"device d1", "device d2", "location h1", "location h2"}));
}

// The cache edits the views it filled; one written from outside is refilled
// whole by the next change that reaches it.
TEST_F(DataCache, AViewWrittenFromOutsideIsRefilledByTheNextChange) {
  auto h1 = location("h1");
  auto g1 = group("g1", "h1");
  cache.setLocationList({h1});
  cache.setGroupList({g1});
  cache.setAllDevices({device("d1", "h1", "g1"), device("d2", "h1", "g1")});
  h1->setAllDevicesInLocation({device("stray")});
  g1->setDevices({});
  cache.updateDeviceList(device("d2", "h1", "g1", {}, "2"), std::nullopt, E::EDU);
  EXPECT_EQ(tags(h1->allDevicesInLocation()), (Tags{"d1@1", "d2@2"}));
  EXPECT_EQ(tags(g1->devices()), (Tags{"d1@1", "d2@2"}));
}

// ---- single record answers ----

// A record's answer gives way to the record's removal after its request was
// sent, however the record went (its device's removal takes an automation
// with it), to the stored answer of a later request for it, to a whole list
// of its kind asked for later, and to a sign-out; a refused store still runs
// its completion once.
TEST(DataCacheRecordAnswers, GiveWayToARemovalALaterAnswerOrASignOutAfterTheirRequest) {
  using dizodi::detail::ListKind;
  struct Case {
    const char* name;
    const char* uuid;
    std::function<void(KVXDataManager&)> meanwhile;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"nothing", "d1", [](KVXDataManager&) {}, true},
      {"its device removed", "d1", [](KVXDataManager& c) { c.updateDeviceList(std::nullopt, "d1", E::EDD); }, false},
      {"another device removed", "d1", [](KVXDataManager& c) { c.removeDevice("d2"); }, true},
      {"its automation removed with its device", "a1", [](KVXDataManager& c) { c.removeDevice("d1"); }, false},
      {"its automation removed", "a1", [](KVXDataManager& c) { c.updateAutomationList(std::nullopt, "a1", E::EAD); },
       false},
      {"a later request for it stored", "d1",
       [](KVXDataManager& c) { ASSERT_TRUE(c.admitRecordAnswer(c.recordRequestSent(ListKind::devices), "d1")); },
       false},
      {"a later device list stored", "d1",
       [](KVXDataManager& c) {
         ASSERT_TRUE(c.storeIfNewest(c.listRequestSent(ListKind::devices),
                                     std::optional<std::vector<KVXDevice>>(std::vector{device("d1", "A")}),
                                     [&](auto list) { c.setAllDevices(std::move(list)); }));
       },
       false},
      {"a later automation list stored", "d1",
       [](KVXDataManager& c) { ASSERT_TRUE(c.admitListAnswer(c.listRequestSent(ListKind::automations))); }, true},
      {"signed out", "d2", [](KVXDataManager& c) { c.clearUserData(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshCache cache;
    cache.setAllDevices({device("d1", "A"), device("d2", "A")});
    auto automation = placed<KVXAutomation>("a1", "A");
    automation.deviceID = "d1";
    cache.setAutomationList({automation});
    const auto kind = std::string(c.uuid) == "a1" ? ListKind::automations : ListKind::devices;
    const auto ticket = cache.recordRequestSent(kind);
    c.meanwhile(cache);
    int stored = 0, done = 0;
    cache.storeRecordIfKept(
        ticket, std::string(c.uuid), [&] { ++stored; }, [&] { ++done; });
    EXPECT_EQ(stored, c.admitted ? 1 : 0);
    EXPECT_EQ(done, c.admitted ? 0 : 1);
    // A request sent after the change is answered as usual.
    EXPECT_TRUE(cache.admitRecordAnswer(cache.recordRequestSent(kind), std::string(c.uuid)));
  }
}

}  // namespace
