/*
 * Answers the library's HTTP requests from a truth per user held in memory. answer() hands a
 * request to respond(), which serves the routes that need no session, resolves the bearer token
 * for the others and passes partner paths to partner(), where one handler after another may claim
 * the route. Handlers change shared maps, and noteVersions() then compares the users' labelled
 * truth with the last noted states, so versions and label history grow without the routes
 * recording them. Ids come from one counter and random parts from one shared generator, so the
 * order of calls decides both.
 */
#include "sim/cloud_model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

namespace dizodi::sim {
namespace {

using Json = nlohmann::json;

platform::HttpResponse json(long status, const Json& body) { return {status, body.dump()}; }

// The request's path without origin and query ("api/v1/..." or "partner/...").
std::string routeOf(const std::string& url) {
  // A URL without the cloud's origin is taken as a path already. After the origin,
  // "/partner/device/get?x=1" becomes "partner/device/get".
  std::string path = url.rfind(kCloudOrigin, 0) == 0 ? url.substr(std::string(kCloudOrigin).size()) : url;
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

// The query of a URL as an object of texts (a GET's parameters).
nlohmann::json queryOf(const std::string& url) {
  nlohmann::json out = nlohmann::json::object();
  const auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::size_t at = q + 1;
  while (at < url.size()) {
    // For the last pair find() gives npos, and min() turns that into the end of the URL. The next
    // start then lies past the end and the loop stops.
    const auto end = std::min(url.find('&', at), url.size());
    const std::string pair = url.substr(at, end - at);
    // A part without "=" is dropped, a repeated key keeps its last value, and nothing is
    // percent-decoded: "a=1&b&a=2" gives just a = "2".
    if (const auto eq = pair.find('='); eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

// Names are compared exactly, case included, and the first match wins.
std::optional<std::string> header(const platform::HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// A missing key, a value that is not a string and a body that is not an object all give an empty
// text, so callers need no checks of their own.
std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

CloudModel::CloudModel(SimRandom& random, EventLog& log) : random_(random), log_(log) {
  for (const char* name : {"ann", "bob"}) {
    SimUser u;
    u.id = std::string("user-") + name;
    u.email = std::string(name) + "@example.com";
    // Each user's password takes a draw from the shared generator. Another draw in here would
    // shift the random values that come after it.
    u.password = "pw-" + std::string(name) + "-" + std::to_string(random_.below(1000000));
    // Home ids are hex, as the devices take them in bytes.
    u.home = std::string(name) == "ann" ? "0a110001" : "0b0b0002";
    u.cabin = std::string(name) == "ann" ? "0a110101" : "0b0b0102";
    u.hub = std::string("hub-") + name + "-00000001";
    u.light = std::string("light-") + name;
    secrets_.insert(u.password);
    userSecrets_[u.id].insert(u.password);
    // The mesh network's keys are the user's secrets too, in either case.
    const auto keys = meshKeys(u);
    for (const auto* list : {"networkKeys", "appKeys"}) {
      for (const auto& key : keys[list]) {
        std::string upper = key.get<std::string>();
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Both spellings are stored because lookups in the sets compare exact text.
        for (const auto& text : {key.get<std::string>(), upper}) {
          secrets_.insert(text);
          userSecrets_[u.id].insert(text);
        }
      }
    }
    // A room the user made before: what the app binds and moves to from
    // the first step.
    const std::string room = "group-" + std::to_string(nextId_++);
    groups_[room] = SimGroup{u.id, "Living room", u.home};
    everOwned_[room] = u.id;
    // The light bound to it before: a binding the hub holds from the start.
    const std::string member = "member-" + std::to_string(nextId_++);
    members_[member] = SimMember{u.id, room, u.light, {1}};
    everOwned_[member] = u.id;
    // user() hands out pointers into this vector, so adding users later would invalidate those
    // still in use.
    users_.push_back(std::move(u));
  }
  secrets_.insert(kAppSecret);
}

// Gives null for an unknown id. partner() dereferences the result at once, so it must be called
// with the id of an existing user.
const SimUser* CloudModel::user(const std::string& id) const {
  for (const auto& u : users_) {
    if (u.id == id) return &u;
  }
  return nullptr;
}

std::string CloudModel::ownerOf(const std::string& uuid) const {
  for (const auto& u : users_) {
    if (uuid == u.home || uuid == u.cabin || uuid == u.hub || uuid == u.light) return u.id;
  }
  // The live maps are not asked, so a deleted group still has its owner. A caller that needs it to
  // exist now must check that as well.
  auto g = everOwned_.find(uuid);
  return g == everOwned_.end() ? std::string() : g->second;
}

// Expired and replaced tokens are still found, because expiry clears accessTokens_ and not
// userSecrets_. The app secret was given to no single user and yields an empty id.
std::string CloudModel::holderOf(const std::string& token) const {
  for (const auto& [user, secrets] : userSecrets_) {
    if (secrets.count(token)) return user;
  }
  return {};
}

// Walks the live maps, so deleted things are absent, unlike in ownerOf(). Besides homes, devices
// and groups it covers scenarios, smarts, members, smart commands and kept records, but not
// linkings. An unknown user has an empty set.
std::set<std::string> CloudModel::truthOf(const std::string& userId) const {
  std::set<std::string> out;
  const SimUser* u = user(userId);
  if (!u) return out;
  for (const auto& home : homesHeldBy(*u)) out.insert(home);
  out.insert({u->hub, u->light});
  for (const auto& [uuid, g] : groups_) {
    if (g.owner == userId) out.insert(uuid);
  }
  for (const auto& [uuid, r] : records_) {
    if (r.owner == userId) out.insert(uuid);
  }
  for (const auto& [uuid, d] : devices_) {
    if (d.owner == userId) out.insert(uuid);
  }
  for (const auto& [uuid, m] : members_) {
    if (m.owner == userId) out.insert(uuid);
  }
  for (const auto& [uuid, c] : smartCmds_) {
    if (c.owner == userId) out.insert(uuid);
  }
  for (const auto& [uuid, k] : kept_) {
    if (k.owner == userId) out.insert(uuid);
  }
  return out;
}

std::string CloudModel::userOfAccessToken(const std::string& token) const {
  auto it = accessTokens_.find(token);
  return it == accessTokens_.end() ? std::string() : it->second;
}

std::set<std::string> CloudModel::secretsOf(const std::string& userId) const {
  auto it = userSecrets_.find(userId);
  return it == userSecrets_.end() ? std::set<std::string>{} : it->second;
}

// Refresh tokens and partner tokens stay valid, so a client can still get a new access token
// through the exchange route.
void CloudModel::expireAccessTokens() { accessTokens_.clear(); }

std::string CloudModel::partnerToken(const SimUser& user) {
  const std::string token = newToken("pt", user.id);
  partnerTokens_[token] = user.id;
  return token;
}

// Adds a session without ending earlier ones: tokens from a previous sign-in keep working until
// expireAccessTokens() runs.
Json CloudModel::newSession(const std::string& userId) {
  const std::string access = newToken("at", userId), refresh = newToken("rt", userId);
  accessTokens_[access] = userId;
  refreshTokens_[refresh] = userId;
  return Json{{"access_token", access}, {"refresh_token", refresh}};
}

std::string CloudModel::newToken(const char* kind, const std::string& userId) {
  // Sixteen padded hex digits and the closing zero need 17 bytes, so the text always fits. With
  // the counter in front, a token looks like "at-7-00000000000000ff" and stays unique even if the
  // random part repeats.
  char hex[24];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random_.next()));
  std::string token = std::string(kind) + "-" + std::to_string(nextId_++) + "-" + hex;
  secrets_.insert(token);
  userSecrets_[userId].insert(token);
  return token;
}

// A missing header, another scheme and an expired token all give an empty id, which respond()
// turns into a 401.
std::string CloudModel::bearerUser(const platform::HttpRequest& request) const {
  auto auth = header(request, "authorization");
  const std::string prefix = "Bearer ";
  if (!auth || auth->rfind(prefix, 0) != 0) return {};
  return userOfAccessToken(auth->substr(prefix.size()));
}

std::int64_t CloudModel::groupAddress(const std::string& group) {
  // 0xC001 and up: a group's number in the home's group range.
  std::int64_t n = 0;
  for (char c : group) {
    // Digits are read as one number, kept below 4000 at every step so that it cannot overflow.
    // group-12 gives 12 and the address 0xC00D; the highest possible is 0xCFA0. Numbers 4000
    // apart, such as 1 and 4001, share an address.
    if (c >= '0' && c <= '9') n = (n * 10 + (c - '0')) % 4000;
  }
  return 0xC001 + n;
}

Json CloudModel::groupJson(const std::string& uuid) const {
  const auto& g = groups_.at(uuid);
  return Json{
      {"uuid", uuid}, {"label", g.label}, {"type", 0}, {"locationId", g.locationId}, {"elementId", groupAddress(uuid)}};
}

// A rename of a home, the hub or the light is kept in labels_ and wins over the built-in name.
std::string CloudModel::labelOf(const std::string& uuid, const std::string& given) const {
  auto it = labels_.find(uuid);
  return it == labels_.end() ? given : it->second;
}

Json CloudModel::locationJson(const SimUser& u, const std::string& uuid) const {
  // Only the hub's home carries the mesh keys. Any other home goes without them and is called
  // "Cabin" until a label is stored for it.
  if (uuid != u.home) return Json{{"uuid", uuid}, {"label", labelOf(uuid, "Cabin")}, {"userId", u.id}};
  return Json{{"uuid", uuid},
              {"label", labelOf(uuid, "Home")},
              {"userId", u.id},
              {"extraInfo", Json{{"bleMesh", meshKeys(u)}}}};
}

Json CloudModel::devicesOf(const SimUser& u) const {
  auto device = [&](const std::string& uuid, const char* label, int eid) {
    Json d{{"uuid", uuid},
           {"label", labelOf(uuid, label)},
           {"locationId", u.home},
           {"eid", eid},
           {"elementIds", Json::array({1})}};
    // The light names the hub as its root; the hub itself has no root.
    if (uuid != u.hub) d["rootUuid"] = u.hub;
    // The group is named only once the device was moved to one; without an entry the key is
    // absent, not empty.
    if (const auto g = deviceGroups_.find(uuid); g != deviceGroups_.end()) d["groupId"] = g->second;
    return d;
  };
  Json hub = device(u.hub, "Hub", 3);
  hub["srcAddr"] = 0x0102;
  hub["extraInfo"] = Json{{"bleMesh", meshKeys(u)}};
  Json light = device(u.light, "Light", 9);
  light["productInfos"] = Json::array({1, 2, 1});  // a light
  // The light plays music too: its record names the Spotify linking it is linked to.
  light["extraInfo"] = Json::object();
  if (const auto l = spotifyLinks_.find(u.light); l != spotifyLinks_.end())
    light["extraInfo"]["linkingSpotifyId"] = l->second;
  // Hub and light are built afresh on each call, so renames and moves show at once. Added devices
  // follow in uuid order, each with its stored record.
  Json list = Json::array({hub, light});
  for (const auto& [uuid, d] : devices_) {
    if (d.owner == u.id) list.push_back(d.record);
  }
  return list;
}

platform::HttpResponse CloudModel::answer(const platform::HttpRequest& request) {
  auto out = respond(request);
  if (request.url.rfind(std::string(kCloudOrigin) + "/partner/", 0) == 0) stampChangeTimes(out);
  // This runs after the request has taken effect. While respond() works, stateOf() therefore still
  // tells the state before the change.
  noteVersions();
  return out;
}

void CloudModel::noteVersions(bool elsewhere) {
  std::map<std::string, std::string> now;
  for (const auto& u : users_) {
    // Items read "uuid=label", so the text before the first "=" is the key and the whole item is
    // the state.
    for (const auto& item : labelledTruthOf(u.id)) now[item.substr(0, item.find('='))] = item;
  }
  for (const auto& [uuid, item] : now) {
    auto& states = versions_[uuid];
    // Version 0 is the empty state, "absent". A group made, renamed and then deleted ends up with
    // four versions: absent, first label, second label, absent.
    if (states.empty()) states.emplace_back();
    if (states.back() == item) continue;
    noteLabel(uuid, item, elsewhere);
    states.push_back(item);
  }
  for (auto& [uuid, states] : versions_) {
    // What is gone from the truth gets one closing empty state. Without the test on the last
    // state, each later request would add another.
    if (!now.count(uuid) && !states.back().empty()) states.emplace_back();
  }
}

void CloudModel::noteLabel(const std::string& uuid, const std::string& state, bool elsewhere) {
  // Homes, devices, groups, scenarios and smarts: the label before a
  // device's "@<group>".
  for (const char* derived : {"member-", "smartcmd-", "sched-", "auto-", "trig-"}) {
    if (uuid.rfind(derived, 0) == 0) return;
  }
  const auto from = state.find('=');
  // "light-ann=Lamp@group-1" gives "Lamp". Without an "@" the count comes out huge and substr()
  // stops at the end of the text.
  const std::string label = state.substr(from + 1, state.find('@', from) - from - 1);
  auto& h = labelHistory_[uuid];
  // The first label seen starts the history and is not reported through onLabel.
  if (h.seen.empty()) {
    h.seen.insert(label);
    h.now = label;
    h.elsewhere = elsewhere;
    return;
  }
  // A device that only moved to another group ends here, so who wrote its current label stays as
  // noted.
  if (label == h.now) return;
  // If the app writes A, then B, then A again, the last write is reported as going back. If B came
  // from another phone, the return to A is reported without that mark, since it does not undo a
  // label of the app's own.
  if (!elsewhere && onLabel) onLabel(uuid, label, h.now, !h.elsewhere && h.seen.count(label) > 0);
  h.seen.insert(label);
  h.now = label;
  h.elsewhere = elsewhere;
}

int CloudModel::versionOf(const std::string& uuid, const std::string& state, int from) const {
  auto it = versions_.find(uuid);
  // A uuid never noted counts as absent from version 0 on, so an empty state matches and any other
  // does not.
  if (it == versions_.end()) return state.empty() ? 0 : -1;
  const auto& states = it->second;
  const auto start = static_cast<std::size_t>(std::max(from, 0));
  // Forward first, then backward. With the states absent, A, B, A, a search for A from 2 finds 3,
  // while a search for B from 3 finds nothing ahead and falls back to 2.
  for (auto v = start; v < states.size(); ++v) {
    if (states[v] == state) return static_cast<int>(v);
  }
  // The start is capped because `from` may lie past the last version. Comparing before
  // decrementing lets the loop reach index 0 without running below it.
  for (auto v = std::min(start, states.size()); v-- > 0;) {
    if (states[v] == state) return static_cast<int>(v);
  }
  return -1;
}

std::string CloudModel::stateOf(const std::string& uuid) const {
  const auto it = versions_.find(uuid);
  return it == versions_.end() ? std::string() : it->second.back();
}

platform::HttpResponse CloudModel::respond(const platform::HttpRequest& request) {
  // Camera requests leave before the lines below, so they change neither from_ nor appFrom_.
  if (request.url.rfind(kCameraCloudOrigin, 0) == 0) return cameraCloud(request);
  const std::string route = routeOf(request.url);
  // Every request names the installation that sent it; the change events it
  // causes carry that name.
  from_.clear();
  // The name runs from after the 7 characters of "fromid=" to the next "&", or to the end of the
  // URL when none follows.
  if (auto at = request.url.find("fromid="); at != std::string::npos) {
    from_ = request.url.substr(at + 7, request.url.find('&', at) - at - 7);
  }
  // A request without a name does not clear the last known one.
  if (!from_.empty()) appFrom_ = from_;
  // A request without a body is read from its query, so handlers find parameters in the same place
  // either way. Parsing does not throw; malformed JSON becomes a discarded value in which text()
  // finds nothing.
  const Json body = request.body ? Json::parse(*request.body, nullptr, false) : queryOf(request.url);
  if (route == "api/v1/appsdk/get/baseinfo") {
    return json(200, Json{{"apiEndpoints", Json::array({Json{{"url", std::string(kCloudOrigin) + "/partner/"}}})},
                          {"partnerId", kPartnerId}});
  }
  if (route == "api/v1/authen/login") {
    for (const auto& u : users_) {
      if (u.email == text(body, "email") && u.password == text(body, "password")) {
        log_.add("cloud: " + u.id + " signed in");
        auto session = newSession(u.id);
        session["success"] = true;
        return json(200, session);
      }
    }
    // A failed sign-in is a normal 200 answer with success false; 401 is kept for tokens that are
    // missing or not valid.
    return json(200, Json{{"success", false}});
  }
  // Shares its path with the refresh route below and must be tested first, or a partner token
  // would be looked up among the refresh tokens and refused.
  if (route == "api/v1/authen/exchangetoken" && header(request, "x-granttype") == "CUSTOM_TOKEN") {
    // A partner's token for a session of the platform's own; it stays valid
    // as the partner's session does.
    const auto partner = partnerTokens_.find(header(request, "x-token").value_or(""));
    if (partner == partnerTokens_.end()) return json(401, Json::object());
    log_.add("cloud: " + partner->second + " signed in with a partner token");
    return json(200, newSession(partner->second));
  }
  if (route == "api/v1/authen/exchangetoken") {
    auto old = refreshTokens_.find(header(request, "x-token").value_or(""));
    if (old == refreshTokens_.end()) return json(401, Json::object());
    // The refresh token stays valid: an answer lost on the way ends no session.
    const std::string userId = old->second;
    // Just the access token is new. The caller gets its own refresh token back and may use it
    // again.
    const std::string access = newToken("at", userId);
    accessTokens_[access] = userId;
    log_.add("cloud: token of " + userId + " refreshed");
    return json(200, Json{{"access_token", access}, {"refresh_token", old->first}});
  }
  // Must stay ahead of the bearer check, as these account routes are used without a session.
  if (auto answer = openAccountRoute(route, body)) return *answer;
  const std::string userId = bearerUser(request);
  if (userId.empty()) return json(401, Json::object());
  const SimUser& u = *user(userId);
  if (route == "api/v1/appsdk/get/appinfo") {
    const Json host{
        {"url", "1"}, {"endpoint", kMqttEndpoint}, {"port", 8883}, {"partnerId", kPartnerId}, {"mqttCert", ""}};
    return json(200, Json{{"userId", userId},
                          {"authApiKey", "k"},
                          {"partnerId", kPartnerId},
                          {"productVersion", "1"},
                          {"httpsCert", ""},
                          {"mqttHosts", Json::array({host})}});
  }
  if (route == "api/v1/projectproduct/list/development") return json(200, Json::array());
  // The device API host's firmware routes.
  if (route == "api/cloudconfig/getVerLatestName") return *deviceRoute(u, route.substr(4), body);
  const std::string prefix = "partner/";
  if (route.rfind(prefix, 0) != 0) return json(404, Json::object());
  return partner(u.id, request.method, route.substr(prefix.size()), body);
}

// Also called directly for changes made on another phone, so it checks no token: the caller
// vouches for the user. Handlers are asked in order and the first answer wins.
platform::HttpResponse CloudModel::partner(const std::string& userId, const std::string& method,
                                           const std::string& route, const Json& body) {
  const SimUser& u = *user(userId);
  if (auto answer = accountRoute(u, route, body)) return *answer;
  if (route == "location/get") {
    Json list = Json::array();
    for (const auto& home : homesHeldBy(u)) list.push_back(locationJson(u, home));
    return json(200, list);
  }
  if (route == "device/get") return json(200, devicesOf(u));
  if (route == "group/get") {
    Json list = Json::array();
    for (const auto& [uuid, g] : groups_) {
      if (g.owner == userId) list.push_back(groupJson(uuid));
    }
    return json(200, list);
  }
  // Gives the uuid of a GET for "<kind>/get/<uuid>" and nothing for other routes: kind "group" and
  // route "group/get/group-3" give "group-3".
  const auto detail = [&](const std::string& kind) -> std::optional<std::string> {
    const std::string p = kind + "/get/";
    if (method != "GET" || route.rfind(p, 0) != 0) return std::nullopt;
    return route.substr(p.size());
  };
  if (auto uuid = detail("location")) {
    const auto homes = homesHeldBy(u);
    if (std::find(homes.begin(), homes.end(), *uuid) == homes.end()) return json(404, Json::object());
    return json(200, locationJson(u, *uuid));
  }
  if (auto uuid = detail("group")) {
    // Both tests are needed: ownerOf() still names the owner of a deleted group, and groupJson()
    // would throw for one.
    if (ownerOf(*uuid) != userId || !groups_.count(*uuid)) return json(404, Json::object());
    return json(200, groupJson(*uuid));
  }
  if (auto uuid = detail("device")) {
    // Searching the list that "device/get" returns keeps the two routes' records alike, for the
    // built-in hub and light as well as added devices.
    for (const auto& d : devicesOf(u)) {
      if (d["uuid"] == *uuid) return json(200, d);
    }
    return json(404, Json::object());
  }
  if (route == "group/add") {
    // Rooms can be added only to the hub's home; the cabin's uuid is refused like an unknown one.
    if (text(body, "locationId") != u.home) return json(400, Json{{"message", "unknown location"}});
    const std::string uuid = "group-" + std::to_string(nextId_++);
    groups_[uuid] = SimGroup{userId, text(body, "label"), u.home};
    everOwned_[uuid] = userId;
    log_.add("cloud: " + userId + " added " + uuid);
    // The event goes out after the group is stored, so whoever reacts to it can already read the
    // new group.
    changed(userId, "EGC", uuid);
    return json(200, groupJson(uuid));
  }
  if (route == "group/update") {
    const std::string uuid = text(body, "uuid");
    auto g = groups_.find(uuid);
    if (g == groups_.end() || g->second.owner != userId) return json(404, Json{{"message", "not found"}});
    g->second.label = text(body, "label");
    log_.add("cloud: " + userId + " renamed " + uuid);
    changed(userId, "EGU", uuid);
    return json(200, groupJson(uuid));
  }
  if (route == "group/delete") {
    const std::string uuid = text(body, "uuid");
    auto g = groups_.find(uuid);
    if (g == groups_.end() || g->second.owner != userId) return json(200, Json{{"success", false}});
    // Only the group goes. Members and devices that name it keep their records, and everOwned_
    // still knows its owner.
    groups_.erase(g);
    log_.add("cloud: " + userId + " deleted " + uuid);
    changed(userId, "EGD", uuid);
    return json(200, Json{{"success", true}, {"uuid", uuid}});
  }
  // Each handler returns an empty result for a route it does not know, which passes it on.
  // linkingRoute() answers whatever begins with "linking/", so no handler after it sees such a
  // route.
  if (auto answer = automation(userId, method, route, body)) return *answer;
  if (auto answer = memberRoute(u, method, route, body)) return *answer;
  if (auto answer = homeRoute(u, method, route, body)) return *answer;
  if (auto answer = smartCmdRoute(u, method, route, body)) return *answer;
  if (auto answer = keptRoute(u, method, route, body)) return *answer;
  if (auto answer = deviceRoute(u, route, body)) return *answer;
  if (auto answer = linkingRoute(u, method, route, body)) return *answer;
  if (auto answer = irRoute(u, method, route)) return *answer;
  // Every other list the load asks for is empty in this world.
  if (method == "GET") return json(200, Json::array());
  return json(404, Json::object());
}

}  // namespace dizodi::sim
