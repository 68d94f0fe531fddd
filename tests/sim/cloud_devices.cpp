// The cloud model's side of the devices the app adds: the product models, the
// home's next mesh address and the registration of new devices.
#include <cstdio>

#include "sim/cloud_model.h"

namespace dizodi::sim {
namespace {

using Json = nlohmann::json;

// Repeats one byte sixteen times as 32 lower-case hex digits: 0xA1 gives "a1a1...a1".
std::string hexKey(unsigned char byte) {
  char pair[3];
  std::snprintf(pair, sizeof pair, "%02x", byte);
  std::string key;
  for (int i = 0; i < 16; ++i) key += pair;
  return key;
}

}  // namespace

// The app keys are five, one byte value apart: 0xA0 to 0xA4 for base 0, and 0xB0 to 0xB4 for base
// 1. Every user other than "user-ann" gets base 1, so a third user would share bob's keys.
Json CloudModel::meshKeys(const SimUser& user) {
  // Each user's network has keys of its own: 0xE0... for ann, 0xE1... for bob.
  const auto base = static_cast<unsigned char>(user.id == "user-ann" ? 0 : 1);
  Json appKeys = Json::array();
  for (unsigned char k = 0; k < 5; ++k) appKeys.push_back(hexKey(static_cast<unsigned char>(0xA0 + 0x10 * base + k)));
  // The network's uuid: the home id with a dash ("0a11-0001").
  return Json{{"uuid", user.home.substr(0, 4) + "-" + user.home.substr(4)},
              {"networkKeys", Json::array({hexKey(static_cast<unsigned char>(0xE0 + base))})},
              {"appKeys", appKeys}};
}

Json CloudModel::products() {
  return Json::array(
      {Json{{"modelId", kLightProduct}, {"addressType", 1}, {"baseInfo", {1, 2, 7}}, {"categoryInfo", {1, 1}}},
       Json{{"modelId", kPlugProduct},
            {"baseInfo", {1, 20, 7}},
            {"categoryInfo", {4, 2}},
            {"extraInfo", Json{{"elmInfos", Json{{"0", Json{{"attrs", {1, 2}}}}}}}}},
       Json{{"modelId", kCameraProduct}, {"baseInfo", {1, 0, 9}}, {"categoryInfo", {7, 1}}},
       Json{{"modelId", kZigbeeDoorProduct}, {"baseInfo", {1, 3, 5}}, {"categoryInfo", {6, 1}}}});
}

// Another user's device gives the same empty result as an unknown uuid.
std::optional<Json> CloudModel::addedDevice(const std::string& owner, const std::string& uuid) const {
  const auto it = devices_.find(uuid);
  if (it == devices_.end() || it->second.owner != owner) return std::nullopt;
  return it->second.record;
}

// The time is the log's clock at the moment editDevice removed the device; it is empty for a
// device with no deletion recorded.
std::optional<std::int64_t> CloudModel::deviceDeletedAt(const std::string& uuid) const {
  const auto it = deviceDeletedAt_.find(uuid);
  if (it == deviceDeletedAt_.end()) return std::nullopt;
  return it->second;
}

// Empty for a device whose record came without a text "linkId" in deviceRoute.
std::string CloudModel::linkingOfDevice(const std::string& uuid) const {
  const auto it = deviceLinkings_.find(uuid);
  return it == deviceLinkings_.end() ? std::string() : it->second;
}

// FNV-1a over the bytes, with the product wrapping at 32 bits. The cast to unsigned char keeps the
// result the same where plain char is signed.
std::uint32_t CloudModel::stableHash(const std::string& text) {
  std::uint32_t h = 2166136261U;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 16777619U;
  return h;
}

// Derives a version from the hash, so the same product and revision get the same answer each time.
// The first number is 1 or 2, the second 0 to 2, and the revision stands last: a hash of 37 with
// revision "300" gives "2.2.300".
std::string CloudModel::latestFirmware(const std::string& product, const std::string& revision) {
  const auto h = stableHash(product + "/" + revision);
  return std::to_string(1 + h % 2) + "." + std::to_string((h >> 4) % 3) + "." + revision;
}

// Puts one plug per user straight into the store, without the change event that deviceRoute sends
// for an added device.
void CloudModel::addStartingPlugs() {
  for (const auto& u : users_) {
    const std::string uuid = "device-" + std::to_string(nextId_++);
    char mac[18];
    // The last byte is the number of devices so far. It grows with each plug stored below, so the
    // plugs' MACs differ: with an empty store the first ends in 00 and the next in 01. The buffer
    // fits 17 characters and the end mark.
    std::snprintf(mac, sizeof mac, "B0:00:00:00:00:%02X", static_cast<unsigned>(devices_.size()));
    const Json record{{"uuid", uuid},        {"eid", 16 + devicesMade_++}, {"locationId", u.home},
                      {"mac", mac},          {"productId", kPlugProduct},  {"label", "Plug"},
                      {"firmVer", "1.0.300"}};
    devices_[uuid] = SimDevice{u.id, record};
    everOwned_[uuid] = u.id;
    log_.add("cloud: " + u.id + " holds the plug " + uuid + " from the start");
  }
}

// `emplace` leaves a home's existing counter alone, so only the first call for a home starts it at
// 16. The call returns the present value and moves the counter on: 16, then 17.
std::uint16_t CloudModel::takeMeshAddress(const std::string& home) {
  auto [it, fresh] = meshAddresses_.emplace(home, 0x0010);
  return it->second++;
}

// An empty MAC matches nothing; otherwise all devices without a MAC would count as the same
// device. The comparison is exact, upper and lower case included.
std::optional<std::string> CloudModel::deviceWithMac(const std::string& owner, const std::string& mac) const {
  if (mac.empty()) return std::nullopt;
  for (const auto& [uuid, device] : devices_) {
    if (device.owner == owner && device.record.value("mac", "") == mac) return uuid;
  }
  return std::nullopt;
}

// An empty result means the route is not one of the devices' own, so the caller can try elsewhere.
// A request it recognises but refuses gets a 400 instead.
std::optional<platform::HttpResponse> CloudModel::deviceRoute(const SimUser& u, const std::string& route,
                                                              const Json& body) {
  if (route == "projectproduct/list") return platform::HttpResponse{200, products().dump()};
  if (route == "cloudconfig/getVerLatestName") {
    // "<product>/rev<revision>" -> "fw/<product>/rev<revision>/<latest>/end": a
    // body cut in half on the way holds no fourth part.
    const std::string path = body.is_object() ? body.value("path", "") : std::string();
    const auto slash = path.find("/rev");
    if (slash == std::string::npos) return platform::HttpResponse{400, std::string("{}")};
    // The four skipped characters are "/rev": "lamp/rev300" splits into "lamp" and "300".
    const std::string product = path.substr(0, slash), revision = path.substr(slash + 4);
    return platform::HttpResponse{200, "fw/" + path + "/" + latestFirmware(product, revision) + "/end"};
  }
  if (route == "location/getmeshaddr") {
    if (!body.is_object() || body.value("uuidLoc", "") != u.home) return platform::HttpResponse{400, std::string("{}")};
    // Each accepted request uses up an address, so a request run twice gets two different ones.
    return platform::HttpResponse{200, std::to_string(takeMeshAddress(u.home))};
  }
  if (route == "device/update" || route == "device/delete") return editDevice(u, route, body);
  if (route != "device/add") return std::nullopt;
  if (!body.is_array() || body.empty()) return platform::HttpResponse{400, std::string("{}")};
  // All records are checked before the first is stored, so a batch with one wrong home adds
  // nothing.
  for (const auto& record : body) {
    if (!record.is_object() || record.value("locationId", "") != u.home) {
      return platform::HttpResponse{400, Json{{"message", "unknown location"}}.dump()};
    }
  }
  Json added = Json::array();
  // Each record is copied, as the uuid and eid are written into it. A device is stored before the
  // next record is looked at, so two records with one MAC in the same batch make a single device.
  for (auto record : body) {
    // One device per MAC: a device added again (a request the network ran
    // twice, an app that retries) is answered with the record it already has.
    if (const auto known = deviceWithMac(u.id, record.value("mac", ""))) {
      log_.add("cloud: " + u.id + " adds " + *known + " again");
      added.push_back(devices_.at(*known).record);
      continue;
    }
    const std::string uuid = "device-" + std::to_string(nextId_++);
    record["uuid"] = uuid;
    // The count is shared with the starting plugs, so the two never hand out the same eid.
    record["eid"] = 16 + devicesMade_++;
    devices_[uuid] = SimDevice{u.id, record};
    everOwned_[uuid] = u.id;
    if (const auto link = record.find("linkId"); link != record.end() && link->is_string()) {
      deviceLinkings_[uuid] = link->get<std::string>();
    }
    log_.add("cloud: " + u.id + " added " + uuid + " (" + record.value("productId", "") + ")");
    changed(u.id, "EDC", uuid);
    added.push_back(record);
  }
  return platform::HttpResponse{200, added.dump()};
}

// Handles both update and delete for a device the user holds. Held devices come from two places:
// those in `devices_`, with a record of their own, and the starting ones, whose changes are kept
// in separate maps.
platform::HttpResponse CloudModel::editDevice(const SimUser& u, const std::string& route, const Json& body) {
  const std::string uuid = body.is_object() ? body.value("uuid", "") : std::string();
  if (!holdsDevice(u, uuid)) return platform::HttpResponse{400, Json{{"message", "not found"}}.dump()};
  const auto added = devices_.find(uuid);
  if (route == "device/delete") {
    // The hub and the light the user started with stay.
    if (added == devices_.end()) return platform::HttpResponse{400, Json{{"message", "in use"}}.dump()};
    // Copied before the erase, because the answer returns the deleted record.
    const Json record = added->second.record;
    devices_.erase(added);
    deviceDeletedAt_[uuid] = log_.nowMs;
    log_.add("cloud: " + u.id + " deleted " + uuid);
    changed(u.id, "EDD", uuid);
    // The automations the device started go with it.
    for (auto it = kept_.begin(); it != kept_.end();) {
      // `kept_` also holds schedules and smart triggers, so the prefix picks out the automations
      // before the device is compared.
      const bool its = it->first.rfind("auto-", 0) == 0 && it->second.record.value("deviceId", "") == uuid;
      if (!its) {
        ++it;
        continue;
      }
      log_.add("cloud: " + u.id + " deleted " + it->first + " with its device");
      changed(u.id, "EAD", it->first);
      // Erasing gives the next position. The log and the event come first, as they still need the
      // uuid of the erased entry.
      it = kept_.erase(it);
    }
    return platform::HttpResponse{200, record.dump()};
  }
  const auto group = body.find("groupId");
  if (group != body.end()) {
    // A group id that is not text counts as unknown. The check comes before any write, so a
    // refused update does not change the label either.
    const auto g = group->is_string() ? groups_.find(group->get<std::string>()) : groups_.end();
    if (g == groups_.end() || g->second.owner != u.id) {
      return platform::HttpResponse{400, Json{{"message", "unknown group"}}.dump()};
    }
  }
  if (added != devices_.end()) {
    if (body.contains("label")) added->second.record["label"] = body["label"];
    if (group != body.end()) added->second.record["groupId"] = *group;
  } else {
    if (body.contains("label") && body["label"].is_string()) labels_[uuid] = body["label"];
    if (group != body.end()) deviceGroups_[uuid] = *group;
    const auto extra = body.find("extraInfo");
    // Only the light keeps this link. An `extraInfo` object without a text link id clears it,
    // while an update without `extraInfo` leaves it as it was.
    if (uuid == u.light && extra != body.end() && extra->is_object()) {
      const auto link = extra->find("linkingSpotifyId");
      if (link != extra->end() && link->is_string())
        spotifyLinks_[uuid] = *link;
      else
        spotifyLinks_.erase(uuid);
    }
  }
  log_.add("cloud: " + u.id + " changed " + uuid);
  changed(u.id, "EDU", uuid);
  // The answer is read back through devicesOf, so it shows the device as the cloud now lists it,
  // not the body that was sent.
  for (const auto& d : devicesOf(u)) {
    if (d["uuid"] == uuid) return platform::HttpResponse{200, d.dump()};
  }
  return platform::HttpResponse{404, "{}"};
}

// "Plug" in the group "g1" gives "Plug@g1"; without a group the label stands alone.
std::string CloudModel::deviceLabel(const std::string& label, const std::string& group) {
  return group.empty() ? label : label + "@" + group;
}

}  // namespace dizodi::sim
