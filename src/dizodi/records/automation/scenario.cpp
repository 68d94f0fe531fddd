/*
 * Codes a scenario to and from JSON through a single field table, and defines when two scenarios
 * count as equal. Equality is deliberately coarse and the hash is coarser still, based on the uuid
 * only.
 */
#include "dizodi/records/automation/scenario.h"

#include "dizodi/core/hash.h"
#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;

const dizodi::json::FieldTable<KVXScenario>& KVXScenario::jsonFields() {
  using X = KVXScenario;
  using dizodi::json::field;
  // Allocated once and never freed, so callers may keep the reference for the life of the process.
  // Note that the locationID, ownerID and userID members use keys ending in "Id".
  static const auto& table = *new dizodi::json::FieldTable<X>("KVXScenario", {
                                                                                 field<&X::label>("label"),
                                                                                 field<&X::locationID>("locationId"),
                                                                                 field<&X::ownerID>("ownerId"),
                                                                                 field<&X::ownerType>("ownerType"),
                                                                                 field<&X::cmds>("cmds"),
                                                                                 field<&X::userID>("userId"),
                                                                                 field<&X::createdAt>("createdAt"),
                                                                                 field<&X::updatedAt>("updatedAt"),
                                                                                 field<&X::uuid>("uuid"),
                                                                                 field<&X::desc>("desc"),
                                                                             });
  return table;
}

KVXScenario KVXScenario::fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }

OrderedJson KVXScenario::toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }

// Two scenarios with the same uuid and label and three commands each are equal even if the
// commands differ, so this cannot detect an edited command.
bool operator==(const KVXScenario& a, const KVXScenario& b) {
  if (a.uuid != b.uuid || a.label != b.label) return false;
  if (a.cmds.has_value() != b.cmds.has_value()) return false;
  // Reached only when cmds is present on both sides or absent on both, so testing one side is
  // enough before dereferencing both.
  return !a.cmds || a.cmds->size() == b.cmds->size();
}

// Equal scenarios have equal uuids and so equal hashes; those differing only in label share a hash
// but stay distinct.
std::size_t std::hash<KVXScenario>::operator()(const KVXScenario& s) const noexcept {
  return dizodi::hashOptionalText(s.uuid);
}
