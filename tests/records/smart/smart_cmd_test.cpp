/*
 * Checks smart commands, whose action is stored as a plain number array and read or written as a
 * typed KVXSmartCmdType. The first number selects the kind and the others are its arguments;
 * cmdType reads the array and setCmdType replaces it. KVXSmartCmd holds such values in cmds, keyed
 * by text such as "1", and is checked for its JSON form and for equality by uuid. The last test
 * builds commands for a device, which needs the product catalogue and the device cache to be
 * loaded first.
 */
#include "dizodi/records/smart/smart_cmd.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <unordered_set>

#include "dizodi/core/json.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/cache/data_manager.h"

#include "support/catalogue_fixture.h"
#include "support/lookup_cache.h"

namespace {

using dizodi::json::tryDecodeText;
using T = KVXSmartCmdType;
using List = std::vector<std::int64_t>;

// Sets the array directly, without setCmdType, so that reading can be tested on arrays the writer
// never produces.
KVXSmartCmdValue withCmd(std::optional<List> cmd) {
  KVXSmartCmdValue v;
  v.cmd = std::move(cmd);
  return v;
}

// Missing arguments fall back to defaults and extra ones are ignored: {1} reads as off, and {2, 2,
// 9} as stop. An unknown first number, an empty array or no array at all gives no kind.
TEST(SmartCmdType, ReadingTheArray) {
  struct Case {
    std::optional<List> cmd;
    std::optional<T> expected;
  };
  T::controlAirConditioner acDefault{
      false, KVXIrAcModeType::AC_MODE_AUTO, 0, KVXIrAcFanType::FAN_SPEED_AUTO, KVXIrAcSwingType::FAN_SWING_AUTO, 0};
  // Mode 9 is present but unknown and reads as empty, whereas the fan and swing after it are
  // missing and read as AUTO. The swing 7 in the next value follows the same rule.
  T::controlAirConditioner noMode{
      true, std::nullopt, 0, KVXIrAcFanType::FAN_SPEED_AUTO, KVXIrAcSwingType::FAN_SWING_AUTO, 0};
  T::controlAirConditioner noSwing{
      true, KVXIrAcModeType::AC_MODE_COOLING, 24, KVXIrAcFanType::FAN_SPEED_NORMAL, std::nullopt, 0};
  const Case cases[] = {
      {List{1, 1}, T::onOff{true}},
      {List{1, 2}, T::onOff{false}},
      {List{1}, T::onOff{false}},
      {List{2}, T::openClose{KVXOpenCloseValue::close}},
      {List{2, 1}, T::openClose{KVXOpenCloseValue::open}},
      {List{2, 2, 9}, T::openClose{KVXOpenCloseValue::stop}},
      {List{4, 2}, T::startStop{KVXStartStopValue::runAction}},
      {List{4, 1}, T::startStop{KVXStartStopValue::start}},
      {List{4, 7}, T::startStop{KVXStartStopValue::stop}},
      {List{30, 50}, T::brightnessKelvin{50, std::nullopt}},
      {List{30, 50, 3000}, T::brightnessKelvin{50, 3000}},
      {List{31, 120}, T::color{120.0, 0.0, 0.0}},
      {List{310}, T::switchingOnOff{}},
      {List{311, 0}, T::syncOnOffState{}},
      {List{312, 0}, T::syncReverseOnOffState{}},
      {List{320}, T::changeBrightness{true}},
      {List{321}, T::changeBrightness{false}},
      {List{322}, T::changeKelvin{true}},
      {List{323}, T::changeKelvin{false}},
      {List{257, 0, 0, 0, 0, 0, 0}, acDefault},
      {List{257, 1, 9}, noMode},
      {List{257, 1, 1, 24, 2, 7}, noSwing},
      {List{65280}, T::actWithGenericNumber{0}},
      {List{65280, 42}, T::actWithGenericNumber{42}},
      {List{3, 1}, std::nullopt},  // LOCK_UNLOCK has no kind
      {List{0}, std::nullopt},
      {List{99999}, std::nullopt},
      {List{}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The guard matters because front() on an empty vector is undefined; -1 stands for both a
    // missing and an empty array.
    EXPECT_EQ(withCmd(c.cmd).cmdType(), c.expected) << (c.cmd && !c.cmd->empty() ? c.cmd->front() : -1);
  }
}

// Writing is stricter than reading for brightness: {30, 50} reads back without a kelvin value, but
// a kind without one cannot be written. Colour parts are cut toward zero, so 120.9 becomes 120 and
// -3.7 becomes -3, and a missing part becomes 0.
TEST(SmartCmdType, WritingTheArray) {
  struct Case {
    T kind;
    std::optional<List> expected;
  };
  const Case cases[] = {
      {T::openClose{KVXOpenCloseValue::stop}, List{2, 2}},
      {T::onOff{true}, List{1, 1}},
      {T::brightnessKelvin{50, 2700}, List{30, 50, 2700}},
      {T::brightnessKelvin{50, std::nullopt}, std::nullopt},
      {T::color{120.9, -3.7, std::nullopt}, List{31, 120, -3, 0}},
      {T::switchingOnOff{}, List{310}},
      {T::syncOnOffState{}, List{311, 0}},
      {T::syncReverseOnOffState{}, List{312, 0}},
      {T::changeBrightness{true}, List{320}},
      {T::changeBrightness{false}, List{321}},
      {T::changeKelvin{true}, List{322}},
      {T::changeKelvin{false}, List{323}},
      {T::controlAirConditioner{}, List{257, 0, 0, 0, 0, 0, 0}},
      {T::controlAirConditioner{true, KVXIrAcModeType::UNKNOW, 26, KVXIrAcFanType::FAN_SPEED_DISABLE,
                                KVXIrAcSwingType::FAN_SWING_HIGH, 5},
       List{257, 1, -1, 26, 7, 3, 5}},
      {T::startStop{KVXStartStopValue::start}, List{4, 1}},
      {T::actWithGenericNumber{7}, List{65280, 7}},
  };
  for (const auto& c : cases) {
    KVXSmartCmdValue v(c.kind, 3, std::nullopt);
    EXPECT_EQ(v.cmd, c.expected) << v.toJson().dump();
    EXPECT_EQ(v.delay, 3);
  }
  // Writing nothing keeps the array.
  auto v = withCmd(List{1, 1});
  v.setCmdType(std::nullopt);
  EXPECT_EQ(v.cmd, (List{1, 1}));
  // A kind that cannot be written for lack of an argument leaves the old array in place, just as
  // no kind does.
  v.setCmdType(T::brightnessKelvin{std::nullopt, 2700});
  EXPECT_EQ(v.cmd, (List{1, 1}));
}

// Converting a double outside the range of int64 is undefined in C++, so such a colour must be
// caught before the cast. Unlike a missing brightness, it clears the array.
TEST(SmartCmdType, ColourWithoutAnIntegerFormIsNotSent) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(),
                        1e19,
                        -1e300,
                        9223372036854775808.0};
  for (double x : bad) {
    // Starting from a valid array shows that the old command is removed, not just left unwritten.
    auto v = withCmd(List{1, 1});
    v.setCmdType(T::color{10.0, x, 1.0});
    EXPECT_FALSE(v.cmd) << x;
    EXPECT_FALSE(v.cmdType()) << x;
  }
  auto edge = withCmd(std::nullopt);
  // The negative limit is exactly the smallest int64, so it still has an integer form and is
  // accepted.
  edge.setCmdType(T::color{-9223372036854775808.0, 0.0, 0.0});
  EXPECT_EQ(edge.cmd, (List{31, std::numeric_limits<std::int64_t>::min(), 0, 0}));
}

TEST(SmartCmdType, EqualityHashAndSupportLists) {
  EXPECT_EQ(T(T::color{1.0, std::nullopt, 2.0}), T(T::color{1.0, std::nullopt, 2.0}));
  // A missing part and 0.0 are different kinds here, although both are written to the array as 0.
  EXPECT_NE(T(T::color{1.0, std::nullopt, 2.0}), T(T::color{1.0, 0.0, 2.0}));
  // Both hold the same bool, so equality must also compare which kind it is.
  EXPECT_NE(T(T::changeKelvin{true}), T(T::changeBrightness{true}));
  // The repeated onOff{true} collapses, leaving three entries; this needs equal kinds to have
  // equal hashes.
  std::unordered_set<T> set{T::onOff{true}, T::onOff{true}, T::onOff{false}, T::controlAirConditioner{}};
  EXPECT_EQ(set.size(), 3u);

  // The position of an entry is part of the result, so the checks use indexes and not just
  // membership.
  auto onOff = T::getListCmdTypesSupportFor(KVXEventStateType::OnOff);
  ASSERT_EQ(onOff.size(), 7u);
  EXPECT_EQ(onOff[0], T(T::onOff{false}));
  EXPECT_EQ(onOff[3], T(T::syncReverseOnOffState{}));
  EXPECT_EQ(onOff[6], T(T::openClose{KVXOpenCloseValue::close}));
  auto press = T::getListCmdTypesSupportFor(KVXEventStateType::DoublePress);
  ASSERT_EQ(press.size(), 7u);
  EXPECT_EQ(press[3], T(T::changeKelvin{false}));
  EXPECT_EQ(press[4], T(T::changeBrightness{false}));
  EXPECT_EQ(T::getListCmdTypesSupportFor(KVXEventStateType::AcControl), std::vector<T>{T::controlAirConditioner{}});
  EXPECT_EQ(T::getListCmdTypesSupportFor(KVXEventStateType::StartStop),
            std::vector<T>{T::startStop{KVXStartStopValue::stop}});
  EXPECT_EQ(T::getListCmdTypesSupportFor(KVXEventStateType::ActGenericNumber),
            std::vector<T>{T::actWithGenericNumber{0}});
  for (auto state : {KVXEventStateType::Motion, KVXEventStateType::Start, KVXEventStateType::TempGE}) {
    EXPECT_EQ(T::getListCmdTypesSupportFor(state),
              (std::vector<T>{T::onOff{}, T::brightnessKelvin{}, T::color{}, T::openClose{}}));
  }
}

// Output follows a fixed key order whatever the input order, and absent fields are left out, while
// an empty cmds object is kept. Key names are case sensitive: smartID is ignored as unknown, so
// that row comes back as {}.
TEST(SmartCmd, DecodeEncodeTable) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: fails
  };
  const Case cases[] = {
      {R"({"uuid":"c"})", R"({"uuid":"c"})"},
      {R"({"cmds":{}})", R"({"cmds":{}})"},
      {R"({"cmds":{"1":{"cmd":[1,1]}}})", R"({"cmds":{"1":{"cmd":[1,1]}}})"},
      {R"({"linkType":2,"cfm":1,"extra":["a"],"uuid":"u","updatedAt":"up","createdAt":"cr","userId":"us","type":0,)"
       R"("targetId":"d","target":1,"smartId":"s","filter":3,"cmds":{"2":{"reversing":0,"delay":5,"cmd":[2,1]}}})",
       R"({"extra":["a"],"cfm":1,"cmds":{"2":{"cmd":[2,1],"delay":5,"reversing":0}},"filter":3,"linkType":2,)"
       R"("smartId":"s","target":1,"targetId":"d","type":0,"userId":"us","createdAt":"cr","updatedAt":"up","uuid":"u"})"},
      {R"({"smartID":"s","targetID":"d"})", R"({})"},
      {R"({"cmds":{"1":{"cmd":[1,"1"]}}})", nullptr},
      {R"({"cmds":[]})", nullptr},
      {R"({"extra":[1]})", nullptr},
      {R"({"filter":"3"})", nullptr},
  };
  for (const auto& c : cases) {
    auto cmd = tryDecodeText<KVXSmartCmd>(c.in);
    // Rows that should fail have no output text, and the ASSERT stops before a wrong result could
    // be compared with a null pointer.
    ASSERT_EQ(cmd.has_value(), c.out != nullptr) << c.in;
    if (cmd) {
      EXPECT_EQ(cmd->toJson().dump(), c.out) << c.in;
    }
  }
  auto one = tryDecodeText<KVXSmartCmd>(R"({"cmds":{"1":{"cmd":[1,1]}}})");
  const auto& value = one->cmds->at("1");
  EXPECT_EQ(value.cmdType(), T(T::onOff{true}));
  EXPECT_FALSE(value.delay || value.reversing);
}

// Only uuid decides equality and the hash, so a and b match despite different contents, and two
// commands without a uuid are equal too. A hash set would keep just one of them; compare toJson to
// detect changed contents.
TEST(SmartCmd, EqualByUuid) {
  KVXSmartCmd a = *tryDecodeText<KVXSmartCmd>(R"({"uuid":"x","cmds":{"1":{"cmd":[1,1]}}})");
  KVXSmartCmd b = *tryDecodeText<KVXSmartCmd>(R"({"uuid":"x","filter":2})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<KVXSmartCmd>{}(a), std::hash<KVXSmartCmd>{}(b));
  EXPECT_EQ(KVXSmartCmd{}, KVXSmartCmd{});
  EXPECT_NE(a, KVXSmartCmd{});

  // The constructor takes eleven arguments for thirteen fields; cfm and linkType are not among
  // them and stay absent.
  KVXSmartCmd built(std::nullopt, std::map<std::string, KVXSmartCmdValue>{}, 2, "s", 1, "d", 0, std::nullopt,
                    std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(built.cfm || built.linkType);
  EXPECT_EQ(built.toJson().dump(), R"({"cmds":{},"filter":2,"smartId":"s","target":1,"targetId":"d","type":0})");
}

}  // namespace

namespace {

// Provides a catalogue and a cache with two devices: one whose product is in the catalogue and one
// whose product is not. The lookup member is constructed before SetUp runs, so the cache is ready
// when the devices are stored.
class CachedDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    dizodi::test::loadFixtureCatalogue();
    KVXDevice sw;
    sw.uuid = "dev-switch";
    sw.productID = "fxbmswit00514505";  // catalogue ids match in any case
    KVXDevice unknown;
    unknown.uuid = "dev-unknown";
    unknown.productID = "NOSUCHPRODUCT01";
    lookup->setAllDevices({unknown, sw});
  }

  dizodi::test::ScopedLookupCache lookup;
};

// The constructor finds the device in the cache, then its product in the catalogue, and stores the
// product category's raw value in filter, here 3 for SWITCH.
TEST_F(CachedDevices, CommandForOneDevice) {
  KVXSmartCmdValue on(T::onOff{true}, std::nullopt, std::nullopt);
  // The repeated "1" collapses because cmds is a map; both remaining keys receive the same value.
  KVXSmartCmd cmd("dev-switch", {"1", "1", "2"}, on);
  EXPECT_EQ(cmd.filter, dizodi::rawValue(KVXProductCategoryType::SWITCH));
  EXPECT_EQ(cmd.target, 1);
  EXPECT_EQ(cmd.targetID, "dev-switch");
  ASSERT_TRUE(cmd.cmds);
  EXPECT_EQ(cmd.cmds->size(), 2u);
  EXPECT_FALSE(cmd.type || cmd.uuid || cmd.smartID || cmd.cfm || cmd.linkType || cmd.extra || cmd.userID);
  EXPECT_EQ(cmd.toJson().dump(),
            R"({"cmds":{"1":{"cmd":[1,1]},"2":{"cmd":[1,1]}},"filter":3,"target":1,"targetId":"dev-switch"})");

  // Without a value the keys are dropped, but cmds is still an empty map and not absent, so it
  // would be written as {}.
  KVXSmartCmd noValue("dev-switch", {"1"}, std::nullopt);
  ASSERT_TRUE(noValue.cmds);
  EXPECT_TRUE(noValue.cmds->empty());

  // Each failed lookup gives filter 0 instead of an error: a device not in the cache, a cached one
  // with an unknown product, and an empty id.
  EXPECT_EQ(KVXSmartCmd("dev-elsewhere", {"1"}, on).filter, 0);
  EXPECT_EQ(KVXSmartCmd("dev-unknown", {"1"}, on).filter, 0);
  EXPECT_EQ(KVXSmartCmd("", {}, on).filter, 0);
}

}  // namespace
