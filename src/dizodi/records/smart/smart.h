#pragma once
// The smart record: one scene, schedule or automation of a location, whose
// commands and triggers are records of their own. Plus the kinds that read its
// integer fields and the trigger mode a hub reports.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dizodi/core/enum_table.h"
#include "dizodi/core/json_fwd.h"
#include "dizodi/records/automation/automation.h"
#include "dizodi/records/automation/automation_kinds.h"
#include "dizodi/records/automation/scenario.h"
#include "dizodi/records/automation/schedule.h"
#include "dizodi/records/smart/smart_cmd.h"
#include "dizodi/records/smart/smart_trigger.h"

enum class KVXSmartType : std::int64_t { scenario = 0, schedule = 1, automation = 2, other = 90 };

template <>
struct dizodi::EnumTraits<KVXSmartType> {
  using Raw = std::int64_t;
  using C = EnumCase<KVXSmartType, Raw>;
  static constexpr std::array cases{
      C{KVXSmartType::scenario, 0, "scenario"},
      C{KVXSmartType::schedule, 1, "schedule"},
      C{KVXSmartType::automation, 2, "automation"},
      C{KVXSmartType::other, 90, "other"},
  };
};

enum class KVXSmartSceneType : std::int64_t {
  DEFAULT = 0,
  AT_WORK = 1,
  AT_HOME = 2,
  SLEEP = 3,
  MOVIE = 4,
  PARTY = 5,
  HOLIDAY = 6,
  GROUP = 255,
};

template <>
struct dizodi::EnumTraits<KVXSmartSceneType> {
  using Raw = std::int64_t;
  using C = EnumCase<KVXSmartSceneType, Raw>;
  using E = KVXSmartSceneType;
  static constexpr std::array cases{
      C{E::DEFAULT, 0, "DEFAULT"}, C{E::AT_WORK, 1, "AT_WORK"}, C{E::AT_HOME, 2, "AT_HOME"}, C{E::SLEEP, 3, "SLEEP"},
      C{E::MOVIE, 4, "MOVIE"},     C{E::PARTY, 5, "PARTY"},     C{E::HOLIDAY, 6, "HOLIDAY"}, C{E::GROUP, 255, "GROUP"},
  };
};

// The sub-kind of a smart: a scene kind for scenarios, an automation kind for
// automations.
class KVXSmartSubType {
 public:
  struct scene {
    KVXSmartSceneType sceneType = KVXSmartSceneType::DEFAULT;
    friend bool operator==(const scene&, const scene&) = default;
  };
  struct automation {
    KVXSmartAutomationType automationType = KVXSmartAutomationType::TYPE_MIX_OR;
    friend bool operator==(const automation&, const automation&) = default;
  };
  struct defaultType {
    friend bool operator==(const defaultType&, const defaultType&) = default;
  };
  using Value = std::variant<scene, automation, defaultType>;

  template <class C>
  requires std::is_constructible_v<Value, C> KVXSmartSubType(C c) : value_(c) {}

  const Value& value() const noexcept { return value_; }
  template <class C>
  const C* as() const noexcept {
    return std::get_if<C>(&value_);
  }
  // The integer sent when a smart is created: the scene or automation kind's
  // raw value, -1 for defaultType.
  std::int64_t rawValue() const;

  friend bool operator==(const KVXSmartSubType&, const KVXSmartSubType&) = default;

 private:
  Value value_;
};

// Whether a smart's triggers are enabled, as the hub reports it.
struct KVXSmartTriggerMode {
  std::optional<bool> isEnable;
  std::optional<std::int64_t> disableMinutes;
};

// Build one with designated initialisers. Equal and hashed by `uuid` alone.
struct KVXSmart {
  std::optional<std::int64_t> smid{};  // hub frames carry it as 16 bits
  std::optional<bool> fav{};
  std::optional<std::string> label{};
  std::optional<std::string> locID{};
  std::optional<std::int64_t> subType{};
  std::optional<std::int64_t> type{};  // a KVXSmartType raw value
  std::optional<std::string> userID{};
  std::optional<std::string> createdAt{};
  std::optional<std::string> updatedAt{};
  std::optional<std::string> uuid{};
  // Never coded. The data cache fills the first three; the app the others.
  std::optional<std::vector<KVXSchedule>> lstSchedule{};
  std::optional<std::vector<KVXSmartCmd>> cmds{};
  std::optional<std::vector<KVXSmartTrigger>> triggers{};
  std::optional<KVXSchedule> t_schedule{};
  std::optional<KVXScenario> t_scenario{};
  std::optional<KVXAutomation> t_automation{};

  std::optional<KVXSmartType> smartType() const;
  // A scene kind for a scenario (DEFAULT for an unknown code), an automation
  // kind for an automation; nothing for the other kinds.
  std::optional<KVXSmartSubType> smartSubType() const;
  // Which held record the smart carries: schedule, else scenario, else automation.
  std::optional<KVXSmartType> t_smartType() const;

  static KVXSmart fromJson(const dizodi::json::Json& j);
  static const dizodi::json::FieldTable<KVXSmart>& jsonFields();
  dizodi::json::OrderedJson toJson() const;

  friend bool operator==(const KVXSmart& a, const KVXSmart& b) { return a.uuid == b.uuid; }
};

template <>
struct std::hash<KVXSmart> {
  std::size_t operator()(const KVXSmart& s) const noexcept;
};
