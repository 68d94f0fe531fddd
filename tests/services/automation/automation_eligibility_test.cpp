// What fits an automation: the four tables over the fixture catalogue and
// product models given per case.
#include "dizodi/services/automation/automation_eligibility.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/catalogue_fixture.h"

namespace {

using namespace dizodi::automation;
using Kind = KVXAutomationEventType;
using Models = std::vector<KVXProductModel>;

// Product ids of the fixture catalogue.
constexpr const char* kSwitch = "FXBMSWIT00514505";
constexpr const char* kSwitching = "FXBMSWIT63803295";  // the one BM_Switching id
constexpr const char* kPlug = "FXBMPLUG91343715";
constexpr const char* kBulb = "FXBMLIGH07827652";
constexpr const char* kDoor = "FXBMDOOR60022534";
constexpr const char* kMotionLight = "FXZB1604332311";
constexpr const char* kTempHum = "FXZB17683014";
constexpr const char* kPresence = "8438EFE28B3905C5";
constexpr const char* kDongle = "FXZB397279809";

// A nullopt productID stays null in the device, which the row about a missing id needs. A label
// left out becomes an empty text, not null.
KVXDevice deviceOfProduct(std::optional<std::string> productID, std::string label = "") {
  KVXDevice d;
  d.productID = std::move(productID);
  d.label = std::move(label);
  return d;
}

// Three shapes come out of this: nullopt leaves the model without extra info, an empty list gives
// extra info without codes, and a filled list keeps its codes in the order written. That order
// matters, since the answers below follow it.
KVXProductModel model(std::optional<std::string> productID, std::optional<std::vector<std::int64_t>> features) {
  KVXProductModel m;
  m.productID = std::move(productID);
  if (features) {
    m.kvxProductExtraInfo = KVXProductModelExtraInfo{};
    m.kvxProductExtraInfo->eventFeatures = std::move(features);
  }
  return m;
}

// Joins the case names in list order, so that one text comparison checks content, order and
// repeats together. An empty list gives an empty text.
template <class E>
std::string names(const std::vector<E>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : " ") + std::string(dizodi::caseName(v));
  return out;
}

// Chosen over the template for trigger values, because a non-template function wins on an equal
// match. These values carry a kind and, for some kinds, a payload worth showing.
std::string names(const std::vector<KVXSmartTriggerEventType>& values) {
  // Indexed by the numeric value of kind(), so the names have to stay in the order of
  // KVXSmartTriggerEventType::Case, with one entry per case. A case inserted in the middle would
  // shift the names after it.
  static const char* const kCases[] = {"OPEN_CLOSE",
                                       "OPENCLOSE_MODE_CLOSE",
                                       "OPENCLOSE_MODE_OPEN",
                                       "OPENCLOSE_MODE_STOP",
                                       "OPENCLOSE_MODE_MOVING",
                                       "BTN_PRESS",
                                       "BTN_PRESS_SINGLE",
                                       "BTN_PRESS_DOUBLE",
                                       "BTN_PRESS_LONG",
                                       "LOCK_UNLOCK",
                                       "DOOR_LOCKED",
                                       "DOOR_UNLOCKED",
                                       "MOTION",
                                       "NO_MOTION",
                                       "MOTION_STATE_CHANGE",
                                       "ON_OFF",
                                       "ON",
                                       "OFF",
                                       "FIRE_ALARM",
                                       "SMOKE_EVENT",
                                       "LUX",
                                       "PRESENCE",
                                       "NON_PRESENCE",
                                       "PRESENCE_CHANGE"};
  std::string out;
  for (const auto& v : values) {
    out += (out.empty() ? "" : " ") + std::string(kCases[static_cast<int>(v.kind())]);
    // The payload is shown for these two kinds alone: LUX with 0 reads LUX(0) and PRESENCE with 1
    // reads PRESENCE(1), while the other kinds give the bare name.
    if (v.kind() == KVXSmartTriggerEventType::Case::LUX || v.kind() == KVXSmartTriggerEventType::Case::PRESENCE) {
      out += "(" + std::to_string(v.payload()) + ")";
    }
  }
  return out;
}

std::string labels(const std::vector<KVXDevice>& devices) {
  std::string out;
  for (const auto& d : devices) out += (out.empty() ? "" : " ") + d.label.value_or("?");
  return out;
}

class AutomationEligibility : public ::testing::Test {
 protected:
  // The eligibility functions take no catalogue as an argument, so the fixture one has to be in
  // place before the first call.
  void SetUp() override { dizodi::test::loadFixtureCatalogue(); }
};

TEST_F(AutomationEligibility, TablesOfKindsDevicesStatesAndTriggerValues) {
  // Switch, plug, bulb and dongle all carry the same list {1}, so where their answers differ, the
  // product decides and not the feature codes. The motion sensor lists 53 before 51, which sets
  // the order of its answers.
  const Models models = {
      model(kSwitch, {{1}}),       model(kSwitching, {{60}}),
      model(kPlug, {{1}}),         model(kBulb, {{1}}),
      model(kDoor, {{51}}),        model(kMotionLight, {{53, 51}}),
      model(kTempHum, {{49, 48}}), model(kPresence, {{1, 54, 70}}),
      model(kDongle, {{1}}),
  };
  // The list has entries, but they yield no kind. This tells a check for having features apart
  // from a check for known ones.
  const auto onlyOdd = Models{model(kSwitch, {{0, 9999}})};
  // The id occurs twice with the usable entry second. An empty answer shows that the lookup stops
  // at the first match and does not search on.
  const auto featurelessFirst = Models{model(kSwitch, {{}}), model(kSwitch, {{1}})};
  const auto noExtraFirst = Models{model(kSwitch, std::nullopt), model(kSwitch, {{1}})};
  // This device and the next share a productID and differ only in the attached productInfo. Both
  // find code 60 in buttons through that productID, so a difference in their answers can only stem
  // from the productInfo.
  KVXDevice switching = deviceOfProduct("FXBMSWITANYTHING");
  switching.productInfo = model(kSwitching, std::nullopt);
  KVXDevice otherButton = deviceOfProduct("FXBMSWITANYTHING");
  otherButton.productInfo = model(kSwitch, std::nullopt);
  const Models buttons = {model("FXBMSWITANYTHING", {{60}})};

  // The answer is a function so that each row is evaluated in the loop at the end, under its own
  // name. The lambdas capture the locals above by reference, so the table must not outlive this
  // test.
  struct Case {
    const char* name;
    std::function<std::string()> answer;
    std::string expected;
  };
  const Case cases[] = {
      // Kinds a set of devices can start.
      {"no devices", [&] { return names(getListAutomationSupportFor({}, models)); }, ""},
      {"no product models", [&] { return names(getListAutomationSupportFor({deviceOfProduct(kSwitch)}, {})); }, ""},
      {"a light is not asked", [&] { return names(getListAutomationSupportFor({deviceOfProduct(kBulb)}, models)); },
       ""},
      {"a switch", [&] { return names(getListAutomationSupportFor({deviceOfProduct(kSwitch)}, models)); },
       "StateChange StairSwitch"},
      {"a plug", [&] { return names(getListAutomationSupportFor({deviceOfProduct(kPlug)}, models)); }, "StateChange"},
      {"motion (53) then door (51)",
       [&] { return names(getListAutomationSupportFor({deviceOfProduct(kMotionLight)}, models)); },
       "MotionEvent Notification DoorState"},
      {"two door sensors, each kind once",
       [&] {
         // One door sensor gives DoorState and Notification, and the second adds nothing new. The
         // row before works alike: 53 brings MotionEvent and Notification, then 51 adds only
         // DoorState, as Notification is already listed.
         return names(getListAutomationSupportFor({deviceOfProduct(kDoor), deviceOfProduct(kDoor)}, models));
       },
       "DoorState Notification"},
      {"codes 0 and 9999 add nothing",
       [&] { return names(getListAutomationSupportFor({deviceOfProduct(kSwitch)}, onlyOdd)); }, ""},
      {"the first model with the id has no features",
       [&] { return names(getListAutomationSupportFor({deviceOfProduct(kSwitch)}, featurelessFirst)); }, ""},

      // Event states.
      {"a light is answered like any device",
       [&] { return names(getListEventStateSupportOf(deviceOfProduct(kBulb), Kind::StateChange, models)); },
       "OnOff On Off"},
      {"temperature and humidity under TempEvent",
       [&] { return names(getListEventStateSupportOf(deviceOfProduct(kTempHum), Kind::TempEvent, models)); },
       "TempGE TempIN TempLE HumidGE HumidIN HumidLE"},
      {"HumidEvent gets no state",
       [&] { return names(getListEventStateSupportOf(deviceOfProduct(kTempHum), Kind::HumidEvent, models)); }, ""},
      {"motion under StateChange: only the door",
       [&] { return names(getListEventStateSupportOf(deviceOfProduct(kMotionLight), Kind::StateChange, models)); },
       "DoorOpenClose DoorOpen DoorClose"},
      {"motion under Notification",
       [&] { return names(getListEventStateSupportOf(deviceOfProduct(kMotionLight), Kind::Notification, models)); },
       "Motion DoorOpenClose DoorOpen DoorClose"},
      {"motion under MotionEvent",
       [&] { return names(getListEventStateSupportOf(deviceOfProduct(kMotionLight), Kind::MotionEvent, models)); },
       "Motion NoMotionFromMotion DoorOpenClose DoorOpen DoorClose"},
      {"states: no extra info on the first model",
       [&] { return names(getListEventStateSupportOf(deviceOfProduct(kSwitch), Kind::StateChange, noExtraFirst)); },
       ""},

      // Trigger values.
      {"a switch",
       [&] {
         return names(
             getListTriggerCmdValueTypesSupportOf(deviceOfProduct(kSwitch), Kind::StateChange, std::nullopt, models));
       },
       "ON_OFF ON OFF"},
      {"a switch, self-reverse",
       [&] {
         // Compared with the row above, self-reverse drops the combined value ON_OFF and keeps the
         // two definite ones.
         return names(getListTriggerCmdValueTypesSupportOf(deviceOfProduct(kSwitch), Kind::SelfReverse,
                                                           KVXSmartAutomationType::TYPE_SELF_REVERSE, models));
       },
       "ON OFF"},
      {"a door sensor, self-reverse",
       [&] {
         // The kind is DoorState here, so self-reverse comes in through the type argument alone.
         // Code 51 also gives OPEN_CLOSE in the Notification row below; here that combined value
         // is left out.
         return names(getListTriggerCmdValueTypesSupportOf(deviceOfProduct(kDoor), Kind::DoorState,
                                                           KVXSmartAutomationType::TYPE_SELF_REVERSE, models));
       },
       "OPENCLOSE_MODE_OPEN OPENCLOSE_MODE_CLOSE"},
      {"motion under Notification",
       [&] {
         return names(getListTriggerCmdValueTypesSupportOf(deviceOfProduct(kMotionLight), Kind::Notification,
                                                           std::nullopt, models));
       },
       "MOTION NO_MOTION MOTION_STATE_CHANGE OPEN_CLOSE OPENCLOSE_MODE_OPEN OPENCLOSE_MODE_CLOSE"},
      {"a presence sensor for LuxEvent loses on/off and LUX 0",
       [&] {
         // The sensor has codes 1, 54 and 70 but gets neither the on/off values nor LUX(0). The
         // next row gives a plug the same codes and gets all seven values, so the cut depends on
         // the product.
         return names(
             getListTriggerCmdValueTypesSupportOf(deviceOfProduct(kPresence), Kind::LuxEvent, std::nullopt, models));
       },
       "PRESENCE_CHANGE PRESENCE(1) NON_PRESENCE"},
      {"the same features on a plug",
       [&] {
         Models plugged = {model(kPlug, {{1, 54, 70}})};
         return names(
             getListTriggerCmdValueTypesSupportOf(deviceOfProduct(kPlug), Kind::LuxEvent, std::nullopt, plugged));
       },
       "ON_OFF ON OFF LUX(0) PRESENCE_CHANGE PRESENCE(1) NON_PRESENCE"},
      {"the switch model without a long press",
       [&] { return names(getListTriggerCmdValueTypesSupportOf(switching, Kind::SwitchScene, std::nullopt, buttons)); },
       "BTN_PRESS_SINGLE BTN_PRESS_DOUBLE"},
      {"another button model",
       [&] {
         return names(getListTriggerCmdValueTypesSupportOf(otherButton, Kind::SwitchScene, std::nullopt, buttons));
       },
       "BTN_PRESS_SINGLE BTN_PRESS_DOUBLE BTN_PRESS_LONG"},
      {"values: featureless first model",
       [&] {
         return names(getListTriggerCmdValueTypesSupportOf(deviceOfProduct(kSwitch), Kind::StateChange, std::nullopt,
                                                           featurelessFirst));
       },
       ""},

      // Devices that fit a kind.
      {"lights and dongles never, a plug only for SelfReverse, in order with repeats",
       [&] {
         // The plug is in twice to show that repeats are kept. StateChange leaves just the switch,
         // although getListAutomationSupportFor names StateChange for a plug: the two functions
         // are not each other's inverse.
         const std::vector<KVXDevice> from = {deviceOfProduct(kBulb, "bulb"), deviceOfProduct(kDongle, "dongle"),
                                              deviceOfProduct(kPlug, "plug"), deviceOfProduct(kSwitch, "switch"),
                                              deviceOfProduct(kPlug, "plug")};
         return labels(getListDevicesSupport(Kind::StateChange, from, models)) + " | " +
                labels(getListDevicesSupport(Kind::SelfReverse, from, models));
       },
       "switch | plug switch plug"},
      {"a switch with only unknown codes fits, one with none does not",
       [&] {
         // Codes 0 and 9999 add no kind in getListAutomationSupportFor, yet here a list with
         // entries is enough to let the switch through. With the featureless first model, the half
         // after the bar stays empty.
         return labels(getListDevicesSupport(Kind::StairSwitch, {deviceOfProduct(kSwitch, "switch")}, onlyOdd)) +
                " | " +
                labels(
                    getListDevicesSupport(Kind::StairSwitch, {deviceOfProduct(kSwitch, "switch")}, featurelessFirst));
       },
       "switch | "},
      {"HumidEvent fits nothing",
       [&] { return labels(getListDevicesSupport(Kind::HumidEvent, {deviceOfProduct(kTempHum, "th")}, models)); }, ""},
      {"no productID never fits, even against a model without id",
       [&] {
         // Two empty optionals compare equal, so a plain comparison of ids would match this model
         // to the device without one. The empty answer shows that a missing productID is turned
         // away regardless.
         Models anonymous = {model(std::nullopt, {{1}})};
         return labels(getListDevicesSupport(Kind::StateChange, {deviceOfProduct(std::nullopt, "x")}, anonymous));
       },
       ""},
      {"no product models",
       [&] { return labels(getListDevicesSupport(Kind::StairSwitch, {deviceOfProduct(kSwitch)}, {})); }, ""},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the row name tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(c.answer(), c.expected) << c.name;

  // A motion-and-light sensor fits exactly three kinds.
  std::vector<std::string> fitting;
  // Going through the enum's own case list also catches a kind that fits without being expected.
  for (const auto& entry : dizodi::EnumTraits<Kind>::cases) {
    if (!getListDevicesSupport(entry.value, {deviceOfProduct(kMotionLight)}, models).empty()) {
      fitting.emplace_back(dizodi::caseName(entry.value));
    }
  }
  // DoorState is missing although getListAutomationSupportFor lists it for this sensor, and
  // LuxEvent is here although that function leaves it out. The order is that of the enum's case
  // list.
  EXPECT_EQ(fitting, (std::vector<std::string>{"MotionEvent", "LuxEvent", "Notification"}));
}

}  // namespace
