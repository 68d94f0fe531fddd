/*
 * Decides what automations devices can take part in by combining two sources: the feature codes of
 * the product models, read through FeatureIndex, and the product type and category from the
 * catalogue. Three of the public functions walk a device's features through a switch and collect
 * what each one offers. The fourth, getListDevicesSupport, asks only whether there are features at
 * all and then goes by category. Nothing is kept between calls, so each result follows from the
 * arguments and the loaded catalogue.
 */
#include "dizodi/services/automation/automation_eligibility.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "dizodi/records/device/internal/mesh_light.h"
#include "dizodi/records/device/product_catalogue.h"

namespace {

using C = KVXCommandType;
using Kind = KVXAutomationEventType;
using State = KVXEventStateType;
using Trigger = KVXSmartTriggerEventType;
using Category = KVXProductCategoryType;
using dizodi::device::isMeshLight;

// The event features of each product id: those of the first model with that
// id, none when that model has none. Built once per call.
class FeatureIndex {
 public:
  // The index stores pointers into `products`, not copies, so that vector must stay alive and
  // unchanged for as long as the index is used.
  explicit FeatureIndex(const std::vector<KVXProductModel>& products) {
    for (const auto& model : products) {
      const auto& extra = model.kvxProductExtraInfo;
      // An empty feature list becomes null, the same as a missing one, so a non-null pointer
      // always leads to at least one code.
      const std::vector<std::int64_t>* features =
          extra && extra->eventFeatures && !extra->eventFeatures->empty() ? &*extra->eventFeatures : nullptr;
      // try_emplace leaves an existing key alone, which is what makes the first model win. Null is
      // stored as well: for models P1 without features and then P1 with some, the null entry
      // stays. Assigning through operator[] would let the last model win.
      byId_.try_emplace(model.productID, features);
    }
  }

  // The device's features as command types (codes naming none left out);
  // empty when it has none. `hasAny` tells whether the model lists any code.
  std::vector<C> of(const KVXDevice& device, bool* hasAny = nullptr) const {
    std::vector<C> out;
    auto it = byId_.find(device.productID);
    const bool found = it != byId_.end() && it->second;
    // Set before the codes are decoded, so the flag and the result can differ: a model whose codes
    // all name no command type gives true and an empty vector.
    if (hasAny) *hasAny = found;
    if (!found) return out;
    for (const auto code : *it->second) {
      if (auto type = dizodi::fromRawValue<C>(code)) out.push_back(*type);
    }
    return out;
  }

 private:
  // The key is the optional itself, so a missing id and an empty string are separate entries.
  std::map<std::optional<std::string>, const std::vector<std::int64_t>*> byId_;
};

// A missing product id is looked up as an empty string here, whereas FeatureIndex keeps the two
// apart.
std::optional<KVXProductType> catalogueTypeOf(const KVXDevice& device) {
  return getProductTypeBy(device.productID.value_or(std::string()));
}

// A device without a catalogue type gets no category, and an empty optional equals no Category
// value, so the comparisons made with this result simply fail for it.
std::optional<Category> categoryOf(const KVXDevice& device) {
  auto type = catalogueTypeOf(device);
  return type ? std::optional(productCategoryType(*type)) : std::nullopt;
}

// Searches the vector instead of using a set, because the result must keep the order in which
// values were first found.
template <class T>
void addOnce(std::vector<T>& out, T value) {
  if (std::ranges::find(out, value) == out.end()) out.push_back(value);
}

template <class T>
void addAllOnce(std::vector<T>& out, std::initializer_list<T> values) {
  for (const auto& v : values) addOnce(out, v);
}

// Unlike addAllOnce this keeps repeats, so two features offering the same value list it twice.
template <class T>
void append(std::vector<T>& out, std::initializer_list<T> values) {
  out.insert(out.end(), values);
}

// The categories that fit a kind, in the order they are tested.
std::vector<Category> categoriesFitting(Kind kind) {
  // Decides only which devices getListDevicesSupport returns. The kinds offered by
  // getListAutomationSupportFor come from feature codes instead, so a change to this table does
  // not reach them.
  switch (kind) {
    case Kind::StateChange:
      return {Category::SWITCH, Category::GATE, Category::PRESENSCE_SENSOR};
    case Kind::StairSwitch:
      return {Category::SWITCH};
    case Kind::SwitchScene:
      return {Category::SWITCH_SCENE};
    case Kind::DoorState:
      return {Category::DOOR_SENSOR};
    case Kind::MotionEvent:
      return {Category::MOTION_SENSOR, Category::MOTION_LUX_SENSOR};
    case Kind::LuxEvent:
      return {Category::LUX_SENSOR, Category::MOTION_LUX_SENSOR};
    case Kind::TempEvent:
      return {Category::TEMP_SENSOR};
    case Kind::HumidEvent:
      return {};
    case Kind::SmokeEvent:
      return {Category::SMOKE_SENSOR};
    case Kind::Notification:
      return {Category::MOTION_LUX_SENSOR, Category::DOOR_SENSOR, Category::SMOKE_SENSOR,
              Category::DOORLOCK,          Category::GATE,        Category::PRESENSCE_SENSOR};
    case Kind::SelfReverse:
      return {Category::SWITCH, Category::PLUG};
    case Kind::DoorLock:
      return {Category::DOORLOCK};
  }
  return {};
}

// True for the switch model that has no long press: the device's embedded
// model carries the one product id the catalogue lists for BM_Switching.
bool isSwitchWithoutLongPress(const KVXDevice& device) {
  // Reads the product model embedded in the device, not device.productID. Without that model the
  // answer is false, and the caller then offers the long press.
  if (!device.productInfo || !device.productInfo->productID) return false;
  const auto ids = getListProductIdOf(KVXProductType::BM_Switching);
  return std::ranges::find(ids, *device.productInfo->productID) != ids.end();
}

}  // namespace

namespace dizodi::automation {

// Kinds build up across all the devices. A switch with ONOFF followed by a door sensor with
// EVENT_DOOR gives StateChange, StairSwitch, DoorState, Notification; a motion sensor after them
// adds only MotionEvent, as Notification is already there.
std::vector<KVXAutomationEventType> getListAutomationSupportFor(const std::vector<KVXDevice>& devices,
                                                                const std::vector<KVXProductModel>& products) {
  std::vector<Kind> out;
  const FeatureIndex index(products);
  for (const auto& device : devices) {
    if (isMeshLight(catalogueTypeOf(device))) continue;
    for (const auto feature : index.of(device)) {
      switch (feature) {
        case C::ONOFF:
          addOnce(out, Kind::StateChange);
          // ONOFF alone gives StateChange; StairSwitch also needs the switch category, so a plug
          // with the same feature does not bring it.
          if (categoryOf(device) == Category::SWITCH) addOnce(out, Kind::StairSwitch);
          break;
        case C::EVENT_DOOR:
          addAllOnce(out, {Kind::DoorState, Kind::Notification});
          break;
        case C::EVENT_MOTION:
          addAllOnce(out, {Kind::MotionEvent, Kind::Notification});
          break;
        case C::EVENT_SMOKE:
          addAllOnce(out, {Kind::SmokeEvent, Kind::Notification});
          break;
        case C::SINGLE_PRESS:
        case C::LONG_PRESS:
        case C::DOUBLE_PRESS:
          addOnce(out, Kind::SwitchScene);
          break;
        default:
          break;
      }
    }
  }
  return out;
}

std::vector<KVXDevice> getListDevicesSupport(KVXAutomationEventType automationEventType,
                                             const std::vector<KVXDevice>& from,
                                             const std::vector<KVXProductModel>& products) {
  std::vector<KVXDevice> out;
  const FeatureIndex index(products);
  const auto fitting = categoriesFitting(automationEventType);
  for (const auto& device : from) {
    const auto type = catalogueTypeOf(device);
    // The missing type must be tested first, because the type is dereferenced here and again for
    // the category.
    if (!type || isMeshLight(type) || *type == KVXProductType::USB_Dongle) continue;
    bool hasFeatures = false;
    // Only the flag is wanted and the decoded list is dropped, so a model listing nothing but
    // unknown codes still qualifies.
    index.of(device, &hasFeatures);
    if (!hasFeatures) continue;
    if (std::ranges::find(fitting, productCategoryType(*type)) != fitting.end()) out.push_back(device);
  }
  return out;
}

std::vector<KVXEventStateType> getListEventStateSupportOf(const KVXDevice& device,
                                                          KVXAutomationEventType automationEventType,
                                                          const std::vector<KVXProductModel>& products) {
  std::vector<State> out;
  const Kind kind = automationEventType;
  // The index is a temporary that is gone before the first pass. That works because `of` returns
  // its own vector, which the loop keeps alive.
  for (const auto feature : FeatureIndex(products).of(device)) {
    switch (feature) {
      // Features without a test on `kind` offer their states whatever kind is asked for; the
      // measured ones and motion answer only to theirs.
      case C::ONOFF:
        append(out, {State::OnOff, State::On, State::Off});
        break;
      case C::EVENT_HUMID:
        if (kind == Kind::TempEvent) append(out, {State::HumidGE, State::HumidIN, State::HumidLE});
        break;
      case C::EVENT_TEMP:
        if (kind == Kind::TempEvent) append(out, {State::TempGE, State::TempIN, State::TempLE});
        break;
      case C::EVENT_DOOR:
        append(out, {State::DoorOpenClose, State::DoorOpen, State::DoorClose});
        break;
      case C::EVENT_MOTION:
        // For features EVENT_MOTION and EVENT_LUX, MotionEvent gives Motion and
        // NoMotionFromMotion, Notification gives Motion alone, and LuxEvent gives the two light
        // conditions.
        if (kind == Kind::MotionEvent) append(out, {State::Motion, State::NoMotionFromMotion});
        if (kind == Kind::Notification) append(out, {State::Motion});
        break;
      case C::EVENT_LUX:
        if (kind == Kind::LuxEvent) append(out, {State::LightCondGE, State::LightCondLE});
        break;
      case C::EVENT_SMOKE:
        append(out, {State::FireAlarm});
        break;
      case C::SINGLE_PRESS:
        append(out, {State::SinglePress});
        break;
      case C::LONG_PRESS:
        append(out, {State::LongPress});
        break;
      case C::DOUBLE_PRESS:
        append(out, {State::DoublePress});
        break;
      default:
        break;
    }
  }
  return out;
}

std::vector<KVXSmartTriggerEventType> getListTriggerCmdValueTypesSupportOf(
    const KVXDevice& device, KVXAutomationEventType automationEventType,
    std::optional<KVXSmartAutomationType> smartAutomationType, const std::vector<KVXProductModel>& products) {
  using T = Trigger::Case;
  std::vector<Trigger> out;
  // A missing subtype counts as not self-reverse. The flag matters for ONOFF and EVENT_DOOR, where
  // it drops the combined value: ONOFF gives ON_OFF, ON, OFF normally and ON, OFF for
  // self-reverse.
  const bool selfReverse = smartAutomationType == KVXSmartAutomationType::TYPE_SELF_REVERSE;
  for (const auto feature : FeatureIndex(products).of(device)) {
    switch (feature) {
      case C::ONOFF:
        if (!selfReverse) out.emplace_back(T::ON_OFF);
        // Trigger has to be named: the braces hold Case values, so deduction would find two
        // different types for the vector and the list.
        append<Trigger>(out, {T::ON, T::OFF});
        break;
      case C::OPEN_CLOSE:
        append<Trigger>(out, {T::OPEN_CLOSE, T::OPENCLOSE_MODE_OPEN, T::OPENCLOSE_MODE_CLOSE});
        break;
      case C::LOCK_UNLOCK:
        append<Trigger>(out, {T::LOCK_UNLOCK, T::DOOR_LOCKED, T::DOOR_UNLOCKED});
        break;
      case C::EVENT_DOOR:
        if (!selfReverse) out.emplace_back(T::OPEN_CLOSE);
        append<Trigger>(out, {T::OPENCLOSE_MODE_OPEN, T::OPENCLOSE_MODE_CLOSE});
        break;
      case C::EVENT_MOTION:
        append<Trigger>(out, {T::MOTION, T::NO_MOTION});
        if (automationEventType == Kind::Notification) out.emplace_back(T::MOTION_STATE_CHANGE);
        break;
      case C::EVENT_LUX:
        if (automationEventType == Kind::LuxEvent) out.push_back(Trigger::LUX(0));
        break;
      case C::EVENT_SMOKE:
        out.emplace_back(T::SMOKE_EVENT);
        break;
      case C::EVENT_BUTTON_PRESS:
        append<Trigger>(out, {T::BTN_PRESS_SINGLE, T::BTN_PRESS_DOUBLE});
        if (!isSwitchWithoutLongPress(device)) out.emplace_back(T::BTN_PRESS_LONG);
        break;
      case C::SINGLE_PRESS:
        out.emplace_back(T::BTN_PRESS_SINGLE);
        break;
      case C::LONG_PRESS:
        append<Trigger>(out, {T::BTN_PRESS_LONG, T::BTN_PRESS});
        break;
      case C::DOUBLE_PRESS:
        out.emplace_back(T::BTN_PRESS_DOUBLE);
        break;
      case C::EVT_PRESENCE_SINGLE_ZONE:
        append<Trigger>(out, {T::PRESENCE_CHANGE, Trigger::PRESENCE(1), T::NON_PRESENCE});
        break;
      default:
        break;
    }
  }
  // Runs after the loop because features come in any order. ONOFF with EVT_PRESENCE_SINGLE_ZONE
  // first collects six values, and PRESENCE_CHANGE, PRESENCE(1) and NON_PRESENCE remain, still in
  // that order.
  if (categoryOf(device) == Category::PRESENSCE_SENSOR) {
    std::erase_if(out, [](const Trigger& t) {
      return t.kind() == T::ON_OFF || t.kind() == T::ON || t.kind() == T::OFF || t == Trigger::LUX(0);
    });
  }
  return out;
}

}  // namespace dizodi::automation
