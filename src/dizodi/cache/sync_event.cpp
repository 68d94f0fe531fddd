#include "dizodi/cache/sync_event.h"

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

KVXSyncEntityRecord KVXSyncEntityRecord::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXSyncEntityRecord r;
  r.entity = readIfPresent<std::int64_t>(j, "entity");
  r.entityId = readIfPresent<std::string>(j, "entityId");
  r.userId = readIfPresent<std::string>(j, "userId");
  r.createdAt = readIfPresent<std::string>(j, "createdAt");
  r.updatedAt = readIfPresent<std::string>(j, "updatedAt");
  r.uuid = readIfPresent<std::string>(j, "uuid");
  return r;
}

OrderedJson KVXSyncEntityRecord::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "entity", entity);
  writeIfPresent(o, "entityId", entityId);
  writeIfPresent(o, "userId", userId);
  writeIfPresent(o, "createdAt", createdAt);
  writeIfPresent(o, "updatedAt", updatedAt);
  writeIfPresent(o, "uuid", uuid);
  return o;
}
