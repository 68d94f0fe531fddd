#pragma once
// The smart-command record: for one target device, the value each of its
// elements executes; plus the value and its typed view.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "dizodi/automation/automation_kinds.h"
#include "dizodi/core/json.h"
#include "dizodi/ir/ir_code_tables.h"
#include "dizodi/frames/command_type.h"
#include "dizodi/frames/command_values.h"

// What one element of a smart command does, typed. Build it from one of the
// case structs (`KVXSmartCmdType t = KVXSmartCmdType::onOff{true};`) and read
// it back with `as<Case>()`. Equal when case and every payload value are.
class KVXSmartCmdType {
 public:
  struct openClose {
    KVXOpenCloseValue value = KVXOpenCloseValue::close;
    friend bool operator==(const openClose&, const openClose&) = default;
  };
  struct onOff {
    bool isOn = false;
    friend bool operator==(const onOff&, const onOff&) = default;
  };
  struct brightnessKelvin {
    std::optional<std::int64_t> b;  // brightness
    std::optional<std::int64_t> k;  // colour temperature
    friend bool operator==(const brightnessKelvin&, const brightnessKelvin&) = default;
  };
  struct color {
    std::optional<double> h;
    std::optional<double> s;
    std::optional<double> v;
    friend bool operator==(const color&, const color&) = default;
  };
  struct switchingOnOff {
    friend bool operator==(const switchingOnOff&, const switchingOnOff&) = default;
  };
  struct syncOnOffState {
    friend bool operator==(const syncOnOffState&, const syncOnOffState&) = default;
  };
  struct syncReverseOnOffState {
    friend bool operator==(const syncReverseOnOffState&, const syncReverseOnOffState&) = default;
  };
  struct changeBrightness {
    bool isIncrease = false;
    friend bool operator==(const changeBrightness&, const changeBrightness&) = default;
  };
  struct changeKelvin {
    bool isIncrease = false;
    friend bool operator==(const changeKelvin&, const changeKelvin&) = default;
  };
  struct controlAirConditioner {
    std::optional<bool> isOn;
    std::optional<KVXIrAcModeType> mode;
    std::optional<std::int64_t> temperature;
    std::optional<KVXIrAcFanType> fan;
    std::optional<KVXIrAcSwingType> swing;
    std::optional<std::int64_t> other;
    friend bool operator==(const controlAirConditioner&, const controlAirConditioner&) = default;
  };
  struct startStop {
    KVXStartStopValue value = KVXStartStopValue::stop;
    friend bool operator==(const startStop&, const startStop&) = default;
  };
  struct actWithGenericNumber {
    std::int64_t value = 0;
    friend bool operator==(const actWithGenericNumber&, const actWithGenericNumber&) = default;
  };

  // The cases in declaration order.
  using Value = std::variant<openClose, onOff, brightnessKelvin, color, switchingOnOff, syncOnOffState,
                             syncReverseOnOffState, changeBrightness, changeKelvin, controlAirConditioner,
                             startStop, actWithGenericNumber>;

  template <class C>
    requires std::is_constructible_v<Value, C>
  KVXSmartCmdType(C c) : value_(std::move(c)) {}

  const Value& value() const noexcept { return value_; }
  template <class C>
  const C* as() const noexcept {
    return std::get_if<C>(&value_);
  }
  template <class C>
  bool is() const noexcept {
    return std::holds_alternative<C>(value_);
  }

  // The command kinds an automation event state can be paired with, each with
  // a default payload.
  static std::vector<KVXSmartCmdType> getListCmdTypesSupportFor(KVXEventStateType eventStateType);

  friend bool operator==(const KVXSmartCmdType&, const KVXSmartCmdType&) = default;

 private:
  Value value_;
};

template <>
struct std::hash<KVXSmartCmdType> {
  std::size_t operator()(const KVXSmartCmdType& t) const noexcept;
};

// The value one element of a smart command executes: `cmd` is a KVXCommandType
// raw value followed by that command's parameters.
struct KVXSmartCmdValue {
  std::optional<std::vector<std::int64_t>> cmd;
  std::optional<std::int64_t> delay;
  std::optional<std::int64_t> reversing;

  KVXSmartCmdValue() = default;
  // Sets `delay` and `reversing`, then `cmd` through setCmdType.
  KVXSmartCmdValue(std::optional<KVXSmartCmdType> cmdType, std::optional<std::int64_t> delay,
                   std::optional<std::int64_t> reversing);

  // The typed view of `cmd`; nothing when `cmd` is absent, empty or names no
  // mapped command.
  std::optional<KVXSmartCmdType> cmdType() const;
  // Replaces `cmd` with the array of `type`. Nothing leaves `cmd` as it is, as
  // do changeBrightness, changeKelvin and a brightnessKelvin with a missing
  // part. A colour component that is not finite or has no 64-bit integer form
  // leaves `cmd` absent: such a value cannot be sent.
  void setCmdType(const std::optional<KVXSmartCmdType>& type);

  static KVXSmartCmdValue fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

namespace dizodi::detail {
// The kinds without parameters or with a direction alone: switching, the two
// synchronisations and the brightness and colour-temperature steps.
std::optional<KVXSmartCmdType> stepOrSwitchKind(KVXCommandType type);
}  // namespace dizodi::detail

// One command of a smart, aimed at one device. Equal and hashed by `uuid`.
struct KVXSmartCmd {
  std::optional<std::vector<std::string>> extra;
  std::optional<std::map<std::string, KVXSmartCmdValue>> cmds;  // keyed by element id (decimal text)
  std::optional<std::int64_t> filter;  // KVXProductCategoryType raw value of the target's product
  std::optional<std::string> smartID;
  std::optional<std::int64_t> target;  // 1: a device
  std::optional<std::string> targetID;
  std::optional<std::int64_t> type;
  std::optional<std::string> userID;
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;
  std::optional<std::string> uuid;
  std::optional<std::int64_t> cfm;
  std::optional<std::int64_t> linkType;

  KVXSmartCmd() = default;
  // Every field but `cfm` and `linkType`, which stay absent.
  KVXSmartCmd(std::optional<std::vector<std::string>> extra,
              std::optional<std::map<std::string, KVXSmartCmdValue>> cmds, std::optional<std::int64_t> filter,
              std::optional<std::string> smartID, std::optional<std::int64_t> target,
              std::optional<std::string> targetID, std::optional<std::int64_t> type,
              std::optional<std::string> userID, std::optional<std::string> createdAt,
              std::optional<std::string> updatedAt, std::optional<std::string> uuid);

  // A command for the cached device `deviceId`: `cmdValue` for each element
  // (an absent value gives an empty map), `filter` the category of the
  // device's product (0 when the device or its product is unknown), target 1.
  KVXSmartCmd(const std::string& deviceId, const std::vector<std::string>& elementIds,
              const std::optional<KVXSmartCmdValue>& cmdValue);

  static KVXSmartCmd fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;

  friend bool operator==(const KVXSmartCmd& a, const KVXSmartCmd& b) { return a.uuid == b.uuid; }
};

template <>
struct std::hash<KVXSmartCmd> {
  std::size_t operator()(const KVXSmartCmd& c) const noexcept;
};
