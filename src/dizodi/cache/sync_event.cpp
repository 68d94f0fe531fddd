/*
 * Reads and writes one change record through a single field table, so both directions share the
 * same keys.
 */
#include "dizodi/cache/sync_event.h"

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;

const dizodi::json::FieldTable<KVXSyncEntityRecord>& KVXSyncEntityRecord::jsonFields() {
  using X = KVXSyncEntityRecord;
  using dizodi::json::field;
  // Built on first use and deliberately never freed, so the reference handed out stays valid even
  // for calls made while static objects are destroyed at exit.
  static const auto& table =
      *new dizodi::json::FieldTable<X>("KVXSyncEntityRecord", {
                                                                  field<&X::entity>("entity"),
                                                                  field<&X::entityId>("entityId"),
                                                                  field<&X::userId>("userId"),
                                                                  field<&X::createdAt>("createdAt"),
                                                                  field<&X::updatedAt>("updatedAt"),
                                                                  field<&X::uuid>("uuid"),
                                                              });
  return table;
}

// `entity` is read as a plain integer, not as a KVXEntityType, so a number without a case there,
// such as 9, still gives a record.
KVXSyncEntityRecord KVXSyncEntityRecord::fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }

OrderedJson KVXSyncEntityRecord::toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }
