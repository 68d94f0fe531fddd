// The cloud model's smart commands: for one of the user's smarts and one of
// the user's devices, the value each element executes.
#include "sim/cloud_model.h"

namespace dizodi::sim {
namespace {

using Json = nlohmann::json;

platform::HttpResponse json(long status, const Json& body) { return {status, body.dump()}; }

}  // namespace

// The lookup uses at(), so a uuid missing from smartCmds_ throws std::out_of_range; call it only
// for a stored command. target and type are the same constants for every command.
Json CloudModel::smartCmdJson(const std::string& uuid) const {
  const auto& c = smartCmds_.at(uuid);
  return Json{{"cmds", c.cmds},       {"filter", c.filter}, {"smartId", c.smart}, {"target", 1},
              {"targetId", c.target}, {"type", 0},          {"userId", c.owner},  {"uuid", uuid}};
}

// Flattens one command set to a single string. The map iterates in key order, so equal sets give
// equal labels: smart "s", target "t" and element "1" with words 1, 1 give "s/t/1:1.1.,".
std::string CloudModel::smartCmdLabel(const std::string& smart, const std::string& target,
                                      const std::map<std::string, std::vector<std::int64_t>>& cmds) {
  std::string out = smart + "/" + target + "/";
  for (const auto& [element, words] : cmds) {
    out += element + ":";
    for (const auto w : words) out += std::to_string(w) + ".";
    out += ",";
  }
  return out;
}

std::map<std::string, std::vector<std::int64_t>> CloudModel::cmdWords(const Json& cmds) {
  std::map<std::string, std::vector<std::int64_t>> out;
  if (!cmds.is_object()) return out;
  for (const auto& [element, value] : cmds.items()) {
    // value.end() doubles as the "no cmd" marker, so an element that is not an object, or lacks a
    // cmd array, keeps its key with an empty word list.
    const auto cmd = value.is_object() ? value.find("cmd") : value.end();
    out[element] =
        cmd != value.end() && cmd->is_array() ? cmd->get<std::vector<std::int64_t>>() : std::vector<std::int64_t>{};
  }
  return out;
}

// Smart and command draw from the same counter: if nextId_ is 5, the first user gets smart-5 and
// smartcmd-6. The order of users_ therefore decides the ids.
void CloudModel::addStartingSmarts() {
  for (const auto& u : users_) {
    const std::string smart = "smart-" + std::to_string(nextId_++);
    records_[smart] = SimRecord{"smart", u.id, "Evening", u.home};
    everOwned_[smart] = u.id;
    const std::string cmd = "smartcmd-" + std::to_string(nextId_++);
    smartCmds_[cmd] = SimSmartCmd{u.id, smart, u.light, Json{{"1", Json{{"cmd", Json::array({1, 1})}}}}, 0};
    everOwned_[cmd] = u.id;
    log_.add("cloud: " + u.id + " holds the smart " + smart + " with its command " + cmd + " from the start");
  }
}

std::optional<platform::HttpResponse> CloudModel::smartCmdRoute(const SimUser& u, const std::string& method,
                                                                const std::string& route, const Json& body) {
  const auto mine = [&](const std::string& uuid) {
    const auto it = smartCmds_.find(uuid);
    return it != smartCmds_.end() && it->second.owner == u.id;
  };
  const auto toJson = [this](const std::string& uuid) { return smartCmdJson(uuid); };
  if (auto read = readRoute(smartCmds_, u.id, "smartcmd", method, route, toJson)) return read;
  if (method != "POST") return std::nullopt;
  const bool add = route == "smartcmd/add", update = route == "smartcmd/update";
  if (add || update) {
    const std::string smart = body.value("smartId", ""), target = body.value("targetId", "");
    const auto r = records_.find(smart);
    // Owning the record is not enough: its kind must be "smart" too.
    const bool smartHeld = r != records_.end() && r->second.owner == u.id && r->second.kind == "smart";
    const auto cmds = body.find("cmds");
    // The end() test must come before cmds is dereferenced. Only an update needs an owned uuid.
    if (!smartHeld || !holdsDevice(u, target) || cmds == body.end() || !cmds->is_object() ||
        (update && !mine(body.value("uuid", "")))) {
      return json(400, Json{{"message", "not found"}});
    }
    std::string uuid = body.value("uuid", "");
    // An add replaces any uuid sent in the body with a fresh one.
    if (add) {
      uuid = "smartcmd-" + std::to_string(nextId_++);
      everOwned_[uuid] = u.id;
    }
    // This replaces the whole entry, so an update without a filter resets it to 0. It must precede
    // smartCmdJson, which throws on an unstored uuid.
    smartCmds_[uuid] = SimSmartCmd{u.id, smart, target, *cmds, body.value("filter", 0)};
    log_.add("cloud: " + u.id + (add ? " added " : " changed ") + uuid);
    changed(u.id, add ? "ESMCC" : "ESMCU", uuid);
    return json(200, smartCmdJson(uuid));
  }
  return deleteRoute(smartCmds_, u.id, "smartcmd", route, body, toJson, "ESMCD");
}

}  // namespace dizodi::sim
