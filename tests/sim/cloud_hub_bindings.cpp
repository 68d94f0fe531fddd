// The cloud model's view of what a user's hub should hold: the bindings its
// group members, smart commands and smart triggers ask for, by the numbers
// the hub knows.
#include "sim/cloud_model.h"

namespace dizodi::sim {

// Maps numbers back to the cloud's uuids for one user's devices, groups and smarts. An unknown
// user gives empty maps.
CloudModel::HubNames CloudModel::hubNamesOf(const std::string& userId) const {
  HubNames out;
  const SimUser* u = user(userId);
  if (!u) return out;
  for (const auto& d : devicesOf(*u)) {
    // A device without a whole-number eid has no number to be found by, so it is left out.
    if (d.contains("eid") && d["eid"].is_number_integer()) out.devices[d["eid"].get<std::int64_t>()] = d["uuid"];
  }
  for (const auto& [uuid, g] : groups_) {
    if (g.owner == userId) out.groups[groupAddress(uuid)] = uuid;
  }
  for (const auto& [uuid, r] : records_) {
    if (r.owner == userId && r.kind == "smart") out.smarts[recordJson(uuid).value("smid", 0)] = uuid;
  }
  return out;
}

// The one walk behind both functions below, so their keys agree. The key names the two ends of a
// binding and the value its settings. A record counts only if the user owns it and still holds
// both ends; one left behind by a deleted group, smart or device is passed over.
void CloudModel::forEachHubBinding(
    const std::string& userId,
    const std::function<void(const std::string& key, std::string value, const std::string& uuid)>& visit) const {
  const SimUser* u = user(userId);
  if (!u) return;
  const auto smartHeld = [&](const std::string& uuid) {
    const auto r = records_.find(uuid);
    return r != records_.end() && r->second.owner == userId && r->second.kind == "smart";
  };
  for (const auto& [uuid, m] : members_) {
    const auto g = groups_.find(m.group);
    if (m.owner != userId || g == groups_.end() || g->second.owner != userId || !holdsDevice(*u, m.device)) continue;
    visit("member " + m.device + "@" + m.group, memberLabel("", "", m.elms), uuid);
  }
  for (const auto& [uuid, c] : smartCmds_) {
    if (c.owner != userId || !smartHeld(c.smart) || !holdsDevice(*u, c.target)) continue;
    visit("cmd " + c.smart + "/" + c.target, smartCmdLabel("", "", cmdWords(c.cmds)), uuid);
  }
  for (const auto& [uuid, k] : kept_) {
    const auto& r = k.record;
    const std::string smart = r.value("smartId", ""), device = r.value("devId", "");
    if (k.owner != userId || uuid.rfind("trig-", 0) != 0 || !smartHeld(smart) || !holdsDevice(*u, device)) continue;
    // The element, a slash, then each value with a dot after it: element 1 with values 1 and 50
    // gives "1/1.50.". A value that is no whole number shows as "?".
    std::string value = std::to_string(r.value("elm", std::int64_t{0})) + "/";
    if (const auto v = r.find("value"); v != r.end() && v->is_array()) {
      for (const auto& x : *v) value += (x.is_number_integer() ? std::to_string(x.get<std::int64_t>()) : "?") + ".";
    }
    visit("trigger " + smart + "/" + device, std::move(value), uuid);
  }
}

// Two records asking for the same pair give two values under one key, even when the values are
// equal.
std::map<std::string, std::vector<std::string>> CloudModel::hubBindingsOf(const std::string& userId) const {
  std::map<std::string, std::vector<std::string>> out;
  forEachHubBinding(userId, [&](const std::string& key, std::string value, const std::string&) {
    out[key].push_back(std::move(value));
  });
  return out;
}

// Same keys as hubBindingsOf, but with the uuids of the records behind each binding.
std::map<std::string, std::set<std::string>> CloudModel::hubBindingRecordsOf(const std::string& userId) const {
  std::map<std::string, std::set<std::string>> out;
  forEachHubBinding(userId,
                    [&](const std::string& key, std::string, const std::string& uuid) { out[key].insert(uuid); });
  return out;
}

}  // namespace dizodi::sim
