/*
 * Builds groups from the cloud's JSON, writes them back, and derives from a group the code that
 * scenario targets carry. The cloud fields are fixed at construction, while the device and member
 * lists sit behind their own guards, can be replaced later and take no part in the JSON.
 */
#include "dizodi/records/home/group.h"

#include <utility>

#include "dizodi/core/hash.h"
#include "dizodi/core/json.h"
#include "dizodi/records/automation/scenario_target.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

// The cloud fields are const, so they can be set only in the initializer list. groupMembers_ is
// not touched and starts absent.
KVXGroup::KVXGroup(std::optional<std::string> desc, std::optional<std::int64_t> type, std::optional<std::string> label,
                   std::optional<std::string> locationID, std::optional<std::string> userID,
                   std::optional<std::int64_t> elementID, std::optional<std::string> createdAt,
                   std::optional<std::string> updatedAt, std::optional<std::string> uuid,
                   std::vector<KVXDevice> devices)
    : desc(std::move(desc)),
      type(type),
      label(std::move(label)),
      locationID(std::move(locationID)),
      userID(std::move(userID)),
      elementID(elementID),
      createdAt(std::move(createdAt)),
      updatedAt(std::move(updatedAt)),
      uuid(std::move(uuid)) {
  devices_.set(std::move(devices));
}

// The new list is built completely before it is handed to the guard. Passing nothing makes the
// members absent again, whereas an empty vector leaves a present, empty list.
void KVXGroup::setGroupMembers(std::optional<std::vector<KVXGroupMember>> members) {
  std::optional<MemberList> fresh;
  if (members) fresh.emplace().assign(std::move(*members));
  groupMembers_.set(std::move(fresh));
}

// A type of 7 gives nothing here, yet the field keeps 7 and toJson writes it.
std::optional<KVXGroupType> KVXGroup::groupType() const {
  return type ? dizodi::fromRawValue<KVXGroupType>(*type) : std::nullopt;
}

std::shared_ptr<KVXGroup> KVXGroup::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  auto desc = readIfPresent<std::string>(j, "desc");
  auto type = readIfPresent<std::int64_t>(j, "type");
  auto label = readIfPresent<std::string>(j, "label");
  auto locationID = readIfPresent<std::string>(j, "locationId");
  auto userID = readIfPresent<std::string>(j, "userId");
  auto elementID = readIfPresent<std::int64_t>(j, "elementId");
  auto createdAt = readIfPresent<std::string>(j, "createdAt");
  auto updatedAt = readIfPresent<std::string>(j, "updatedAt");
  auto uuid = readIfPresent<std::string>(j, "uuid");
  // Several neighbouring parameters share a type, so swapped arguments would still compile; keep
  // them in the constructor's order.
  return std::make_shared<KVXGroup>(std::move(desc), type, std::move(label), std::move(locationID), std::move(userID),
                                    elementID, std::move(createdAt), std::move(updatedAt), std::move(uuid),
                                    std::vector<KVXDevice>{});
}

OrderedJson KVXGroup::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "desc", desc);
  writeIfPresent(o, "type", type);
  writeIfPresent(o, "label", label);
  writeIfPresent(o, "locationId", locationID);
  writeIfPresent(o, "userId", userID);
  writeIfPresent(o, "elementId", elementID);
  writeIfPresent(o, "createdAt", createdAt);
  writeIfPresent(o, "updatedAt", updatedAt);
  writeIfPresent(o, "uuid", uuid);
  return o;
}

// Must use the same key as operator==, which compares uuid alone. Groups without a uuid are equal
// to each other and so have to hash alike.
std::size_t std::hash<KVXGroup>::operator()(const KVXGroup& g) const noexcept {
  return dizodi::hashOptionalText(g.uuid);
}

// ---- the group targets of scenarios and automations ----

KVXScenarioTarget::KVXScenarioTarget(std::string id, std::optional<std::vector<std::int64_t>> elements,
                                     std::optional<std::int64_t> pci, std::optional<std::int64_t> protocol,
                                     std::optional<std::int64_t> srcAddr, const KVXGroup& group)
    : KVXScenarioTarget(std::move(id), std::move(elements), pci, protocol, srcAddr, Code{cinfOf(group)}) {}

// Built from kGroupProtocol, whatever protocol the caller gives the target's constructor. A group
// without an elementID yields the same code as one whose elementID is 0.
std::optional<std::string> KVXScenarioTarget::cinfOf(const KVXGroup& group) {
  return cinfOf(kGroupProtocol, group.elementID.value_or(0));
}
