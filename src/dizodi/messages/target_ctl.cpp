/*
 * Builds control targets from device and group records and converts them to and from JSON. The two
 * constructors fill all fields, while the JSON form carries neither eid nor cinf, so a decoded
 * target is not equal to the one encoded.
 */
#include "dizodi/messages/target_ctl.h"

#include "dizodi/core/json.h"
#include "dizodi/records/automation/scenario_target.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/home/group.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::readRequired;
using dizodi::json::writeIfPresent;
using dizodi::json::writeRequired;

// Members initialize in declaration order, so srcAddr is set before elements copies it; the braces
// make a one-entry list, not srcAddr entries.
KVXTargetCtl::KVXTargetCtl(const KVXDevice& device)
    : id(device.uuid),
      eid(device.eid.value_or(0)),
      srcAddr(device.srcAddr.value_or(0)),
      elements{srcAddr},
      protocol(device.protocolCTL.value_or(0)),
      cinf(KVXScenarioTarget::cinfOf(device)) {}

// A group with elementID 5 gets eid 5, srcAddr 5 and elements {5}; without one, all three hold 0.
KVXTargetCtl::KVXTargetCtl(const KVXGroup& group)
    : id(group.uuid),
      eid(group.elementID.value_or(0)),
      srcAddr(eid),
      elements{eid},
      protocol(1),
      cinf(KVXScenarioTarget::cinfOf(group)) {}

KVXTargetCtl KVXTargetCtl::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXTargetCtl t;
  t.id = readIfPresent<std::string>(j, "id");
  t.srcAddr = readRequired<std::int64_t>(j, "srcAddr");
  t.elements = readRequired<std::vector<std::int64_t>>(j, "elements");
  t.protocol = readRequired<std::int64_t>(j, "protocol");
  return t;
}

OrderedJson KVXTargetCtl::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "id", id);
  writeRequired(o, "srcAddr", srcAddr);
  writeRequired(o, "elements", elements);
  writeRequired(o, "protocol", protocol);
  return o;
}
