#pragma once
// One command of a scenario, automation or schedule, and its value.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/json_fwd.h"
#include "dizodi/records/automation/automation_kinds.h"
#include "dizodi/records/automation/scenario_target.h"

// What a command does. `cmdType` reads and writes the fields as one typed
// command kind.
struct KVXScenarioCmdValue {
  std::optional<std::int64_t> valueOnOff;  // "on": 1 on, anything else off
  std::optional<std::int64_t> valueOpen;   // "open": a KVXOpenCloseValue raw value
  std::optional<std::int64_t> val;
  std::optional<std::int64_t> type;  // a KVXCommandType raw value
  std::optional<std::int64_t> b;     // brightness
  std::optional<std::int64_t> k;     // colour temperature
  std::optional<std::vector<double>> hsv;

  KVXScenarioCmdValue() = default;
  // Stores the seven fields, then writes `cmdType` through setCmdType.
  KVXScenarioCmdValue(std::optional<std::int64_t> valueOnOff, std::optional<std::int64_t> valueOpen,
                      std::optional<std::int64_t> val, std::optional<std::int64_t> type, std::optional<std::int64_t> b,
                      std::optional<std::int64_t> k, std::optional<std::vector<double>> hsv,
                      std::optional<KVXSmartCmdType> cmdType);

  // The command kind of `type` with its fields; nothing for a type without one.
  std::optional<KVXSmartCmdType> cmdType() const;
  // Writes `type` and the fields of the kind; the other fields keep their
  // values. Nothing, syncReverseOnOffState, controlAirConditioner, startStop
  // and actWithGenericNumber change nothing.
  void setCmdType(const std::optional<KVXSmartCmdType>& cmdType);

  static KVXScenarioCmdValue fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;

  friend bool operator==(const KVXScenarioCmdValue&, const KVXScenarioCmdValue&) = default;
};

// One command. Equal and hashed by `id` alone.
struct KVXCmd {
  std::optional<std::int64_t> delay;
  std::optional<std::int64_t> fTime;  // window start, minutes after local midnight
  std::optional<std::int64_t> mTime;  // 1: the window applies
  std::optional<std::int64_t> rTime;
  std::optional<std::int64_t> tTime;       // window end, minutes after local midnight
  std::optional<std::int64_t> deviceType;  // a KVXProductCategoryType raw value
  std::optional<std::string> id;
  std::optional<std::int64_t> targetTo;  // a KVXOwnerType raw value
  std::optional<std::map<std::string, std::vector<KVXScenarioTarget>>> targets;
  std::optional<KVXScenarioCmdValue> value;
  std::optional<std::int64_t> smid;

  // Every field absent, as decoded from {}.
  KVXCmd() = default;
  // Stores the eleven fields; an absent `id` becomes a fresh command id.
  KVXCmd(std::optional<std::int64_t> delay, std::optional<std::int64_t> fTime, std::optional<std::int64_t> mTime,
         std::optional<std::int64_t> rTime, std::optional<std::int64_t> tTime, std::optional<std::int64_t> deviceType,
         std::optional<std::string> id, std::optional<std::int64_t> targetTo,
         std::optional<std::map<std::string, std::vector<KVXScenarioTarget>>> targets,
         std::optional<KVXScenarioCmdValue> value, std::optional<std::int64_t> smid);

  // A fresh command id: the Unix time in seconds as eight lower-case hex
  // digits, or one more than the last id issued in this process when the
  // clock has not moved past it, so ids never repeat.
  static std::string makeCommandId();

  static KVXCmd fromJson(const dizodi::json::Json& j);
  static const dizodi::json::FieldTable<KVXCmd>& jsonFields();
  dizodi::json::OrderedJson toJson() const;

  friend bool operator==(const KVXCmd& a, const KVXCmd& b) { return a.id == b.id; }
};

template <>
struct std::hash<KVXCmd> {
  std::size_t operator()(const KVXCmd& c) const noexcept;
};
