#include "dizodi/records/automation/scenario.h"

#include "dizodi/core/hash.h"
#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

KVXScenario KVXScenario::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXScenario s;
  s.label = readIfPresent<std::string>(j, "label");
  s.locationID = readIfPresent<std::string>(j, "locationId");
  s.ownerID = readIfPresent<std::string>(j, "ownerId");
  s.ownerType = readIfPresent<std::int64_t>(j, "ownerType");
  s.cmds = readIfPresent<std::map<std::string, KVXCmd>>(j, "cmds");
  s.userID = readIfPresent<std::string>(j, "userId");
  s.createdAt = readIfPresent<std::string>(j, "createdAt");
  s.updatedAt = readIfPresent<std::string>(j, "updatedAt");
  s.uuid = readIfPresent<std::string>(j, "uuid");
  s.desc = readIfPresent<std::string>(j, "desc");
  return s;
}

OrderedJson KVXScenario::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "label", label);
  writeIfPresent(o, "locationId", locationID);
  writeIfPresent(o, "ownerId", ownerID);
  writeIfPresent(o, "ownerType", ownerType);
  writeIfPresent(o, "cmds", cmds);
  writeIfPresent(o, "userId", userID);
  writeIfPresent(o, "createdAt", createdAt);
  writeIfPresent(o, "updatedAt", updatedAt);
  writeIfPresent(o, "uuid", uuid);
  writeIfPresent(o, "desc", desc);
  return o;
}

bool operator==(const KVXScenario& a, const KVXScenario& b) {
  if (a.uuid != b.uuid || a.label != b.label) return false;
  if (a.cmds.has_value() != b.cmds.has_value()) return false;
  return !a.cmds || a.cmds->size() == b.cmds->size();
}

std::size_t std::hash<KVXScenario>::operator()(const KVXScenario& s) const noexcept {
  return dizodi::hashOptionalText(s.uuid);
}
