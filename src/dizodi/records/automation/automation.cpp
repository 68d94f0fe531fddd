/*
 * Reads and writes automations as JSON objects, member by member under fixed keys. An automation
 * carries its own trigger fields, a map of commands and an optional extra event, which is a record
 * with its own pair of conversions. Reading first requires an object and then lets absent keys
 * leave their members empty; writing leaves empty members out again, so a partly filled automation
 * comes out just as partial.
 */
#include "dizodi/records/automation/automation.h"

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

KVXAutomationEventEXT KVXAutomationEventEXT::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXAutomationEventEXT e;
  e.mac = readIfPresent<std::string>(j, "mac");
  e.deviceID = readIfPresent<std::string>(j, "deviceId");
  e.element = readIfPresent<std::int64_t>(j, "element");
  // The code stays a plain integer, so a number that no enum lists is kept as it came instead of
  // failing here.
  e.event = readIfPresent<std::int64_t>(j, "event");
  e.val1 = readIfPresent<std::int64_t>(j, "val1");
  e.val2 = readIfPresent<std::int64_t>(j, "val2");
  e.val3 = readIfPresent<std::int64_t>(j, "val3");
  return e;
}

OrderedJson KVXAutomationEventEXT::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "mac", mac);
  writeIfPresent(o, "deviceId", deviceID);
  writeIfPresent(o, "element", element);
  writeIfPresent(o, "event", event);
  writeIfPresent(o, "val1", val1);
  writeIfPresent(o, "val2", val2);
  writeIfPresent(o, "val3", val3);
  return o;
}

KVXAutomation KVXAutomation::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXAutomation a;
  a.userID = readIfPresent<std::string>(j, "userId");
  a.locationID = readIfPresent<std::string>(j, "locationId");
  // std::map keeps the commands sorted by key, so the order they had in the incoming JSON is not
  // preserved.
  a.cmds = readIfPresent<std::map<std::string, KVXCmd>>(j, "cmds");
  a.eventEXT = readIfPresent<KVXAutomationEventEXT>(j, "eventExt");
  a.deviceID = readIfPresent<std::string>(j, "deviceId");
  a.element = readIfPresent<std::int64_t>(j, "element");
  a.event = readIfPresent<std::int64_t>(j, "event");
  a.val1 = readIfPresent<std::int64_t>(j, "val1");
  // The automation itself stops at val2; val3 exists in the extra event alone.
  a.val2 = readIfPresent<std::int64_t>(j, "val2");
  a.createdAt = readIfPresent<std::string>(j, "createdAt");
  a.updatedAt = readIfPresent<std::string>(j, "updatedAt");
  a.uuid = readIfPresent<std::string>(j, "uuid");
  return a;
}

OrderedJson KVXAutomation::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "userId", userID);
  writeIfPresent(o, "locationId", locationID);
  writeIfPresent(o, "cmds", cmds);
  writeIfPresent(o, "eventExt", eventEXT);
  writeIfPresent(o, "deviceId", deviceID);
  writeIfPresent(o, "element", element);
  writeIfPresent(o, "event", event);
  writeIfPresent(o, "val1", val1);
  writeIfPresent(o, "val2", val2);
  writeIfPresent(o, "createdAt", createdAt);
  writeIfPresent(o, "updatedAt", updatedAt);
  writeIfPresent(o, "uuid", uuid);
  return o;
}
