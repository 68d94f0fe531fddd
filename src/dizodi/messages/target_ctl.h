#pragma once
// The control target of a device-service command: whom a control or setting
// frame addresses (one device, or every device of a group).
//
// The frame builders write `eid`, `protocol` and each element as 16-bit
// values and refuse a target whose values do not fit. A target built from a
// record whose protocol or address does not fit has no `cinf`.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/json_fwd.h"

struct KVXDevice;
class KVXGroup;

struct KVXTargetCtl {
  std::optional<std::string> id{};  // uuid of the device or group
  std::int64_t eid = 0;             // not coded
  std::int64_t srcAddr = 0;
  std::vector<std::int64_t> elements{};
  std::int64_t protocol = 0;
  std::optional<std::string> cinf{};  // the target code; not coded

  KVXTargetCtl() = default;
  // The target of a device: its uuid, eid, srcAddr (also the one element),
  // protocolCTL and target code; absent numbers count as 0.
  explicit KVXTargetCtl(const KVXDevice& device);
  // The target of a group: its uuid, its elementID as eid, srcAddr and the
  // one element, protocol 1 and the group's target code.
  explicit KVXTargetCtl(const KVXGroup& group);

  // "id" optional; "srcAddr", "elements" and "protocol" required. `eid` is 0
  // and `cinf` absent after decoding.
  static KVXTargetCtl fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};
