/*
 * Checks how command, scenario and automation records map between typed values, JSON text and each
 * other. A command value is read as a kind chosen by its numeric type and written back by setting
 * that type with the payload fields of the kind. Commands carry an id that comes from the wall
 * clock, so the id test pins the clock first. Equality and hash look at part of a record, and the
 * tests fix which part. The JSON cases compare exact text, so key order, dropped keys and absent
 * fields all count.
 */
#include "dizodi/records/automation/cmd.h"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <unordered_set>

#include "dizodi/core/clock.h"
#include "dizodi/core/json.h"
#include "dizodi/records/automation/automation.h"
#include "dizodi/records/automation/scenario.h"

#include "support/record_round_trip.h"
#include "support/scoped_settings.h"

namespace {

using dizodi::json::DecodeError;
using dizodi::json::tryDecodeText;
using T = KVXSmartCmdType;
using V = KVXScenarioCmdValue;

// Arguments are positional, so a case that needs a later field passes std::nullopt for those
// before it. There is no argument for val, which stays unset here.
V value(std::optional<std::int64_t> type, std::optional<std::int64_t> on = std::nullopt,
        std::optional<std::int64_t> open = std::nullopt, std::optional<std::vector<double>> hsv = std::nullopt,
        std::optional<std::int64_t> b = std::nullopt, std::optional<std::int64_t> k = std::nullopt) {
  V v;
  v.type = type;
  v.valueOnOff = on;
  v.valueOpen = open;
  v.hsv = std::move(hsv);
  v.b = b;
  v.k = k;
  return v;
}

// The type picks the kind and one payload field fills it. A missing or unlisted payload falls back
// instead of failing: type 1 with on 2 or no on reads as off, type 2 with open 5 or no open reads
// as close. For type 31 the hsv list may be short, empty or absent, giving empty components, and a
// fourth entry is dropped, so 1,2,3,4 reads as 1,2,3. An unmapped type gives no kind even when
// payload is present.
TEST(ScenarioCmdValue, ReadingTheCommandKind) {
  struct Case {
    V v;
    std::optional<T> expected;
  };
  const Case cases[] = {
      {value(1, 1), T::onOff{true}},
      {value(1, 2), T::onOff{false}},
      {value(1), T::onOff{false}},
      {value(2, std::nullopt, 1), T::openClose{KVXOpenCloseValue::open}},
      {value(2, std::nullopt, 2), T::openClose{KVXOpenCloseValue::stop}},
      {value(2, std::nullopt, 5), T::openClose{KVXOpenCloseValue::close}},
      {value(2), T::openClose{KVXOpenCloseValue::close}},
      {value(30, std::nullopt, std::nullopt, std::nullopt, 50), T::brightnessKelvin{50, std::nullopt}},
      {value(31, std::nullopt, std::nullopt, std::vector<double>{120.0}), T::color{120.0, std::nullopt, std::nullopt}},
      {value(31, std::nullopt, std::nullopt, std::vector<double>{1, 2, 3, 4}), T::color{1.0, 2.0, 3.0}},
      {value(31, std::nullopt, std::nullopt, std::vector<double>{}), T::color{}},
      {value(31), T::color{}},
      {value(310, 1), T::switchingOnOff{}},
      {value(311), T::syncOnOffState{}},
      {value(320), T::changeBrightness{true}},
      {value(321), T::changeBrightness{false}},
      {value(322), T::changeKelvin{true}},
      {value(323), T::changeKelvin{false}},
      // No kind: START_STOP, BRIGHTNESS, ONOFF_SWITCH_KIVO_V1, no such code, no type.
      {value(4, 1), std::nullopt},
      {value(28, 1), std::nullopt},
      {value(312, 1), std::nullopt},
      {value(999, 1), std::nullopt},
      {value(std::nullopt, 1, 1, std::vector<double>{1}), std::nullopt},
  };
  for (const auto& c : cases) {
    // The last case has no type, so -1 stands in for it in the failure text; no case uses -1 as a
    // real type.
    EXPECT_EQ(c.v.cmdType(), c.expected) << "type " << c.v.type.value_or(-1);
  }
}

// setCmdType writes the type and the payload of the new kind and leaves the other fields alone, so
// the steps below build on what earlier ones left behind.
TEST(ScenarioCmdValue, WritingTheCommandKind) {
  V colour = value(1, 1);
  colour.setCmdType(T::color{10.0, std::nullopt, 0.5});
  // The absent second component is written as 0.0, which keeps 0.5 at index 2, where the third
  // component is read.
  EXPECT_EQ(colour.hsv, (std::vector<double>{10.0, 0.0, 0.5}));
  EXPECT_EQ(colour.type, 31);
  EXPECT_EQ(colour.valueOnOff, 1);  // untouched

  colour.setCmdType(T::onOff{true});
  // The hsv list from the colour step is still there and still encoded. Reading back gives onOff
  // all the same, because the type alone selects the kind.
  EXPECT_EQ(colour.toJson().dump(), R"({"on":1,"type":1,"hsv":[10.0,0.0,0.5]})");
  EXPECT_EQ(colour.cmdType(), T{T::onOff{true}});

  // Kinds without a scenario form change nothing.
  for (const T& kind : {T{T::startStop{KVXStartStopValue::start}}, T{T::syncReverseOnOffState{}},
                        T{T::controlAirConditioner{}}, T{T::actWithGenericNumber{3}}}) {
    // Each kind starts from a fresh copy, so a change made by one cannot hide behind another.
    V v = colour;
    v.setCmdType(kind);
    EXPECT_EQ(v, colour);
  }
  // An empty optional is not a reset: the type and payload set before it stay.
  V v = colour;
  v.setCmdType(std::nullopt);
  EXPECT_EQ(v, colour);

  struct Case {
    T kind;
    const char* json;
  };
  // Some kinds write a payload that reading does not need: changeBrightness sets val to 0,
  // although type 320 without val reads the same. An absent kelvin leaves k out of the JSON.
  const Case cases[] = {
      {T::openClose{KVXOpenCloseValue::stop}, R"({"open":2,"type":2})"},
      {T::onOff{false}, R"({"on":0,"type":1})"},
      {T::brightnessKelvin{40, std::nullopt}, R"({"type":30,"b":40})"},
      {T::changeBrightness{true}, R"({"val":0,"type":320})"},
      {T::changeBrightness{false}, R"({"val":0,"type":321})"},
      {T::changeKelvin{true}, R"({"val":0,"type":322})"},
      {T::changeKelvin{false}, R"({"val":0,"type":323})"},
      {T::switchingOnOff{}, R"({"on":0,"type":310})"},
      {T::syncOnOffState{}, R"({"on":0,"type":311})"},
  };
  for (const auto& c : cases) {
    // Starting from an empty value means the JSON shows exactly the fields setCmdType wrote, with
    // nothing left over from the case before.
    V w;
    w.setCmdType(c.kind);
    EXPECT_EQ(w.toJson().dump(), c.json);
    EXPECT_EQ(w.cmdType(), c.kind) << c.json;
  }
}

TEST(ScenarioCmdValue, InitialiserAppliesTheKindLast) {
  // The first and fourth arguments set on and type to 1. The kind then overwrites type with 322
  // and fills val with 0, while on keeps its 1 because changeKelvin does not touch it.
  V v(1, std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt, T::changeKelvin{true});
  EXPECT_EQ(v.type, 322);
  EXPECT_EQ(v.val, 0);
  EXPECT_EQ(v.valueOnOff, 1);
  // A different number for each argument makes any swap of two parameters show up in the JSON.
  // Type 4 has no kind, and with no kind passed it is kept as given.
  V kept(1, 2, 3, 4, 5, 6, std::vector<double>{7}, std::nullopt);
  EXPECT_EQ(kept.toJson().dump(), R"({"on":1,"open":2,"val":3,"type":4,"b":5,"k":6,"hsv":[7.0]})");
}

TEST(ScenarioCmdValue, JsonKeys) {
  // Only "on" is read for valueOnOff. The member's own name is an unknown key and is ignored, so
  // the result is 0 and not 1.
  auto v = tryDecodeText<V>(R"({"valueOnOff":1,"on":0,"hsv":[1,2.5]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->valueOnOff, 0);
  EXPECT_EQ(v->hsv, (std::vector<double>{1.0, 2.5}));
  std::optional<DecodeError> err;
  // The path of a list error includes the index, counted from zero: the string is the second
  // entry, hence hsv[1].
  EXPECT_FALSE(tryDecodeText<V>(R"({"hsv":[1,"2"]})", &err));
  EXPECT_EQ(err->path(), "hsv[1]");
  // Integer fields take neither a boolean nor a fraction; nothing is converted or rounded.
  EXPECT_FALSE(tryDecodeText<V>(R"({"on":true})"));
  EXPECT_FALSE(tryDecodeText<V>(R"({"b":1.5})"));
}

TEST(Cmd, IdsNeverRepeatWithinOneSecond) {
  const auto pinned = dizodi::SystemTime(std::chrono::seconds(0x66000000));
  // With the clock standing still, the time alone cannot tell the 50 ids apart, so the id source
  // has to step past the last one issued.
  dizodi::test::ScopedWallClock clock(pinned);
  std::set<std::string> ids;
  std::string previous;
  for (int i = 0; i < 50; ++i) {
    // An absent id is what makes the constructor issue one; the last part of this test passes an
    // id and gets it back unchanged.
    KVXCmd c(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
             std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(c.id);
    EXPECT_EQ(c.id->size(), 8u);
    EXPECT_GT(*c.id, previous);  // fixed width: text order is number order
    previous = *c.id;
    ids.insert(*c.id);
  }
  EXPECT_EQ(ids.size(), 50u);
  // The lower bound is not an equality, because ids issued earlier in the process may already have
  // pushed the source past the pinned second.
  EXPECT_GE(*ids.begin(), "66000000");
  // A later clock is followed again once it passes the ids issued (measured
  // from the last one: the id source lives as long as the process).
  const auto later = std::stoll(previous, nullptr, 16) + 0x100;
  // The new time is 256 seconds past the last id. If that was 66000031, the clock now stands at
  // 66000131 and the next id must be exactly that.
  clock.set(dizodi::SystemTime(std::chrono::seconds(later)));
  // Eight lower-case hex digits and the terminating zero.
  char expected[9];
  std::snprintf(expected, sizeof expected, "%08llx", static_cast<unsigned long long>(later));
  EXPECT_EQ(KVXCmd::makeCommandId(), expected);

  KVXCmd given(1, 2, 3, 4, 5, 6, "mine", 7, std::nullopt, std::nullopt, 8);
  EXPECT_EQ(given.id, "mine");
  EXPECT_EQ(given.toJson().dump(),
            R"({"delay":1,"fTime":2,"mTime":3,"rTime":4,"tTime":5,"deviceType":6,"id":"mine","targetTo":7,"smid":8})");
  EXPECT_FALSE(tryDecodeText<KVXCmd>("{}")->id);  // decoding never makes an id
}

TEST(Cmd, DecodeEqualityAndHash) {
  const char* text =
      R"({"delay":0,"id":"c1","targetTo":1,"targets":{"dev-1":[{"id":"dev-1","elements":[1,2],"cinf":"00140102"}]},)"
      R"("value":{"on":1,"type":1},"smid":12,"extra":"ignored"})";
  auto c = tryDecodeText<KVXCmd>(text);
  ASSERT_TRUE(c);
  // The map is reached through the optional below, so the test stops here if it is empty.
  ASSERT_TRUE(c->targets);
  EXPECT_EQ(c->targets->at("dev-1").at(0).cinf, "00140102");
  EXPECT_EQ(
      c->toJson().dump(),
      R"({"delay":0,"id":"c1","targetTo":1,"targets":{"dev-1":[{"elements":[1,2],"id":"dev-1","cinf":"00140102"}]},)"
      R"("value":{"on":1,"type":1},"smid":12})");

  // Commands compare by id: changing delay and dropping value leaves the copy equal, and the hash
  // has to agree because equal keys must hash alike in unordered containers. Removing the id
  // breaks equality, yet two commands that both lack one are equal.
  KVXCmd other = *c;
  other.delay = 99;
  other.value.reset();
  EXPECT_EQ(other, *c);
  EXPECT_EQ(std::hash<KVXCmd>{}(other), std::hash<KVXCmd>{}(*c));
  other.id.reset();
  EXPECT_NE(other, *c);
  EXPECT_EQ(KVXCmd{}, KVXCmd{});

  std::optional<DecodeError> err;
  EXPECT_FALSE(tryDecodeText<KVXCmd>(R"({"targets":{"a":[{"srcAddr":"1"}]}})", &err));
  // The path names the map key and then the list index, so a failure deep inside the targets can
  // be traced to one field.
  EXPECT_EQ(err->path(), "targets.a[0].srcAddr");
  EXPECT_FALSE(tryDecodeText<KVXCmd>(R"({"value":{"type":"1"}})", &err));
  EXPECT_EQ(err->path(), "value.type");
}

TEST(Scenario, EqualityLooksAtUuidLabelAndCommandCount) {
  KVXCmd a, b;
  a.id = "a";
  b.id = "b";
  // Both scenarios hold one command, but under different keys and with different ids, and only one
  // has a desc. They are still equal, since the number of commands counts and not their content.
  KVXScenario s1{.label = "Night", .cmds = std::map<std::string, KVXCmd>{{"1", a}}, .uuid = "s"};
  KVXScenario s2{.label = "Night", .desc = "x"};
  s2.uuid = "s";
  s2.cmds = std::map<std::string, KVXCmd>{{"9", b}};
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(std::hash<KVXScenario>{}(s1), std::hash<KVXScenario>{}(s2));
  s2.cmds->emplace("10", a);
  EXPECT_NE(s1, s2);
  KVXScenario noCmds{.label = "Night", .uuid = "s"};
  KVXScenario emptyCmds{.label = "Night", .cmds = std::map<std::string, KVXCmd>{}, .uuid = "s"};
  // An absent command map and an empty one are different states, although neither holds a command.
  EXPECT_NE(noCmds, emptyCmds);
  KVXScenario relabelled{.label = "Day", .uuid = "s"};
  EXPECT_NE(noCmds, relabelled);
  // The label takes part in equality but not in the hash. That is allowed: unequal scenarios may
  // share a hash, equal ones may not differ in it.
  EXPECT_EQ(std::hash<KVXScenario>{}(noCmds), std::hash<KVXScenario>{}(relabelled));

  auto decoded = tryDecodeText<KVXScenario>(R"({"locationID":"L","label":"x","cmds":{}})");
  ASSERT_TRUE(decoded);
  // The key is "locationId"; the spelling with a capital D is treated as unknown and is not
  // written back.
  EXPECT_FALSE(decoded->locationID);
  EXPECT_EQ(decoded->toJson().dump(), R"({"label":"x","cmds":{}})");
  // One bad command fails the whole scenario instead of being skipped.
  EXPECT_FALSE(tryDecodeText<KVXScenario>(R"({"cmds":{"1":{"id":5}}})"));
}

// Every key of a command and of a scenario, given out of order: written back
// in key order, present keys only.
TEST(Scenario, CommandsAndScenariosEncodeInKeyOrderAndRoundTrip) {
  using dizodi::test::reencoded;
  struct Case {
    // A plain function pointer lets commands and scenarios share one table, since both
    // instantiations of the template have the same signature.
    std::string (*reencode)(const std::string&);
    const char* in;
    const char* out;
  };
  // The short rows separate null from empty: a null key disappears, while an empty object is kept
  // and written as {}.
  const Case cases[] = {
      {&reencoded<KVXCmd>,
       R"({"smid": 9, "value": {"type": 1, "on": 1}, "targets": {"d": [{"id": "d"}]}, "targetTo": 1, "id": "c",)"
       R"( "deviceType": 2, "tTime": 5, "rTime": 4, "mTime": 3, "fTime": 2, "delay": 1})",
       R"({"delay":1,"fTime":2,"mTime":3,"rTime":4,"tTime":5,"deviceType":2,"id":"c","targetTo":1,)"
       R"("targets":{"d":[{"id":"d"}]},"value":{"on":1,"type":1},"smid":9})"},
      {&reencoded<KVXCmd>, R"({"value": {}, "delay": null, "targets": {}})", R"({"targets":{},"value":{}})"},
      {&reencoded<KVXScenario>,
       R"({"desc": "d", "uuid": "s", "updatedAt": "u", "createdAt": "c", "userId": "us", "cmds": {"1": {"id": "c"}},)"
       R"( "ownerType": 2, "ownerId": "o", "locationId": "L", "label": "x"})",
       R"({"label":"x","locationId":"L","ownerId":"o","ownerType":2,"cmds":{"1":{"id":"c"}},"userId":"us",)"
       R"("createdAt":"c","updatedAt":"u","uuid":"s","desc":"d"})"},
      {&reencoded<KVXScenario>, R"({"desc": null, "uuid": "s"})", R"({"uuid":"s"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reencode(c.in), c.out) << c.in;
}

TEST(Automation, DecodeEncodeTable) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: fails
  };
  // Keys match by exact spelling, so "deviceID" and "eventEXT" are dropped and the second row
  // encodes as {}. A wrong type fails the whole automation, also when it sits inside eventExt or a
  // command.
  const Case cases[] = {
      {R"({})", R"({})"},
      {R"({"userId":null,"deviceID":"d","eventEXT":{}})", R"({})"},
      {R"({"eventExt":{"val3":5}})", R"({"eventExt":{"val3":5}})"},
      {R"({"cmds":{}})", R"({"cmds":{}})"},
      {R"({"uuid":"a","updatedAt":"u","createdAt":"c","val2":2,"val1":1,"event":5,"element":1,"deviceId":"d",)"
       R"("eventExt":{"val1":1,"event":2,"element":3,"deviceId":"e","mac":"m"},"locationId":"L","userId":"us"})",
       R"({"userId":"us","locationId":"L","eventExt":{"mac":"m","deviceId":"e","element":3,"event":2,"val1":1},)"
       R"("deviceId":"d","element":1,"event":5,"val1":1,"val2":2,"createdAt":"c","updatedAt":"u","uuid":"a"})"},
      {R"({"element":"1"})", nullptr},
      {R"({"element":1.5})", nullptr},
      {R"({"eventExt":{"val3":"5"}})", nullptr},
      {R"({"cmds":{"x":{"delay":"1"}}})", nullptr},
  };
  for (const auto& c : cases) {
    auto a = tryDecodeText<KVXAutomation>(c.in);
    // Stopping on a mismatch guarantees that c.out is not null when it is compared below.
    ASSERT_EQ(a.has_value(), c.out != nullptr) << c.in;
    if (a) {
      EXPECT_EQ(a->toJson().dump(), c.out) << c.in;
    }
  }
  // The member is spelled eventEXT but its JSON key is "eventExt".
  KVXAutomation built{.eventEXT = KVXAutomationEventEXT{.val3 = 5}};
  EXPECT_EQ(built.toJson().dump(), R"({"eventExt":{"val3":5}})");
}

}  // namespace
