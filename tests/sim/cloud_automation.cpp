// The cloud model's scenarios and smarts, its change records and change
// events, and the user's other phone.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "sim/cloud_model.h"

namespace dizodi::sim {
namespace {

using Json = nlohmann::json;

platform::HttpResponse json(long status, const Json& body) { return {status, body.dump()}; }

std::string text(const Json& j, const char* key) {
  // `find` on a value that is no object gives `end`, so such a body reads as empty text instead of
  // throwing.
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

constexpr std::time_t kDateZero = 1704067200;  // 2024-01-01T00:00:00Z

// The world's time as the cloud writes it: "2024-01-01T00:00:00.000Z" is 0.
std::string cloudDate(std::int64_t ms) {
  // Expects `ms` from 0 up, since division and remainder both cut toward zero. 61234 becomes 61
  // seconds and 234 ms, written "2024-01-01T00:01:01.234Z".
  const std::time_t seconds = kDateZero + ms / 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char out[96];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return out;
}

// The change codes and entity numbers of each kind.
struct Kind {
  // Also the first part of the kind's routes and the `kind` stored in its records, so the three
  // must stay equal.
  const char* name;
  const char* prefix;  // of its uuids
  const char* created;
  const char* updated;
  const char* deleted;
  // Goes out as `entity` in the sync records, beside the numbers `syncRecordsOf` writes for homes,
  // devices, groups and kept records.
  int entity;
};
constexpr Kind kScenario{"scenario", "scene-", "ESC", "ESU", "ESD", 4};
constexpr Kind kSmart{"smart", "smart-", "ESMC", "ESMU", "ESMD", 11};

constexpr const char* kAnotherPhone = "phone-2";

// Whatever is not a scenario counts as a smart, so a third kind would need its own case here as
// well as a place in the loop of `automation`.
const Kind& kindOf(const std::string& name) { return name == kScenario.name ? kScenario : kSmart; }

}  // namespace

// The strict inverse of `cloudDate`: it accepts exactly the text that function would write and
// gives nothing for the rest.
std::optional<std::int64_t> CloudModel::timeOfDate(const std::string& text) {
  std::tm utc{};
  int ms = 0;
  int read = 0;
  // The count of 7 does not prove that the final Z was there. `%n` does: `read` stays 0 when the Z
  // is missing and falls short of the size when more text follows.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                  &utc.tm_min, &utc.tm_sec, &ms, &read) != 7 ||
      read != static_cast<int>(text.size())) {
    return std::nullopt;
  }
  // `tm` counts years from 1900 and months from 0.
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  const auto at = static_cast<std::int64_t>(timegm(&utc) - kDateZero) * 1000 + ms;
  // `timegm` carries impossible dates over instead of refusing them: February 30 of 2024 becomes
  // March 1. Writing the result back and comparing catches that, and also unpadded fields such as
  // "2024-1-1".
  if (cloudDate(at) != text) return std::nullopt;
  return at;
}

std::int64_t CloudModel::changedAt(const std::string& uuid) const {
  const auto it = changedAt_.find(uuid);
  // An entity without a recorded change has time 0, which `cloudDate` writes as the first instant
  // of 2024.
  return it == changedAt_.end() ? 0 : it->second;
}

Json CloudModel::recordJson(const std::string& uuid) const {
  // Throws for a uuid that is not in `records_`, so callers look it up first and a deleted record
  // can't be rendered.
  const auto& r = records_.at(uuid);
  const auto at = changedAt_.count(uuid) ? changedAt_.at(uuid) : 0;
  if (r.kind == kScenario.name) {
    // One command: the owner's light on.
    const Json light = user(r.owner)->light;
    Json cmd{{"targetTo", 1},
             {"deviceType", 2},
             {"targets", Json{{light.get<std::string>(), Json::array({Json{{"cinf", "00010009"}}})}}},
             {"value", Json{{"type", 1}, {"on", 1}}}};
    // A scenario carries its home as both locationId and ownerId, while a smart has it as locId.
    // `automation` reads the same keys when one is added.
    return Json{{"label", r.label},         {"locationId", r.home}, {"ownerId", r.home},          {"ownerType", 3},
                {"cmds", Json{{"1", cmd}}}, {"userId", r.owner},    {"updatedAt", cloudDate(at)}, {"uuid", uuid}};
  }
  // The number is taken from the uuid, so it stays the same in each answer: "smart-7" gives 8 and
  // "smart-60000" gives 1, within 1 to 60000. `stoi` throws unless digits follow the dash.
  return Json{{"smid", 1 + std::stoi(uuid.substr(uuid.find('-') + 1)) % 60000},
              {"label", r.label},
              {"locId", r.home},
              {"subType", 0},
              {"type", 0},
              {"userId", r.owner},
              {"updatedAt", cloudDate(at)},
              {"uuid", uuid}};
}

// Rewrites updatedAt in an answer that is already built, for a single record or for each element
// of a list. Objects without a text uuid keep their fields, and data that is not JSON is left as
// it was.
void CloudModel::stampChangeTimes(platform::HttpResponse& answer) const {
  if (!answer.data) return;
  Json body = Json::parse(*answer.data, nullptr, false);
  const auto stamp = [this](Json& record) {
    if (!record.is_object() || !record.contains("uuid") || !record["uuid"].is_string()) return;
    const auto at = changedAt_.find(record["uuid"].get<std::string>());
    record["updatedAt"] = cloudDate(at == changedAt_.end() ? 0 : at->second);
  };
  if (body.is_array()) {
    for (auto& record : body) stamp(record);
  } else {
    stamp(body);
  }
  if (!body.is_discarded()) answer.data = body.dump();
}

// Records the time, logs the change and raises the event, in that order, so a handler that reads
// the entity back sees the new time. The event takes its origin from `from_`, so a change made
// from elsewhere must set that before the call.
void CloudModel::changed(const std::string& userId, const std::string& event, const std::string& uuid) {
  changedAt_[uuid] = log_.nowMs;
  const Json e{{"event", event}, {"id", uuid}, {"fromid", from_}};
  // The app's installation id is made from the real time: the log names it
  // "app", so that two runs of one seed print the same lines.
  const bool app = !from_.empty() && from_ != kAnotherPhone;
  log_.add("cloud: event to " + userId + " " + event + " " + uuid + " from " + (app ? "app" : from_));
  if (onEvent) onEvent(userId, e.dump(), uuid);
}

// Lists what the user holds as one flat array. The hub and the light are added by hand because
// they are fields of the user, whereas other devices come from `devices_`. Each entry has time 0
// as its creation date, and only updatedAt moves.
Json CloudModel::syncRecordsOf(const SimUser& u) const {
  Json out = Json::array();
  const auto record = [&](int entity, const std::string& uuid) {
    const auto at = changedAt_.count(uuid) ? changedAt_.at(uuid) : 0;
    out.push_back(Json{{"entity", entity},
                       {"entityId", uuid},
                       {"userId", u.id},
                       {"createdAt", cloudDate(0)},
                       {"updatedAt", cloudDate(at)},
                       {"uuid", uuid}});
  };
  for (const auto& home : homesHeldBy(u)) record(3, home);
  record(1, u.hub);
  record(1, u.light);
  for (const auto& [uuid, d] : devices_) {
    if (d.owner == u.id) record(1, uuid);
  }
  for (const auto& [uuid, g] : groups_) {
    if (g.owner == u.id) record(2, uuid);
  }
  for (const auto& [uuid, r] : records_) {
    if (r.owner == u.id) record(kindOf(r.kind).entity, uuid);
  }
  for (const auto& [uuid, k] : kept_) {
    // `rfind` with position 0 is a prefix test. Records starting with "trig-" are left out,
    // "sched-" ones are entity 5 and the remaining kept ones 6.
    if (k.owner == u.id && uuid.rfind("trig-", 0) != 0) record(uuid.rfind("sched-", 0) == 0 ? 5 : 6, uuid);
  }
  return out;
}

// Tries the route against both kinds with the same code and returns nothing if neither fits, so
// the caller can tell an unknown route from a refusal. The user must exist: the pointer is
// followed unchecked.
std::optional<platform::HttpResponse> CloudModel::automation(const std::string& userId, const std::string& method,
                                                             const std::string& route, const Json& body) {
  const SimUser& u = *user(userId);
  if (route == "syncinfo/get") return json(200, syncRecordsOf(u));
  for (const Kind* kind : {&kScenario, &kSmart}) {
    const std::string k = kind->name;
    // Tests the kind as well as the owner, so a scenario's uuid asked for through the smart routes
    // is as absent as another user's record.
    const auto mine = [&](const std::string& uuid) {
      auto it = records_.find(uuid);
      return it != records_.end() && it->second.owner == userId && it->second.kind == k;
    };
    if (method == "GET" && route == k + "/get") {
      // A home's scenarios when the query names one ("ownerId").
      const std::string of = text(body, "ownerId");
      Json list = Json::array();
      for (const auto& [uuid, r] : records_) {
        if (mine(uuid) && (of.empty() || r.home == of)) list.push_back(recordJson(uuid));
      }
      return json(200, list);
    }
    if (method == "GET" && route.rfind(k + "/get/", 0) == 0) {
      // Skips the kind and the five characters of "/get/": for "smart/get/smart-7" that is 10,
      // which leaves "smart-7".
      const std::string uuid = route.substr(k.size() + 5);
      return mine(uuid) ? json(200, recordJson(uuid)) : json(404, Json::object());
    }
    if (method != "POST") continue;
    if (route == k + "/add") {
      // Only the user's main home is accepted here. A request that names the cabin gets the 400
      // too.
      if (text(body, k == "smart" ? "locId" : "locationId") != u.home) {
        return json(400, Json{{"message", "unknown location"}});
      }
      // The counter is shared by both kinds and with `newCode`, so the numbers do not repeat
      // between them.
      const std::string uuid = kind->prefix + std::to_string(nextId_++);
      records_[uuid] = SimRecord{k, userId, text(body, "label"), u.home};
      // Not erased by the delete route, so the owner of a deleted uuid can still be looked up.
      everOwned_[uuid] = userId;
      log_.add("cloud: " + userId + " added " + uuid);
      // Comes after the record is stored, so an event handler can find it, and before the answer
      // is built, so its updatedAt is already the new time.
      changed(userId, kind->created, uuid);
      return json(200, recordJson(uuid));
    }
    if (route == k + "/update") {
      const std::string uuid = text(body, "uuid");
      if (!mine(uuid)) return json(404, Json{{"message", "not found"}});
      // A request without a label empties the name instead of keeping the old one.
      records_[uuid].label = text(body, "label");
      log_.add("cloud: " + userId + " renamed " + uuid);
      changed(userId, kind->updated, uuid);
      return json(200, recordJson(uuid));
    }
    if (route == k + "/delete") {
      const std::string uuid = text(body, "uuid");
      // A record that is not there is answered with status 200 and success false, unlike an
      // update, which gives 404.
      if (!mine(uuid)) return json(200, Json{{"success", false}});
      records_.erase(uuid);
      log_.add("cloud: " + userId + " deleted " + uuid);
      changed(userId, kind->deleted, uuid);
      return json(200, Json{{"success", true}, {"uuid", uuid}});
    }
  }
  return std::nullopt;
}

// Turns each uuid of the user's truth into "uuid=label", so that comparing two sets shows a wrong
// name as well as a missing entity. An unknown user gives an empty set.
std::set<std::string> CloudModel::labelledTruthOf(const std::string& userId) const {
  std::set<std::string> out;
  const SimUser* u = user(userId);
  if (!u) return out;
  const std::map<std::string, std::string> given = {
      {u->home, "Home"}, {u->cabin, "Cabin"}, {u->hub, "Hub"}, {u->light, "Light"}};
  const auto labelOfAny = [&](const std::string& uuid) {
    if (auto g = groups_.find(uuid); g != groups_.end()) return g->second.label;
    if (auto c = smartCmds_.find(uuid); c != smartCmds_.end()) {
      return smartCmdLabel(c->second.smart, c->second.target, cmdWords(c->second.cmds));
    }
    if (auto m = members_.find(uuid); m != members_.end()) {
      return memberLabel(m->second.group, m->second.device, m->second.elms);
    }
    if (auto r = records_.find(uuid); r != records_.end()) return r->second.label;
    if (auto k = kept_.find(uuid); k != kept_.end()) return keptLabel(uuid, k->second.record);
    if (auto d = devices_.find(uuid); d != devices_.end()) {
      return deviceLabel(d->second.record.value("label", ""), d->second.record.value("groupId", ""));
    }
    // Must come before the lines below: a place has no entry in `given`, and `at` would throw for
    // it.
    if (places_.count(uuid)) return labelOf(uuid, "");
    if (uuid == u->home || uuid == u->cabin) return labelOf(uuid, given.at(uuid));
    const auto g = deviceGroups_.find(uuid);
    // Only the hub and the light should get this far. Any other uuid makes `given.at` throw, so a
    // new sort of entity in `truthOf` needs its own branch above.
    return deviceLabel(labelOf(uuid, given.at(uuid)), g == deviceGroups_.end() ? "" : g->second);
  };
  for (const auto& uuid : truthOf(userId)) out.insert(uuid + "=" + labelOfAny(uuid));
  return out;
}

// Writes one line for each entity inside a home, group or smart, as "view holds uuid=label", built
// on the labels of `labelledTruthOf`.
std::set<std::string> CloudModel::viewsOf(const std::string& userId) const {
  std::set<std::string> out;
  const SimUser* u = user(userId);
  if (!u) return out;
  std::map<std::string, std::string> labelled;
  // Cut at the first equals sign, so a label may contain one but a uuid may not.
  for (const auto& item : labelledTruthOf(userId)) labelled[item.substr(0, item.find('='))] = item;
  const auto in = [&](const std::string& view, const std::string& uuid) {
    const auto item = labelled.find(uuid);
    // Both the view and the entity must belong to the user's truth. That is why the loops over
    // groups and records below can run over all users without testing the owner.
    if (labelled.count(view) && item != labelled.end()) out.insert(view + " holds " + item->second);
  };
  for (const auto& d : devicesOf(*u)) {
    const std::string uuid = d.value("uuid", "");
    in(d.value("locationId", ""), uuid);
    in(d.value("groupId", ""), uuid);
  }
  for (const auto& [uuid, g] : groups_) in(g.locationId, uuid);
  for (const auto& [uuid, r] : records_) in(r.home, uuid);
  for (const auto& [uuid, m] : members_) {
    // A member counts only while the user holds its device. The smart commands and triggers below
    // follow the same rule.
    if (holdsDevice(*u, m.device)) in(m.group, uuid);
  }
  for (const auto& [uuid, c] : smartCmds_) {
    if (holdsDevice(*u, c.target)) in(c.smart, uuid);
  }
  for (const auto& [uuid, k] : kept_) {
    // A trigger is shown under its smart, the other kept records under their home.
    if (uuid.rfind("trig-", 0) != 0) {
      in(k.record.value("locationId", ""), uuid);
    } else if (holdsDevice(*u, k.record.value("devId", ""))) {
      in(k.record.value("smartId", ""), uuid);
    }
  }
  return out;
}

void CloudModel::changeGroupElsewhere(const SimUser& u, const std::string& label) {
  std::vector<std::string> held;
  for (const auto& [uuid, g] : groups_) {
    if (g.owner == u.id) held.push_back(uuid);
  }
  const auto roll = random_.below(100);
  // Below 40 adds, 40 to 74 updates and 75 to 99 deletes, so a roll of 60 renames a group. With no
  // group to change it adds one whatever the roll.
  if (roll < 40 || held.empty()) {
    (void)partner(u.id, "POST", "group/add", Json{{"label", label}, {"locationId", u.home}});
  } else {
    (void)partner(u.id, "POST", roll < 75 ? "group/update" : "group/delete",
                  Json{{"uuid", random_.pick(held)}, {"label", label}});
  }
}

void CloudModel::renameElsewhere(const SimUser& u, const std::string& label) {
  std::vector<std::string> devices = {u.hub, u.light};
  for (const auto& [uuid, d] : devices_) {
    if (d.owner == u.id) devices.push_back(uuid);
  }
  // Three times in ten a home is renamed, otherwise a device.
  if (random_.chance(30)) {
    const std::string home = random_.chance(50) ? u.home : u.cabin;
    labels_[home] = label;
    log_.add("cloud: " + u.id + " renamed " + home);
    return changed(u.id, "ELU", home);
  }
  const std::string device = random_.pick(devices);
  // An added device has its label in its own record. The hub and the light have no entry in
  // `devices_`, so theirs goes to `labels_`.
  if (auto d = devices_.find(device); d != devices_.end()) {
    d->second.record["label"] = label;
  } else {
    labels_[device] = label;
  }
  log_.add("cloud: " + u.id + " renamed " + device);
  changed(u.id, "EDU", device);
}

bool CloudModel::renameFromAnotherPhone(const std::string& userId, const std::string& uuid, const std::string& label) {
  const SimUser& u = *user(userId);
  const auto homes = homesHeldBy(u);
  const bool home = std::find(homes.begin(), homes.end(), uuid) != homes.end();
  const auto record = records_.find(uuid);
  const auto group = groups_.find(uuid);
  const auto device = devices_.find(uuid);
  const bool own = (record != records_.end() && record->second.owner == userId) ||
                   (group != groups_.end() && group->second.owner == userId) ||
                   (device != devices_.end() && device->second.owner == userId) || uuid == u.hub || uuid == u.light ||
                   home;
  // Returns before anything is touched, so a false result means no event, no log line and no
  // change.
  if (!own) return false;
  // Set before the rename and cleared after it, because `changed` puts it into the event. Left
  // set, it would mark later changes as coming from this phone as well.
  from_ = kAnotherPhone;
  log_.add("cloud: " + userId + " renames " + uuid + " from another phone");
  // A scenario or smart goes through its update route, which logs and raises the event itself. The
  // other branches write the label directly and so have to call `changed` themselves.
  if (record != records_.end()) {
    (void)automation(userId, "POST", record->second.kind + "/update", Json{{"uuid", uuid}, {"label", label}});
  } else if (group != groups_.end()) {
    group->second.label = label;
    changed(userId, "EGU", uuid);
  } else if (device != devices_.end()) {
    device->second.record["label"] = label;
    changed(userId, "EDU", uuid);
  } else {
    labels_[uuid] = label;
    changed(userId, home ? "ELU" : "EDU", uuid);
  }
  from_.clear();
  noteVersions(true);
  return true;
}

void CloudModel::changeFromAnotherPhone(const std::string& userId) {
  const SimUser& u = *user(userId);
  from_ = kAnotherPhone;
  // Both spellings of the home, since a scenario is added with locationId and a smart with locId.
  const Json home{{"locationId", u.home}, {"locId", u.home}};
  // Drawn here although only the branches for scenarios and smarts use it, like the kind below.
  // Moving either draw into its branch would shift the later ones and change what a seed plays.
  const auto roll = random_.below(100);
  // What the user holds now, to rename or delete.
  std::vector<std::string> held;
  for (const auto& [uuid, r] : records_) {
    if (r.owner == userId) held.push_back(uuid);
  }
  const Kind& kind = random_.chance(50) ? kScenario : kSmart;
  const std::string label = "Phone " + std::to_string(random_.below(100));
  log_.add("cloud: " + userId + " changes something from another phone");
  // Of six equal cases, 0 changes a group, 1 renames a home or device, 2 and 3 change a scenario
  // or smart, 4 a kept record and 5 the members.
  if (const auto what = random_.below(6); what < 2) {
    what == 0 ? changeGroupElsewhere(u, label) : renameElsewhere(u, label);
  } else if (what == 5) {
    changeMembersElsewhere(u);
  } else if (what == 4) {
    changeKeptElsewhere(u, label);
  } else if (roll < 50 || held.empty()) {
    Json body = home;
    body["label"] = label;
    (void)automation(userId, "POST", std::string(kind.name) + "/add", body);
  } else {
    // The route for it is built from the picked record's own kind. The kind drawn above counts
    // only for an add, and using it here could miss the record.
    const std::string uuid = random_.pick(held);
    const std::string verb = roll < 75 ? "/update" : "/delete";
    (void)automation(userId, "POST", records_.at(uuid).kind + verb, Json{{"uuid", uuid}, {"label", label}});
  }
  // Cleared only after whichever branch ran, since each of them reports its change under this
  // origin.
  from_.clear();
  noteVersions(true);
}

}  // namespace dizodi::sim
