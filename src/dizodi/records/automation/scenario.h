#pragma once
// A scenario (scene): commands run together.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "dizodi/core/json_fwd.h"
#include "dizodi/records/automation/cmd.h"

// Build one with designated initialisers (`KVXScenario{.label = "Night"}`).
struct KVXScenario {
  std::optional<std::string> label{};
  std::optional<std::string> locationID{};
  std::optional<std::string> ownerID{};
  std::optional<std::int64_t> ownerType{};  // a KVXOwnerType raw value
  std::optional<std::map<std::string, KVXCmd>> cmds{};
  std::optional<std::string> userID{};
  std::optional<std::string> createdAt{};
  std::optional<std::string> updatedAt{};
  std::optional<std::string> uuid{};
  std::optional<std::string> desc{};

  static KVXScenario fromJson(const dizodi::json::Json& j);
  static const dizodi::json::FieldTable<KVXScenario>& jsonFields();
  dizodi::json::OrderedJson toJson() const;

  // Same `uuid` and `label`, and `cmds` both absent or both present with the
  // same number of commands; nothing else is compared.
  friend bool operator==(const KVXScenario& a, const KVXScenario& b);
};

template <>
struct std::hash<KVXScenario> {
  std::size_t operator()(const KVXScenario& s) const noexcept;
};
