// The cloud model's group members: which elements of which of the user's
// devices belong to which of the user's groups. A membership is kept per
// group and device: a second bind of the pair changes its elements.
#include "sim/cloud_model.h"

namespace dizodi::sim {
namespace {

using Json = nlohmann::json;

platform::HttpResponse json(long status, const Json& body) { return {status, body.dump()}; }

}  // namespace

// at() throws for an unknown uuid, so the membership must still be in members_ when this is
// called.
Json CloudModel::memberJson(const std::string& uuid) const {
  const auto& m = members_.at(uuid);
  return Json{{"elms", m.elms}, {"userId", m.owner}, {"deviceId", m.device}, {"groupId", m.group}, {"uuid", uuid}};
}

// Each element is followed by a comma, the last one too: group-1, light-ann and elements 1 and 2
// give "group-1/light-ann/1,2,". The elements' order counts, so 2 and 1 make a different label.
std::string CloudModel::memberLabel(const std::string& group, const std::string& device,
                                    const std::vector<std::int64_t>& elms) {
  std::string out = group + "/" + device + "/";
  for (const auto e : elms) out += std::to_string(e) + ",";
  return out;
}

// The hub and the light are fields of the user and have no entry in devices_, so they are compared
// by uuid.
bool CloudModel::holdsDevice(const SimUser& u, const std::string& uuid) const {
  const auto d = devices_.find(uuid);
  return uuid == u.hub || uuid == u.light || (d != devices_.end() && d->second.owner == u.id);
}

std::optional<platform::HttpResponse> CloudModel::memberRoute(const SimUser& u, const std::string& method,
                                                              const std::string& route, const Json& body) {
  const auto toJson = [this](const std::string& uuid) { return memberJson(uuid); };
  if (auto read = readRoute(members_, u.id, "groupmember", method, route, toJson)) return read;
  if (method != "POST") return std::nullopt;
  if (route == "groupmember/update") {
    const std::string group = body.value("groupId", ""), device = body.value("deviceId", "");
    const auto g = groups_.find(group);
    const auto elms = body.find("elms");
    if (g == groups_.end() || g->second.owner != u.id || !holdsDevice(u, device) || elms == body.end() ||
        !elms->is_array()) {
      return json(400, Json{{"message", "not found"}});
    }
    std::string uuid;
    for (const auto& [id, m] : members_) {
      // The update reuses the uuid it finds here, so a group and device pair keeps a single
      // membership.
      if (m.owner == u.id && m.group == group && m.device == device) uuid = id;
    }
    if (uuid.empty()) {
      uuid = "member-" + std::to_string(nextId_++);
      everOwned_[uuid] = u.id;
    }
    // The elements are replaced, not merged: a pair bound with 1 and updated with 2 holds just 2.
    members_[uuid] = SimMember{u.id, group, device, elms->get<std::vector<std::int64_t>>()};
    log_.add("cloud: " + u.id + " bound " + device + " to " + group + " as " + uuid);
    changed(u.id, "EMGU", uuid);
    return json(200, memberJson(uuid));
  }
  return deleteRoute(members_, u.id, "groupmember", route, body, toJson, "EMGD");
}

void CloudModel::changeMembersElsewhere(const SimUser& u) {
  std::vector<std::string> members, groups;
  for (const auto& [uuid, m] : members_) {
    if (m.owner == u.id) members.push_back(uuid);
  }
  for (const auto& [uuid, g] : groups_) {
    if (g.owner == u.id) groups.push_back(uuid);
  }
  // With no members the chance is not drawn at all, and pick() never sees an empty list. The
  // deletion goes through partner(), so it meets the same checks and sends the same event as one
  // from the app.
  if (!members.empty() && random_.chance(60)) {
    (void)partner(u.id, "POST", "groupmember/delete", Json{{"uuid", random_.pick(members)}});
    return;
  }
  std::vector<std::string> devices = {u.hub, u.light};
  for (const auto& [uuid, d] : devices_) {
    if (d.owner == u.id) devices.push_back(uuid);
  }
  // Without a group there is nowhere to move a device. The device list needs no such test, as it
  // starts with the hub and the light.
  if (groups.empty()) return;
  (void)partner(u.id, "POST", "device/update",
                Json{{"uuid", random_.pick(devices)}, {"groupId", random_.pick(groups)}});
}

}  // namespace dizodi::sim
