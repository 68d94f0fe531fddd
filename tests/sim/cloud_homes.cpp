// The cloud model's homes beyond the two each user starts with: the user
// adds, renames and deletes them. The first two are renamed only: the hub's
// home and the second home stay.
#include <cstdio>

#include "sim/cloud_model.h"

namespace dizodi::sim {
namespace {

using Json = nlohmann::json;

platform::HttpResponse json(long status, const Json& body) { return {status, body.dump()}; }

}  // namespace

std::vector<std::string> CloudModel::homesHeldBy(const SimUser& u) const {
  std::vector<std::string> out = homesOf(u);
  for (const auto& [uuid, place] : places_) {
    if (place.owner == u.id) out.push_back(uuid);
  }
  return out;
}

std::optional<platform::HttpResponse> CloudModel::homeRoute(const SimUser& u, const std::string& method,
                                                            const std::string& route, const Json& body) {
  if (method != "POST") return std::nullopt;
  const std::string uuid = body.is_object() ? body.value("uuid", "") : std::string();
  const auto place = places_.find(uuid);
  const bool added = place != places_.end() && place->second.owner == u.id;
  if (route == "location/add") {
    // Home ids are hex, as the devices take them in bytes.
    char id[16];
    std::snprintf(id, sizeof id, "0d%06llx", static_cast<unsigned long long>(nextId_++));
    places_[id] = SimPlace{u.id};
    everOwned_[id] = u.id;
    labels_[id] = body.value("label", "");
    log_.add("cloud: " + u.id + " added the home " + id);
    changed(u.id, "ELC", id);
    return json(200, locationJson(u, id));
  }
  if (route == "location/update") {
    if (!added && uuid != u.home && uuid != u.cabin) return json(400, Json{{"message", "not found"}});
    labels_[uuid] = body.value("label", "");
    log_.add("cloud: " + u.id + " renamed " + uuid);
    changed(u.id, "ELU", uuid);
    return json(200, locationJson(u, uuid));
  }
  if (route == "location/delete") {
    if (!added) return json(400, Json{{"message", uuid == u.home || uuid == u.cabin ? "in use" : "not found"}});
    places_.erase(place);
    log_.add("cloud: " + u.id + " deleted the home " + uuid);
    changed(u.id, "ELD", uuid);
    return json(200, Json{{"success", true}, {"uuid", uuid}});
  }
  return std::nullopt;
}

}  // namespace dizodi::sim
