/*
 * Translates between a smart's typed command and the integer array stored in its place, where the
 * first number is the command code and the rest are its parameters. setCmdType writes that array
 * and cmdType reads it, so the position of each parameter has to agree between the two. JSON
 * carries the array untouched, and its meaning is worked out only when cmdType is called. A
 * KVXSmartCmd then maps element ids to such values for one target.
 */
#include "dizodi/records/smart/smart_cmd.h"

#include <cmath>
#include <utility>

#include "dizodi/core/hash.h"
#include "dizodi/core/json.h"
#include "dizodi/frames/command_type.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/device/product_catalogue.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;
using T = KVXSmartCmdType;

namespace {

// The whole number a colour component is sent as; nothing when it has none.
std::optional<std::int64_t> truncatedComponent(const std::optional<double>& c) {
  // A missing component counts as 0, which is different from the empty result for a number that
  // cannot be sent.
  if (!c) return 0;
  // Drops the fraction toward zero, so 359.9 becomes 359 and -0.5 becomes 0. The range check that
  // follows has to come before the cast, because converting NaN, infinity or a double outside the
  // 64-bit range is undefined behaviour.
  const double t = std::trunc(*c);
  // 2^63 is exactly representable; every finite double below it converts.
  if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::int64_t raw(KVXCommandType c) { return dizodi::rawValue(c); }

}  // namespace

// ---- KVXSmartCmdValue ----

KVXSmartCmdValue::KVXSmartCmdValue(std::optional<KVXSmartCmdType> cmdType, std::optional<std::int64_t> delay,
                                   std::optional<std::int64_t> reversing)
    : delay(delay), reversing(reversing) {
  // With no type given, cmd is left unset and only the delay and reversing values are stored.
  setCmdType(cmdType);
}

std::optional<KVXSmartCmdType> KVXSmartCmdValue::cmdType() const {
  // Also guards the c[0] read below, which needs at least one number.
  if (!cmd || cmd->empty()) return std::nullopt;
  const auto& c = *cmd;
  // Reads a parameter by position and gives nothing past the end, so a short array still decodes
  // and each case picks its own default.
  auto item = [&c](std::size_t i) -> std::optional<std::int64_t> {
    if (i < c.size()) return c[i];
    return std::nullopt;
  };
  auto commandType = dizodi::fromRawValue<KVXCommandType>(c[0]);
  if (!commandType) return std::nullopt;
  switch (*commandType) {
    case KVXCommandType::ONOFF:
      // Only 1 means on; a missing parameter or another number reads as off.
      return T::onOff{item(1) == 1};
    case KVXCommandType::OPEN_CLOSE: {
      auto v = item(1);
      // 1 is open, 2 is stop, and the rest, a missing parameter included, is close. An array
      // holding 7 here therefore reads as close, and writing that type back replaces the 7 with
      // close's raw value.
      return T::openClose{v == 1   ? KVXOpenCloseValue::open
                          : v == 2 ? KVXOpenCloseValue::stop
                                   : KVXOpenCloseValue::close};
    }
    case KVXCommandType::START_STOP: {
      auto v = item(1);
      // Same scheme as above: 1 starts, 2 runs the action, and a missing or different number means
      // stop.
      return T::startStop{v == 1   ? KVXStartStopValue::start
                          : v == 2 ? KVXStartStopValue::runAction
                                   : KVXStartStopValue::stop};
    }
    case KVXCommandType::BRIGHTNESS_KELVIN:
      // Missing parameters stay empty instead of becoming 0, so a caller can see that the pair is
      // incomplete; setCmdType does not write such a pair.
      return T::brightnessKelvin{item(1), item(2)};
    case KVXCommandType::COLOR_HSV:
      // Missing components read as 0, matching how setCmdType writes an absent one. Fractions were
      // dropped on writing, so 120.7 comes back as 120.
      return T::color{static_cast<double>(item(1).value_or(0)), static_cast<double>(item(2).value_or(0)),
                      static_cast<double>(item(3).value_or(0))};
    case KVXCommandType::AC_CONTROL: {
      T::controlAirConditioner ac;
      ac.isOn = item(1) == 1;
      // An absent mode is looked up as raw value 0, while a present but unknown number leaves the
      // mode empty. The fan below follows the same rule.
      ac.mode = dizodi::fromRawValue<KVXIrAcModeType>(item(2).value_or(0));
      ac.temperature = item(3).value_or(0);
      ac.fan = dizodi::fromRawValue<KVXIrAcFanType>(item(4).value_or(0));
      // The swing differs from mode and fan: an array of five numbers or fewer gets
      // FAN_SWING_AUTO, and only a sixth number that names no case leaves it empty.
      ac.swing = c.size() >= 6 ? dizodi::fromRawValue<KVXIrAcSwingType>(c[5])
                               : std::optional<KVXIrAcSwingType>(KVXIrAcSwingType::FAN_SWING_AUTO);
      ac.other = 0;
      return ac;
    }
    case KVXCommandType::ACT_GENERIC_ENUM:
      return T::actWithGenericNumber{item(1).value_or(0)};
    default:
      // The step, switching and sync codes that setCmdType writes have no case above, so they end
      // up in this call.
      return dizodi::detail::stepOrSwitchKind(*commandType);
  }
}

void KVXSmartCmdValue::setCmdType(const std::optional<KVXSmartCmdType>& type) {
  // An empty type keeps the current cmd; it does not clear it.
  if (!type) return;
  std::visit(
      [this](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        // The branches are chosen at compile time because the alternatives have different members.
        // There is no final else, so a new alternative without a branch would still compile and
        // leave cmd as it was.
        if constexpr (std::is_same_v<C, T::openClose>) {
          cmd = std::vector<std::int64_t>{raw(KVXCommandType::OPEN_CLOSE), dizodi::rawValue(c.value)};
        } else if constexpr (std::is_same_v<C, T::onOff>) {
          cmd = std::vector<std::int64_t>{raw(KVXCommandType::ONOFF), c.isOn ? 1 : 0};
        } else if constexpr (std::is_same_v<C, T::brightnessKelvin>) {
          // Both numbers are required. With either one missing, the array from an earlier call
          // stays in place.
          if (c.b && c.k) cmd = std::vector<std::int64_t>{raw(KVXCommandType::BRIGHTNESS_KELVIN), *c.b, *c.k};
        } else if constexpr (std::is_same_v<C, T::color>) {
          auto h = truncatedComponent(c.h);
          auto s = truncatedComponent(c.s);
          auto v = truncatedComponent(c.v);
          // One unusable component discards the whole colour and, unlike an incomplete brightness
          // pair, clears cmd, so no older command is left behind. For example 120.7, 50.2 and no
          // value give 120, 50, 0, while a NaN hue gives no command.
          if (h && s && v) {
            cmd = std::vector<std::int64_t>{raw(KVXCommandType::COLOR_HSV), *h, *s, *v};
          } else {
            cmd = std::nullopt;
          }
        } else if constexpr (std::is_same_v<C, T::switchingOnOff>) {
          cmd = std::vector<std::int64_t>{raw(KVXCommandType::SWITCHING_ONOFF)};
        } else if constexpr (std::is_same_v<C, T::syncOnOffState>) {
          // This code and the next carry a 0 parameter, whereas the switching code above stands
          // alone.
          cmd = std::vector<std::int64_t>{raw(KVXCommandType::SYNC_ONOFF_STATE), 0};
        } else if constexpr (std::is_same_v<C, T::syncReverseOnOffState>) {
          cmd = std::vector<std::int64_t>{raw(KVXCommandType::ONOFF_SWITCH_KIVO_V1), 0};
        } else if constexpr (std::is_same_v<C, T::controlAirConditioner>) {
          // The array has seven numbers whatever is set, because the reader goes by position;
          // leaving out an absent field would shift the later ones. With only isOn true and
          // temperature 24 set, the parameters are 1, 0, 24, 0, 0, 0. An empty swing is written as
          // 0, so it reads back as whatever raw value 0 names, not as the default for a short
          // array.
          cmd = std::vector<std::int64_t>{
              raw(KVXCommandType::AC_CONTROL),
              c.isOn.value_or(false) ? 1 : 0,
              c.mode ? dizodi::rawValue(*c.mode) : 0,
              c.temperature.value_or(0),
              c.fan ? dizodi::rawValue(*c.fan) : 0,
              c.swing ? dizodi::rawValue(*c.swing) : 0,
              c.other.value_or(0),
          };
        } else if constexpr (std::is_same_v<C, T::startStop>) {
          cmd = std::vector<std::int64_t>{raw(KVXCommandType::START_STOP), dizodi::rawValue(c.value)};
        } else if constexpr (std::is_same_v<C, T::actWithGenericNumber>) {
          cmd = std::vector<std::int64_t>{raw(KVXCommandType::ACT_GENERIC_ENUM), c.value};
        } else if constexpr (std::is_same_v<C, T::changeBrightness>) {
          // One step up or down: the code alone, as it is read back.
          cmd = std::vector<std::int64_t>{
              raw(c.isIncrease ? KVXCommandType::BRIGHTNESS_UP : KVXCommandType::BRIGHTNESS_DOWN)};
        } else if constexpr (std::is_same_v<C, T::changeKelvin>) {
          cmd = std::vector<std::int64_t>{
              raw(c.isIncrease ? KVXCommandType::KELVIN_WARM_UP : KVXCommandType::KELVIN_WARM_DOWN)};
        }
      },
      type->value());
}

KVXSmartCmdValue KVXSmartCmdValue::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXSmartCmdValue v;
  // The array is taken without checking its code, so an unknown command is kept and written out
  // again; only cmdType reports it as nothing.
  v.cmd = readIfPresent<std::vector<std::int64_t>>(j, "cmd");
  v.delay = readIfPresent<std::int64_t>(j, "delay");
  v.reversing = readIfPresent<std::int64_t>(j, "reversing");
  return v;
}

OrderedJson KVXSmartCmdValue::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "cmd", cmd);
  writeIfPresent(o, "delay", delay);
  writeIfPresent(o, "reversing", reversing);
  return o;
}

// ---- KVXSmartCmd ----

KVXSmartCmd::KVXSmartCmd(std::optional<std::vector<std::string>> extra,
                         std::optional<std::map<std::string, KVXSmartCmdValue>> cmds,
                         std::optional<std::int64_t> filter, std::optional<std::string> smartID,
                         std::optional<std::int64_t> target, std::optional<std::string> targetID,
                         std::optional<std::int64_t> type, std::optional<std::string> userID,
                         std::optional<std::string> createdAt, std::optional<std::string> updatedAt,
                         std::optional<std::string> uuid)
    : extra(std::move(extra)),
      cmds(std::move(cmds)),
      filter(filter),
      smartID(std::move(smartID)),
      target(target),
      targetID(std::move(targetID)),
      type(type),
      userID(std::move(userID)),
      createdAt(std::move(createdAt)),
      updatedAt(std::move(updatedAt)),
      uuid(std::move(uuid)) {}

// Starts with an empty map, not an absent one, because the loop writes through cmds directly.
// Without a command value the map stays empty.
KVXSmartCmd::KVXSmartCmd(const std::string& deviceId, const std::vector<std::string>& elementIds,
                         const std::optional<KVXSmartCmdValue>& cmdValue, const std::optional<KVXDevice>& device)
    : cmds(std::map<std::string, KVXSmartCmdValue>{}), filter(0), target(1), targetID(deviceId) {
  if (cmdValue) {
    // The elements receive separate copies of the same value. A repeated id overwrites its own
    // entry, so "a", "b", "a" leaves two.
    for (const auto& element : elementIds) cmds->insert_or_assign(element, *cmdValue);
  }
  if (!device) return;
  // The filter keeps its initial 0 when there is no device or its product is not found; otherwise
  // it becomes the raw value of the product's category.
  if (auto productType = getProductTypeBy(device->productID.value_or(""))) {
    filter = dizodi::rawValue(productCategoryType(*productType));
  }
}

KVXSmartCmd KVXSmartCmd::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXSmartCmd c;
  c.extra = readIfPresent<std::vector<std::string>>(j, "extra");
  // Neither cfm nor linkType is a parameter of the constructors above, so on this path they come
  // from the JSON alone.
  c.cfm = readIfPresent<std::int64_t>(j, "cfm");
  c.cmds = readIfPresent<std::map<std::string, KVXSmartCmdValue>>(j, "cmds");
  c.filter = readIfPresent<std::int64_t>(j, "filter");
  c.linkType = readIfPresent<std::int64_t>(j, "linkType");
  c.smartID = readIfPresent<std::string>(j, "smartId");
  c.target = readIfPresent<std::int64_t>(j, "target");
  c.targetID = readIfPresent<std::string>(j, "targetId");
  c.type = readIfPresent<std::int64_t>(j, "type");
  c.userID = readIfPresent<std::string>(j, "userId");
  c.createdAt = readIfPresent<std::string>(j, "createdAt");
  c.updatedAt = readIfPresent<std::string>(j, "updatedAt");
  c.uuid = readIfPresent<std::string>(j, "uuid");
  return c;
}

OrderedJson KVXSmartCmd::toJson() const {
  // The keys must match those fromJson reads, including the spellings that differ from the fields,
  // such as "smartId" for smartID.
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "extra", extra);
  writeIfPresent(o, "cfm", cfm);
  writeIfPresent(o, "cmds", cmds);
  writeIfPresent(o, "filter", filter);
  writeIfPresent(o, "linkType", linkType);
  writeIfPresent(o, "smartId", smartID);
  writeIfPresent(o, "target", target);
  writeIfPresent(o, "targetId", targetID);
  writeIfPresent(o, "type", type);
  writeIfPresent(o, "userId", userID);
  writeIfPresent(o, "createdAt", createdAt);
  writeIfPresent(o, "updatedAt", updatedAt);
  writeIfPresent(o, "uuid", uuid);
  return o;
}

std::size_t std::hash<KVXSmartCmd>::operator()(const KVXSmartCmd& c) const noexcept {
  // Only the uuid counts, so changing another field does not move a command within a hashed
  // container, but changing the uuid of a stored one would make it unfindable.
  return dizodi::hashOptionalText(c.uuid);
}
