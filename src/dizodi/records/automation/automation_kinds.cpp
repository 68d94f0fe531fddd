/*
 * Provides the hash of a typed smart command, the list of command kinds offered for an event
 * state, and the typed form of seven command codes. The hash follows the equality of
 * KVXSmartCmdType by covering the case and its payload, so equal commands hash alike and can key
 * unordered containers.
 */
#include "dizodi/records/automation/automation_kinds.h"

using T = KVXSmartCmdType;

namespace {

// Folds v into seed in an order-dependent way, so the same parts in another order generally give
// another hash. With seed 0 and v 1 the result is 0x9e3779ba.
std::size_t mix(std::size_t seed, std::size_t v) { return seed ^ (v + 0x9e3779b9 + (seed << 6) + (seed >> 2)); }

template <class V>
std::size_t hashOf(const std::optional<V>& v) {
  // An absent value gets a constant while a present one is mixed from 1, which keeps an absent
  // brightness apart from a brightness of 0.
  if (!v) return 0x5bd1e995;
  if constexpr (std::is_enum_v<V>) {
    return mix(1, std::hash<std::int64_t>{}(static_cast<std::int64_t>(*v)));
  } else {
    return mix(1, std::hash<V>{}(*v));
  }
}

}  // namespace

std::size_t std::hash<KVXSmartCmdType>::operator()(const KVXSmartCmdType& t) const noexcept {
  // Starting from the case index separates kinds with equal payloads: onOff{false} starts at 1,
  // changeBrightness{false} at 7. Kinds without a payload match no branch below and keep the bare
  // index, such as 4 for switchingOnOff. A new case with a payload needs its own branch, or all
  // its values share one hash.
  std::size_t h = t.value().index();
  std::visit(
      [&h](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, T::openClose> || std::is_same_v<C, T::startStop>) {
          h = mix(h, static_cast<std::size_t>(dizodi::rawValue(c.value)));
        } else if constexpr (std::is_same_v<C, T::onOff>) {
          h = mix(h, c.isOn);
        } else if constexpr (std::is_same_v<C, T::changeBrightness> || std::is_same_v<C, T::changeKelvin>) {
          h = mix(h, c.isIncrease);
        } else if constexpr (std::is_same_v<C, T::brightnessKelvin>) {
          h = mix(mix(h, hashOf(c.b)), hashOf(c.k));
        } else if constexpr (std::is_same_v<C, T::color>) {
          h = mix(mix(mix(h, hashOf(c.h)), hashOf(c.s)), hashOf(c.v));
        } else if constexpr (std::is_same_v<C, T::controlAirConditioner>) {
          for (std::size_t part : {hashOf(c.isOn), hashOf(c.mode), hashOf(c.temperature), hashOf(c.fan),
                                   hashOf(c.swing), hashOf(c.other)}) {
            h = mix(h, part);
          }
        } else if constexpr (std::is_same_v<C, T::actWithGenericNumber>) {
          h = mix(h, std::hash<std::int64_t>{}(c.value));
        }
      },
      t.value());
  return h;
}

std::vector<KVXSmartCmdType> KVXSmartCmdType::getListCmdTypesSupportFor(KVXEventStateType eventStateType) {
  switch (eventStateType) {
    case KVXEventStateType::OnOff:
      return {onOff{}, switchingOnOff{}, syncOnOffState{}, syncReverseOnOffState{}, brightnessKelvin{},
              color{}, openClose{}};
    case KVXEventStateType::SinglePress:
    case KVXEventStateType::DoublePress:
    case KVXEventStateType::LongPress:
      return {onOff{}, switchingOnOff{}, brightnessKelvin{}, changeKelvin{}, changeBrightness{}, color{}, openClose{}};
    case KVXEventStateType::AcControl:
      return {controlAirConditioner{}};
    case KVXEventStateType::StartStop:
      return {startStop{}};
    case KVXEventStateType::ActGenericNumber:
      return {actWithGenericNumber{}};
    default:
      // Serves the states not named above; Motion, for example, gets these four kinds.
      return {onOff{}, brightnessKelvin{}, color{}, openClose{}};
  }
}

std::optional<KVXSmartCmdType> dizodi::detail::stepOrSwitchKind(KVXCommandType type) {
  switch (type) {
    case KVXCommandType::SWITCHING_ONOFF:
      return T::switchingOnOff{};
    case KVXCommandType::SYNC_ONOFF_STATE:
      return T::syncOnOffState{};
    case KVXCommandType::ONOFF_SWITCH_KIVO_V1:
      return T::syncReverseOnOffState{};
    case KVXCommandType::BRIGHTNESS_UP:
      return T::changeBrightness{true};
    case KVXCommandType::BRIGHTNESS_DOWN:
      return T::changeBrightness{false};
    case KVXCommandType::KELVIN_WARM_UP:
      return T::changeKelvin{true};
    case KVXCommandType::KELVIN_WARM_DOWN:
      return T::changeKelvin{false};
    default:
      // Empty means that the code is not one of the seven above, not that it is invalid.
      return std::nullopt;
  }
}
