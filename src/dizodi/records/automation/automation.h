#pragma once
// An automation: a device event tied to commands, and its optional extra event.
// Build them with designated initialisers; neither has equality (find
// automations by `uuid`).
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "dizodi/core/json_fwd.h"
#include "dizodi/records/automation/cmd.h"

struct KVXAutomationEventEXT {
  std::optional<std::string> mac{};
  std::optional<std::string> deviceID{};
  std::optional<std::int64_t> element{};
  std::optional<std::int64_t> event{};
  std::optional<std::int64_t> val1{};
  std::optional<std::int64_t> val2{};
  std::optional<std::int64_t> val3{};

  static KVXAutomationEventEXT fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

struct KVXAutomation {
  std::optional<std::string> userID{};
  std::optional<std::string> locationID{};
  std::optional<std::map<std::string, KVXCmd>> cmds{};
  std::optional<KVXAutomationEventEXT> eventEXT{};
  std::optional<std::string> deviceID{};  // the device whose event starts the automation
  std::optional<std::int64_t> element{};
  std::optional<std::int64_t> event{};
  std::optional<std::int64_t> val1{};
  std::optional<std::int64_t> val2{};
  std::optional<std::string> createdAt{};
  std::optional<std::string> updatedAt{};
  std::optional<std::string> uuid{};

  static KVXAutomation fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};
