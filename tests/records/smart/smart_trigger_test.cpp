/*
 * Checks smart triggers from both ends: the stored form with its number lists, and the events a
 * user picks. A configured trigger is built from events plus the device found in the lookup cache,
 * which supplies the command head and the hub number packed into mix. A stored trigger goes the
 * other way, from value and condition back to events, and the list of smarts can change that
 * reading. The tests between them fix the number of each event, the condition codes and the
 * revision arithmetic that both directions rely on.
 */
#include "dizodi/records/smart/smart_trigger.h"

#include <gtest/gtest.h>
#include <unordered_set>

#include "dizodi/core/json.h"
#include "dizodi/records/smart/smart.h"
#include "dizodi/cache/data_manager.h"

#include "support/catalogue_fixture.h"
#include "support/lookup_cache.h"

namespace {

using dizodi::json::DecodeError;
using dizodi::json::tryDecodeText;
using Ev = KVXSmartTriggerEventType;
using C = KVXSmartTriggerEventType::Case;

TEST(SmartTrigger, JsonKeysAndOrder) {
  auto empty = tryDecodeText<KVXSmartTrigger>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->toJson().dump(), "{}");

  // Holds all 18 keys in the order they are written, so the text must come back unchanged. The mix
  // 327681 is 5 * 65536 + 1.
  const char* full =
      R"({"value":[51,1],"conditionExt":0,"valueExt":[1,2],"elmExt":3,"timeJob":[1,2,3],"timeCfg":[3,30],)"
      R"("userId":"u","mix":327681,"cfm":1,"condition":2,"devId":"d","elm":1,"locId":"L","smartId":"s","type":0,)"
      R"("createdAt":"c","updatedAt":"up","uuid":"t"})";
  auto t = tryDecodeText<KVXSmartTrigger>(full);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->toJson().dump(), full);
  EXPECT_EQ(t->triggerType(), KVXSmartTriggerType::OWNER);
  EXPECT_EQ(t->triggerConditionType(), KVXSmartTriggerCondition::EQUAL);
  // The command type is the first number of value, here 51; the numbers after it belong to the
  // events.
  EXPECT_EQ(t->triggerCmdType(), KVXCommandType::EVENT_DOOR);

  struct Bad {
    const char* text;
    const char* path;
  };
  // Each error names the key at fault, and for a list also the index: the text "2" inside value is
  // reported as value[1]. A fractional number is not accepted for condition.
  const Bad bad[] = {
      {R"({"mix":"1"})", "mix"},   {R"({"value":[1,"2"]})", "value[1]"},  {R"({"timeCfg":3})", "timeCfg"},
      {R"({"devId":5})", "devId"}, {R"({"condition":1.5})", "condition"},
  };
  for (const auto& b : bad) {
    std::optional<DecodeError> err;
    EXPECT_FALSE(tryDecodeText<KVXSmartTrigger>(b.text, &err)) << b.text;
    EXPECT_EQ(err->path(), b.path);
  }
  // Field names are not keys.
  auto named = tryDecodeText<KVXSmartTrigger>(R"({"devID":"d","conditionEXT":1,"timeCFG":[1]})");
  // Keys match by exact case, so these three are unknown and are dropped without an error.
  EXPECT_EQ(named->toJson().dump(), "{}");

  // The enumerator is elmEXT but its raw value is the JSON key elmExt, so a lookup by the
  // enumerator's own spelling finds nothing.
  EXPECT_EQ(dizodi::fromRawValue<KVXSmartTrigger::CodingKeys>("elmExt"), KVXSmartTrigger::CodingKeys::elmEXT);
  EXPECT_FALSE(dizodi::fromRawValue<KVXSmartTrigger::CodingKeys>("elmEXT"));
  EXPECT_EQ(dizodi::allCases<KVXSmartTrigger::CodingKeys>().size(), 18u);
}

// An absent or unknown number gives no kind rather than a default. Type 2 and condition 10 lie
// just past the last known values, 1 and 9, and an empty value list has no head to read.
TEST(SmartTrigger, ComputedKinds) {
  KVXSmartTrigger t;
  EXPECT_FALSE(t.triggerType() || t.triggerConditionType() || t.triggerCmdType());
  t.type = 2;
  t.condition = 10;
  t.value = std::vector<std::int64_t>{9999};
  EXPECT_FALSE(t.triggerType() || t.triggerConditionType() || t.triggerCmdType());
  t.value = std::vector<std::int64_t>{};
  EXPECT_FALSE(t.triggerCmdType());
  t.type = 1;
  t.condition = 9;
  EXPECT_EQ(t.triggerType(), KVXSmartTriggerType::EXT);
  EXPECT_EQ(t.triggerConditionType(), KVXSmartTriggerCondition::RULE_TO_VALUE);
}

// A revision keeps the hub number in the upper 16 bits and a counter in the lower 16. Hub 5 starts
// at 5 * 65536 + 1 = 327681, and the next revision is 327682.
TEST(SmartTrigger, Revisions) {
  EXPECT_EQ(KVXSmartTrigger::initialRevision(5), 5 * 65536 + 1);
  EXPECT_EQ(KVXSmartTrigger::increaseRevision(5 * 65536 + 1), 5 * 65536 + 2);
  // The largest hub number gives 4294901761, which no longer fits a signed 32-bit integer; the
  // arithmetic has to be done in 64 bits.
  EXPECT_EQ(KVXSmartTrigger::initialRevision(0xFFFF), 0xFFFF0001LL);
  EXPECT_EQ(KVXSmartTrigger::increaseRevision(0xFFFFFFFELL), 0xFFFFFFFFLL);
  // The first three have a full counter, and one more step would carry into the hub number: 5 *
  // 65536 + 65535 would become hub 6. The others lie outside the unsigned 32-bit range. All are
  // refused instead of wrapping.
  for (std::int64_t r : {std::int64_t{65535}, std::int64_t{5 * 65536 + 65535}, std::int64_t{0xFFFFFFFFLL},
                         std::int64_t{-1}, std::int64_t{0x100000000LL}, std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_FALSE(KVXSmartTrigger::increaseRevision(r)) << r;
  }
  // A hub number must lie in 0 to 65535. The two extremes also show that the range is checked
  // without overflowing on the way.
  for (std::int64_t eid : {std::int64_t{-1}, std::int64_t{65536}, std::numeric_limits<std::int64_t>::max(),
                           std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_FALSE(KVXSmartTrigger::initialRevision(eid)) << eid;
  }
}

TEST(SmartTriggerEventType, ValueNumbers) {
  struct Case {
    Ev event;
    std::optional<std::int64_t> value;
    bool anyChange;
  };
  // The number alone does not identify an event: 2 is both BTN_PRESS, which means any change, and
  // BTN_PRESS_LONG, which does not. Callers need isAnyChange as well. MOTION_STATE_CHANGE and
  // PRESENCE_CHANGE have no number at all, while LUX and PRESENCE return the number they carry.
  const Case cases[] = {
      {C::OPEN_CLOSE, 2, true},
      {C::OPENCLOSE_MODE_CLOSE, 0, false},
      {C::OPENCLOSE_MODE_MOVING, 3, false},
      {C::BTN_PRESS, 2, true},
      {C::BTN_PRESS_SINGLE, 0, false},
      {C::BTN_PRESS_LONG, 2, false},
      {C::LOCK_UNLOCK, 2, true},
      {C::DOOR_UNLOCKED, 1, false},
      {C::MOTION, 1, false},
      {C::NO_MOTION, 0, false},
      {C::MOTION_STATE_CHANGE, std::nullopt, true},
      {C::ON_OFF, 2, true},
      {C::ON, 1, false},
      {C::OFF, 0, false},
      {C::FIRE_ALARM, 1, false},
      {C::SMOKE_EVENT, 1, false},
      {Ev::LUX(300), 300, false},
      {Ev::PRESENCE(3), 3, false},
      {C::NON_PRESENCE, 0, false},
      {C::PRESENCE_CHANGE, std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.cmdValue(), c.value) << static_cast<int>(c.event.kind());
    EXPECT_EQ(c.event.isAnyChange(), c.anyChange) << static_cast<int>(c.event.kind());
  }
  // The carried number takes part in equality and in the hash. LUX(1) added twice is kept once, so
  // the set below ends with LUX(1), LUX(2) and ON.
  EXPECT_EQ(Ev::LUX(1), Ev::LUX(1));
  EXPECT_NE(Ev::LUX(1), Ev::LUX(2));
  EXPECT_NE(Ev::PRESENCE(1), Ev(C::NON_PRESENCE));
  std::unordered_set<Ev> set{Ev::LUX(1), Ev::LUX(1), Ev::LUX(2), C::ON};
  EXPECT_EQ(set.size(), 3u);
}

TEST(SmartTriggerEventType, EventOfAValueNumber) {
  using K = KVXCommandType;
  using Cond = KVXSmartTriggerCondition;
  struct Case {
    K type;
    Cond condition;
    std::int64_t value;
    std::optional<Ev> expected;
  };
  // For most types ANY gives the any-change event and ignores the value, so OPEN_CLOSE with 9
  // still works. EVENT_MOTION is different: it reads the value under ANY too, hence 7 gives
  // nothing. For ONOFF every value but 0 tried here means on, even -7, and smoke gives its one
  // event for both values. Types without a mapping, such as BRIGHTNESS, give no event.
  const Case cases[] = {
      {K::ONOFF, Cond::ANY, 0, Ev(C::ON_OFF)},
      {K::ONOFF, Cond::EQUAL, 0, Ev(C::OFF)},
      {K::ONOFF, Cond::GREATER_THAN, -7, Ev(C::ON)},
      {K::OPEN_CLOSE, Cond::ANY, 9, Ev(C::OPEN_CLOSE)},
      {K::OPEN_CLOSE, Cond::EQUAL, 3, Ev(C::OPENCLOSE_MODE_MOVING)},
      {K::OPEN_CLOSE, Cond::EQUAL, -1, std::nullopt},
      {K::LOCK_UNLOCK, Cond::ANY, 0, Ev(C::LOCK_UNLOCK)},
      {K::LOCK_UNLOCK, Cond::EQUAL, 1, Ev(C::DOOR_UNLOCKED)},
      {K::LOCK_UNLOCK, Cond::EQUAL, 2, std::nullopt},
      {K::EVENT_DOOR, Cond::ANY, 0, Ev(C::OPEN_CLOSE)},
      {K::EVENT_DOOR, Cond::EQUAL, 1, Ev(C::OPENCLOSE_MODE_OPEN)},
      {K::EVENT_DOOR, Cond::EQUAL, 2, std::nullopt},
      {K::EVENT_MOTION, Cond::ANY, 1, Ev(C::MOTION)},
      {K::EVENT_MOTION, Cond::EQUAL, 0, Ev(C::NO_MOTION)},
      {K::EVENT_MOTION, Cond::ANY, 7, std::nullopt},
      {K::EVENT_SMOKE, Cond::ANY, 5, Ev(C::SMOKE_EVENT)},
      {K::EVENT_SMOKE, Cond::EQUAL, -5, Ev(C::SMOKE_EVENT)},
      {K::EVENT_BUTTON_PRESS, Cond::ANY, 0, Ev(C::BTN_PRESS)},
      {K::EVENT_BUTTON_PRESS, Cond::EQUAL, 2, Ev(C::BTN_PRESS_LONG)},
      {K::EVENT_BUTTON_PRESS, Cond::EQUAL, 3, std::nullopt},
      {K::EVT_PRESENCE_SINGLE_ZONE, Cond::ANY, 1, Ev(C::PRESENCE_CHANGE)},
      {K::EVT_PRESENCE_SINGLE_ZONE, Cond::EQUAL, 1, Ev::PRESENCE(1)},
      {K::EVT_PRESENCE_SINGLE_ZONE, Cond::EQUAL, 0, Ev(C::NON_PRESENCE)},
      {K::EVT_PRESENCE_SINGLE_ZONE, Cond::EQUAL, 2, std::nullopt},
      {K::FIRE_ALARM, Cond::EQUAL, 1, std::nullopt},
      {K::BRIGHTNESS, Cond::ANY, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // The result is an optional event, so a pair of type and value without a meaning is compared
    // as nullopt and not as some default event.
    EXPECT_EQ(Ev::getTriggerValueTypeWith(c.type, c.condition, c.value), c.expected)
        << dizodi::rawValue(c.type) << " " << dizodi::rawValue(c.condition) << " " << c.value;
  }
}

TEST(SmartTriggerEventType, EventOfAnEventState) {
  using S = KVXEventStateType;
  EXPECT_EQ(Ev::fromEventState(S::OnOff), Ev(C::ON_OFF));
  EXPECT_EQ(Ev::fromEventState(S::DoorOpenClose), Ev(C::OPEN_CLOSE));
  EXPECT_EQ(Ev::fromEventState(S::DoorClose), Ev(C::OPENCLOSE_MODE_CLOSE));
  EXPECT_EQ(Ev::fromEventState(S::LongPress), Ev(C::BTN_PRESS_LONG));
  EXPECT_EQ(Ev::fromEventState(S::NoMotionFromMotion), Ev(C::NO_MOTION));
  EXPECT_EQ(Ev::fromEventState(S::SmokeEvent), Ev(C::SMOKE_EVENT));
  // These states have no trigger event, among them the comparisons such as BatteryLE and HumidGE.
  // Callers must handle the empty result.
  for (S s : {S::BatteryLE, S::LightCondGE, S::TempIN, S::HumidGE, S::AcControl, S::StartStop, S::Start, S::Stop,
              S::ActGenericNumber}) {
    EXPECT_FALSE(Ev::fromEventState(s)) << dizodi::caseName(s);
  }
}

// The conditions run from 1 to 9 without a gap, so 0 and 10 are both unknown. A stored 0 is
// therefore not a way to write ANY.
TEST(SmartTriggerKinds, RawValues) {
  EXPECT_FALSE(dizodi::fromRawValue<KVXSmartTriggerCondition>(0));
  EXPECT_FALSE(dizodi::fromRawValue<KVXSmartTriggerCondition>(10));
  EXPECT_EQ(dizodi::fromRawValue<KVXSmartTriggerCondition>(1), KVXSmartTriggerCondition::ANY);
  EXPECT_EQ(dizodi::allCases<KVXSmartTriggerCondition>().size(), 9u);
  EXPECT_FALSE(dizodi::fromRawValue<KVXSmartTimeCfgType>(5));
  EXPECT_EQ(dizodi::fromRawValue<KVXSmartTimeCfgType>(3), KVXSmartTimeCfgType::WAITING_TIME);
  EXPECT_FALSE(dizodi::fromRawValue<KVXSmartTriggerType>(2));
  EXPECT_FALSE(dizodi::fromRawValue<KVXAutomationEventType>(10));
  EXPECT_EQ(dizodi::fromRawValue<KVXAutomationEventType>(102), KVXAutomationEventType::DoorLock);
  // In JSON the event kind is its bare number, and an unknown number such as 99 fails to decode.
  EXPECT_EQ(dizodi::json::tryDecode<KVXAutomationEventType>(dizodi::json::Json(100)),
            KVXAutomationEventType::Notification);
  EXPECT_FALSE(dizodi::json::tryDecode<KVXAutomationEventType>(dizodi::json::Json(99)));
  EXPECT_EQ(dizodi::json::encode(KVXAutomationEventType::SelfReverse).dump(), "101");
}

}  // namespace

namespace {

using Ev = KVXSmartTriggerEventType;
using C = KVXSmartTriggerEventType::Case;
using AE = KVXAutomationEventType;
using List = std::vector<std::int64_t>;

// Sets only what these tests look up: the uuid to find the device, the product to choose the
// command head, and the hub number for mix.
KVXDevice device(std::string uuid, std::string productID, std::optional<std::int64_t> eid) {
  KVXDevice d;
  d.uuid = std::move(uuid);
  d.productID = std::move(productID);
  d.eid = eid;
  return d;
}

// Gives each test a lookup cache with known devices, since the trigger constructor reads the
// device and the signed-in user from there and not from its arguments.
class ConfiguredTrigger : public ::testing::Test {
 protected:
  // GoogleTest calls this after the members are built, so the devices go into the cache that
  // lookup has set up. The catalogue must be loaded as well, because the command head depends on
  // the product. Hub numbers 65535, 65536 and -1 sit on and just outside the 16-bit limits.
  void SetUp() override {
    dizodi::test::loadFixtureCatalogue();
    lookup->setAllDevices({
        device("door", "FXBMDOOR60022534", 5),
        device("motion", "FXBMMOTI59006639", 7),
        device("switch", "FXBMSWIT00514505", 65535),
        device("presence", "8438EFE28B3905C5", 65536),
        device("mystery", "NOSUCHPRODUCT01", -1),
    });
  }

  dizodi::test::ScopedLookupCache lookup;

  // Fills the long constructor with fixed values for what the tests don't vary: elm 1, location L,
  // smart S, type OWNER, and no extra condition or time job.
  static KVXSmartTrigger make(std::string deviceId, AE kind, std::vector<Ev> events,
                              std::optional<std::int64_t> timeConfig = std::nullopt) {
    return KVXSmartTrigger(std::nullopt, kind, events, 1, std::nullopt, std::nullopt, std::nullopt, std::move(deviceId),
                           "L", "S", std::nullopt, timeConfig, KVXSmartTriggerType::OWNER);
  }
};

TEST_F(ConfiguredTrigger, CommandHeadValuesAndCondition) {
  struct Case {
    const char* device;
    AE kind;
    std::vector<Ev> events;
    List value;
    std::int64_t condition;
  };
  // The head comes from the device's product, and one number per event follows. A single
  // any-change event drops all the numbers and sets condition 1: MOTION with MOTION_STATE_CHANGE
  // gives just 53. StairSwitch has head 1 and condition 1 whatever the device. An unknown product
  // or device gives head 0, but the event numbers are still kept.
  const Case cases[] = {
      {"door", AE::DoorState, {C::OPENCLOSE_MODE_OPEN}, List{51, 1}, 2},
      {"door", AE::DoorState, {C::OPEN_CLOSE}, List{51}, 1},
      {"door", AE::DoorState, {}, List{51}, 2},
      {"motion", AE::Notification, {C::MOTION_STATE_CHANGE}, List{53}, 1},
      {"motion", AE::Notification, {C::MOTION}, List{53, 1}, 2},
      {"motion", AE::MotionEvent, {C::MOTION, C::NO_MOTION}, List{53, 1, 0}, 2},
      {"motion", AE::MotionEvent, {C::MOTION, C::MOTION_STATE_CHANGE}, List{53}, 1},
      {"door", AE::StairSwitch, {C::OPENCLOSE_MODE_OPEN}, List{1, 1}, 1},
      {"nowhere", AE::StairSwitch, {}, List{1}, 1},
      {"presence", AE::StateChange, {Ev::PRESENCE(2), C::NON_PRESENCE}, List{70, 2, 0}, 2},
      {"switch", AE::StateChange, {C::ON}, List{1, 1}, 2},
      {"mystery", AE::StateChange, {C::ON}, List{0, 1}, 2},
      {"nowhere", AE::StateChange, {Ev::LUX(120)}, List{0, 120}, 2},
  };
  for (const auto& c : cases) {
    auto t = make(c.device, c.kind, c.events);
    EXPECT_EQ(t.value, c.value) << c.device << " " << dizodi::rawValue(c.kind);
    EXPECT_EQ(t.condition, c.condition) << c.device << " " << dizodi::rawValue(c.kind);
    // These two don't depend on the device, the kind or the events.
    EXPECT_EQ(t.cfm, 1);
    EXPECT_EQ(t.conditionEXT, 0);
  }
}

TEST_F(ConfiguredTrigger, TimeSettingsAndExtraCondition) {
  // A time of 0 counts the same as no time, so no pair is stored.
  EXPECT_FALSE(make("motion", AE::MotionEvent, {C::MOTION}, 0).timeCFG);
  EXPECT_FALSE(make("motion", AE::MotionEvent, {C::MOTION}).timeCFG);
  // The first number is the kind of time and the second the time itself. The automation kind alone
  // does not settle it: a MotionEvent gives 3 for NO_MOTION but 2 for MOTION.
  EXPECT_EQ(make("motion", AE::SelfReverse, {C::MOTION}, 30).timeCFG, (List{3, 30}));
  EXPECT_EQ(make("motion", AE::MotionEvent, {C::NO_MOTION}, 30).timeCFG, (List{3, 30}));
  EXPECT_EQ(make("motion", AE::MotionEvent, {C::MOTION}, 30).timeCFG, (List{2, 30}));
  EXPECT_EQ(make("motion", AE::Notification, {C::MOTION}, 30).timeCFG, (List{1, 30}));

  // States without an extra command type give no valueEXT, since the list would have no head.
  // elmEXT is stored all the same.
  auto noExt = KVXSmartTrigger(std::nullopt, AE::LuxEvent, {}, 2, std::nullopt,
                               std::vector<KVXEventStateType>{KVXEventStateType::LightCondLE}, 3, "motion", "L", "S",
                               List{1, 2}, std::nullopt, KVXSmartTriggerType::EXT);
  EXPECT_FALSE(noExt.valueEXT);
  EXPECT_EQ(noExt.elmEXT, 3);
  EXPECT_EQ(noExt.timeJob, (List{1, 2}));
  EXPECT_EQ(noExt.type, 1);

  // The extra list is built like value: the head 54 for EVENT_LUX, then one number per state, 19
  // for LightCondLE and 17 for Motion, in the order given.
  auto ext = KVXSmartTrigger("t1", AE::LuxEvent, {}, 2, KVXCommandType::EVENT_LUX,
                             std::vector<KVXEventStateType>{KVXEventStateType::LightCondLE, KVXEventStateType::Motion},
                             3, "motion", "L", "S", std::nullopt, std::nullopt, KVXSmartTriggerType::OWNER);
  EXPECT_EQ(ext.valueEXT, (List{54, 19, 17}));
  // The mix 458753 is 7 * 65536 + 1, from hub number 7 of the motion device. The absent user, time
  // settings and dates leave no keys behind.
  EXPECT_EQ(ext.toJson().dump(),
            R"({"value":[53],"conditionExt":0,"valueExt":[54,19,17],"elmExt":3,"mix":458753,"cfm":1,"condition":2,)"
            R"("devId":"motion","elm":2,"locId":"L","smartId":"S","type":0,"uuid":"t1"})");
}

TEST_F(ConfiguredTrigger, UserFromTheSignedInUser) {
  // Being signed out is not an error; the trigger is built with no user.
  EXPECT_FALSE(make("door", AE::DoorState, {}).userID);
  KVXUser user;
  user.userId = "user-1";
  lookup->setUserInfo(user);
  EXPECT_EQ(make("door", AE::DoorState, {}).userID, "user-1");
  lookup->setUserInfo(std::nullopt);
}

// A new trigger starts at the first revision of its device's hub, by the same arithmetic as
// initialRevision.
TEST_F(ConfiguredTrigger, MixFromTheDevicesHubNumber) {
  EXPECT_EQ(make("door", AE::DoorState, {}).mix, 5 * 65536 + 1);
  EXPECT_EQ(make("switch", AE::StateChange, {}).mix, 0xFFFF0001LL);
  // No device, or a hub number without a 16-bit form: no mix (never a wrapped one).
  EXPECT_FALSE(make("nowhere", AE::StateChange, {}).mix);
  EXPECT_FALSE(make("presence", AE::StateChange, {}).mix);
  EXPECT_FALSE(make("mystery", AE::StateChange, {}).mix);
}

// Reads events back from stored numbers, without a device or the lookup cache. The list of smarts
// matters just for the cases at the end; the others pass an empty one.
TEST(StoredTrigger, EventsReadBack) {
  auto trigger = [](List value, std::optional<std::int64_t> condition, std::string smartID = "S") {
    KVXSmartTrigger t;
    t.value = std::move(value);
    t.condition = condition;
    t.smartID = std::move(smartID);
    return t;
  };
  const std::vector<KVXSmart> none;
  // With condition 2 each number after the head becomes one event, in order, and a number without
  // a meaning, such as the 7 in 53, 7, is left out. With condition 1 the head alone is enough, so
  // 53 by itself gives MOTION_STATE_CHANGE. With condition 2 a head without numbers gives nothing.
  EXPECT_EQ(trigger({1, 1}, 2).triggerCmdValues(none), std::vector<Ev>{C::ON});
  EXPECT_EQ(trigger({1, 1}, 1).triggerCmdValues(none), std::vector<Ev>{C::ON_OFF});
  EXPECT_EQ(trigger({70, 1, 0}, 2).triggerCmdValues(none), (std::vector<Ev>{Ev::PRESENCE(1), C::NON_PRESENCE}));
  EXPECT_TRUE(trigger({53, 7}, 2).triggerCmdValues(none).empty());
  EXPECT_TRUE(trigger({1}, 2).triggerCmdValues(none).empty());
  EXPECT_TRUE(trigger({}, 2).triggerCmdValues(none).empty());
  EXPECT_TRUE(trigger({9999, 1}, 2).triggerCmdValues(none).empty());
  EXPECT_TRUE(trigger({16, 1}, 1).triggerCmdValues(none).empty());  // FIRE_ALARM has no any-change event
  EXPECT_EQ(trigger({53}, 1).triggerCmdValues(none), std::vector<Ev>{C::MOTION_STATE_CHANGE});
  // An absent condition and an unknown one, such as 42, are both read like condition 2.
  EXPECT_EQ(trigger({2, 3}, std::nullopt).triggerCmdValues(none), std::vector<Ev>{C::OPENCLOSE_MODE_MOVING});
  EXPECT_EQ(trigger({2, 3}, 42).triggerCmdValues(none), std::vector<Ev>{C::OPENCLOSE_MODE_MOVING});

  // The trigger finds its smart by smartID, and sub type 67 turns a stored MOTION into NO_MOTION.
  KVXSmart simulated{.subType = 67, .type = 2, .uuid = "S"};
  KVXSmart other{.subType = 66, .type = 2, .uuid = "S"};
  EXPECT_EQ(trigger({53, 1}, 2).triggerCmdValues({simulated}), std::vector<Ev>{C::NO_MOTION});
  // When two smarts share the uuid the first one counts. Here that is sub type 66, so the event
  // stays MOTION.
  EXPECT_EQ(trigger({53, 1}, 2).triggerCmdValues({other, simulated}), std::vector<Ev>{C::MOTION});
  // An any-change event is not turned round, even for sub type 67.
  EXPECT_EQ(trigger({53, 1}, 1).triggerCmdValues({simulated}), std::vector<Ev>{C::MOTION_STATE_CHANGE});
}

}  // namespace
