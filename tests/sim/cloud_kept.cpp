// The cloud model's schedules, automations and smart triggers: records the
// cloud keeps as the app wrote them, each of one user, with the checks the
// cloud makes before it takes one and the events it sends after.
#include <algorithm>

#include "sim/cloud_model.h"

namespace dizodi::sim {
namespace {

using Json = nlohmann::json;

platform::HttpResponse json(long status, const Json& body) { return {status, body.dump()}; }

// Each kind's routes, uuid prefix and change codes.
struct KeptKind {
  const char* name;  // of its routes
  const char* list;  // its list route
  const char* prefix;
  const char* created;
  const char* updated;
  const char* deleted;
};
// All three kinds live together in `kept_`, and a record's uuid prefix alone tells its kind. The
// prefixes must therefore stay distinct and match the ones keptLabel and changeKeptElsewhere test
// for.
constexpr KeptKind kKinds[] = {
    {"schedule", "schedule/getAll", "sched-", "ESCC", "ESCU", "ESCD"},
    {"automation", "automation/getAll", "auto-", "EAC", "EAU", "EAD"},
    {"smarttrigger", "smarttrigger/get", "trig-", "ESTEC", "ESTEU", "ESTED"},
};

// Gives empty text for a missing key, a value of another type, or a `j` that is no object. That
// lets keptRoute read the uuid before it has checked the body.
std::string text(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or non-integer value gives empty text, which stays distinct from a real "0".
std::string number(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? std::to_string(it->get<std::int64_t>()) : std::string();
}

}  // namespace

// Sums up a record in one line by the fields that matter for its kind. An automation on "device-3"
// with event 1 and val1 42 gives "device-3/1/42".
std::string CloudModel::keptLabel(const std::string& uuid, const Json& record) {
  if (uuid.rfind("sched-", 0) == 0) return text(record, "label");
  if (uuid.rfind("auto-", 0) == 0) {
    return text(record, "deviceId") + "/" + number(record, "event") + "/" + number(record, "val1");
  }
  std::string out = text(record, "smartId") + "/" + text(record, "devId") + "/" + number(record, "elm") + "/";
  if (const auto value = record.find("value"); value != record.end() && value->is_array()) {
    // The dot after each value keeps lists apart: [1, 2] gives "1.2." and [12] gives "12.".
    for (const auto& v : *value) out += (v.is_number_integer() ? std::to_string(v.get<std::int64_t>()) : "?") + ".";
  }
  return out;
}

// Checks that what the record refers to belongs to the user: the home for a schedule, home and
// device for an automation, and the smart and device for any other kind. Homes the user added
// later count too.
bool CloudModel::keptIsUsable(const SimUser& u, const std::string& kind, const Json& body) const {
  const auto homes = homesHeldBy(u);
  const auto home = [&](const char* key) {
    return std::find(homes.begin(), homes.end(), text(body, key)) != homes.end();
  };
  if (kind == "schedule") return home("locationId");
  if (kind == "automation") return home("locationId") && holdsDevice(u, text(body, "deviceId"));
  const auto smart = records_.find(text(body, "smartId"));
  return smart != records_.end() && smart->second.owner == u.id && smart->second.kind == "smart" &&
         holdsDevice(u, text(body, "devId"));
}

// Tries the three kinds in turn and answers for the first whose route fits. If none does, the
// result is empty and the route is left to others.
std::optional<platform::HttpResponse> CloudModel::keptRoute(const SimUser& u, const std::string& method,
                                                            const std::string& route, const Json& body) {
  for (const auto& kind : kKinds) {
    const std::string k = kind.name;
    // Besides the owner, the prefix must fit, so a schedule's route cannot read or delete an
    // automation.
    const auto mine = [&](const std::string& uuid) {
      const auto it = kept_.find(uuid);
      return it != kept_.end() && it->second.owner == u.id && uuid.rfind(kind.prefix, 0) == 0;
    };
    // An empty home lists all the user's records of this kind.
    const auto list = [&](const std::string& home) {
      Json out = Json::array();
      for (const auto& [uuid, r] : kept_) {
        if (mine(uuid) && (home.empty() || text(r.record, "locationId") == home)) out.push_back(r.record);
      }
      return json(200, out);
    };
    if (method == "GET") {
      if (route == kind.list) return list("");
      // A home's schedules.
      if (k == "schedule" && route.rfind("schedule/getByOwner/", 0) == 0) return list(route.substr(20));
      if (route.rfind(k + "/get/", 0) != 0) continue;
      // The five characters after the kind's name are "/get/".
      const std::string uuid = route.substr(k.size() + 5);
      return mine(uuid) ? json(200, kept_.at(uuid).record) : json(404, Json::object());
    }
    if (method != "POST" || route.rfind(k + "/", 0) != 0) continue;
    const std::string verb = route.substr(k.size() + 1);
    std::string uuid = text(body, "uuid");
    if (verb == "delete") {
      // A delete that finds nothing is a 400 for a smart trigger, but a 200 with `success` false
      // for the other two kinds.
      if (!mine(uuid))
        return k == "smarttrigger" ? json(400, Json{{"message", "not found"}}) : json(200, Json{{"success", false}});
      kept_.erase(uuid);
      log_.add("cloud: " + u.id + " deleted " + uuid);
      changed(u.id, kind.deleted, uuid);
      return json(200, Json{{"success", true}, {"uuid", uuid}});
    }
    if (verb != "add" && verb != "update") continue;
    // An update is held to the same checks as an add, since its body replaces the stored record
    // whole. A body with only the changed field would fail here.
    if (!body.is_object() || !keptIsUsable(u, k, body) || (verb == "update" && !mine(uuid))) {
      return json(400, Json{{"message", "not found"}});
    }
    if (verb == "add") {
      // A new record always gets a fresh uuid; one sent in the body is dropped.
      uuid = kind.prefix + std::to_string(nextId_++);
      everOwned_[uuid] = u.id;
    }
    Json record = body;
    // Set after copying the body, so the cloud's uuid and user win over whatever the body holds.
    record["uuid"] = uuid;
    record["userId"] = u.id;
    kept_[uuid] = SimKept{u.id, record};
    log_.add("cloud: " + u.id + (verb == "add" ? " added " : " changed ") + uuid);
    changed(u.id, verb == "add" ? kind.created : kind.updated, uuid);
    return json(200, record);
  }
  return std::nullopt;
}

// Makes one random change to the user's records, as if from another device. It goes through
// keptRoute, so it meets the same checks and sends the same events as a change by the app.
void CloudModel::changeKeptElsewhere(const SimUser& u, const std::string& label) {
  std::vector<std::string> held;
  for (const auto& [uuid, r] : kept_) {
    if (r.owner == u.id) held.push_back(uuid);
  }
  // Drawn before the choice of action, so this draw is used up whichever branch follows.
  const auto n = static_cast<std::int64_t>(random_.below(100));
  if (held.empty() || random_.chance(40)) {
    if (random_.chance(50)) {
      (void)keptRoute(u, "POST", "schedule/add",
                      Json{{"label", label},
                           {"locationId", u.home},
                           {"ownerId", u.home},
                           {"ownerType", 3},
                           {"time", n},
                           {"weekdays", Json::array({1, 2})}});
    } else {
      (void)keptRoute(u, "POST", "automation/add",
                      Json{{"locationId", u.home}, {"deviceId", u.light}, {"event", 1}, {"val1", n}});
    }
    return;
  }
  const std::string uuid = random_.pick(held);
  const std::string kind = uuid.rfind("sched-", 0) == 0  ? "schedule"
                           : uuid.rfind("auto-", 0) == 0 ? "automation"
                                                         : "smarttrigger";
  if (random_.chance(40)) {
    (void)keptRoute(u, "POST", kind + "/delete", Json{{"uuid", uuid}});
    return;
  }
  // Starts from the full stored record because an update replaces it whole. Each kind then changes
  // a field that keptLabel reads, so the change can be seen in the label.
  Json record = kept_.at(uuid).record;
  if (kind == "schedule") record["label"] = label;
  if (kind == "automation") record["val1"] = n;
  if (kind == "smarttrigger") record["value"] = Json::array({n});
  (void)keptRoute(u, "POST", kind + "/update", record);
}

}  // namespace dizodi::sim
