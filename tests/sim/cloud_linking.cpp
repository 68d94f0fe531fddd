// The cloud model's linkings with outside services, kept per user: made from
// an OAuth authorization code the outside service gave that user (one linking
// per service: a second code renews it), listed, read, deleted, their tokens
// renewed, and the Spotify credentials a speaker got stored with them. The
// outside services' own side is small: Spotify knows each user's account
// password and the credentials it gave the user's speakers.
#include <algorithm>
#include <cctype>

#include "sim/cloud_model.h"

namespace dizodi::sim {
namespace {

using Json = nlohmann::json;

platform::HttpResponse json(long status, const Json& body) { return {status, body.dump()}; }

constexpr std::int64_t kSpotifyService = 48;
constexpr std::int64_t kCameraService = 64;

}  // namespace

// The counter part keeps codes distinct even when two random parts agree. The code is stored with
// its user and service, because the add route checks both before it accepts it. It goes into the
// global and the per-user secrets, so holderOf() can name its owner even after the code is spent.
std::string CloudModel::authorizationCode(const SimUser& u, std::int64_t service) {
  const std::string code = "oauth-" + std::to_string(nextId_++) + "-" + std::to_string(random_.below(1000000));
  authCodes_[code] = {u.id, service};
  secrets_.insert(code);
  userSecrets_[u.id].insert(code);
  return code;
}

// The order is the map's text order of uuids, so "linking-10" comes before "linking-2". A user
// without linkings gets an empty list.
std::vector<std::string> CloudModel::linkingsOf(const std::string& userId) const {
  std::vector<std::string> out;
  for (const auto& [uuid, l] : linkings_) {
    if (l.owner == userId) out.push_back(uuid);
  }
  return out;
}

// The pointer goes into the map's own entry. It stays good while other linkings come and go, but
// not past the deletion of this one.
const SimLinking* CloudModel::linking(const std::string& uuid) const {
  const auto it = linkings_.find(uuid);
  return it == linkings_.end() ? nullptr : &it->second;
}

std::string CloudModel::spotifyPassword(const SimUser& u) {
  // operator[] makes an empty entry on the first call, and empty means "no password yet". Later
  // calls return the stored one without another random draw.
  auto& password = spotifyPasswords_[u.id];
  if (password.empty()) {
    password = "spotify-pw-" + u.id + "-" + std::to_string(random_.below(1000000));
    secrets_.insert(password);
    userSecrets_[u.id].insert(password);
  }
  return password;
}

// Each call gives new credentials and leaves the earlier ones on record, so a user can have
// several that spotifyCredentialsOf() accepts.
std::string CloudModel::newSpotifyCredentials(const SimUser& u) {
  const std::string credentials =
      "spotify-cred-" + std::to_string(nextId_++) + "-" + std::to_string(random_.below(1000000));
  spotifyCredentials_[credentials] = u.id;
  secrets_.insert(credentials);
  userSecrets_[u.id].insert(credentials);
  return credentials;
}

bool CloudModel::spotifyCredentialsOf(const SimUser& u, const std::string& credentials) const {
  const auto it = spotifyCredentials_.find(credentials);
  return it != spotifyCredentials_.end() && it->second == u.id;
}

std::string CloudModel::lightSpotifyLink(const SimUser& u) const {
  const auto it = spotifyLinks_.find(u.light);
  return it == spotifyLinks_.end() ? std::string() : it->second;
}

// Neither linkWith() nor the refresh route drops the entry of a token it replaces, so an outdated
// token still resolves to its linking and issue number.
std::optional<std::pair<std::string, std::uint64_t>> CloudModel::linkingTokenIssue(const std::string& token) const {
  const auto it = linkingTokens_.find(token);
  if (it == linkingTokens_.end()) return std::nullopt;
  return it->second;
}

Json CloudModel::linkingJson(const std::string& uuid) const {
  // at() throws for an unknown uuid, so callers make sure the linking exists first.
  const auto& l = linkings_.at(uuid);
  // For user-ann the account is "spotify-user-ann" with Spotify, the same text as
  // spotifyAccount(), and "acct-64-user-ann" with the camera service.
  const std::string account =
      l.service == kSpotifyService ? "spotify-" + l.owner : "acct-" + std::to_string(l.service) + "-" + l.owner;
  Json out{{"uuid", uuid},
           {"authType", 1},
           {"service", l.service},
           {"userId", l.owner},
           {"label", "linking " + std::to_string(l.service)},
           {"createdAt", "2026-12-01T00:00:00Z"},
           {"info", Json{{"id", account}, {"accessToken", l.accessToken}, {"expireIn", 3600}}}};
  // The key is left out rather than sent empty, so a linking whose credentials were never synced
  // has no "extraInfo" at all.
  if (!l.credentials.empty()) out["extraInfo"] = Json{{"credentials", l.credentials}};
  return out;
}

// This only makes the token and lists it as a secret. The caller still has to put it in the
// linking and in linkingTokens_, or linkingTokenIssue() will not know it.
std::string CloudModel::newLinkingToken(const SimUser& u) {
  const std::string token = "lt-" + std::to_string(nextId_++) + "-" + std::to_string(random_.below(1000000));
  secrets_.insert(token);
  userSecrets_[u.id].insert(token);
  return token;
}

// Looks for the user's linking with this service and makes one only when there is none, which
// keeps one linking per user and service. A renewal keeps the uuid and the stored credentials and
// changes just the access token.
std::string CloudModel::linkWith(const SimUser& u, std::int64_t service) {
  std::string uuid;
  for (const auto& known : linkingsOf(u.id)) {
    if (linkings_.at(known).service == service) uuid = known;
  }
  if (uuid.empty()) {
    uuid = "linking-" + std::to_string(nextId_++);
    // This entry is separate from linkings_, so ownerOf() still names the user after the linking
    // is deleted.
    everOwned_[uuid] = u.id;
    linkings_[uuid] = SimLinking{u.id, service, "", ""};
  }
  linkings_[uuid].accessToken = newLinkingToken(u);
  // The issue number is the count before this token plus one: with two tokens on record the new
  // one gets 3. The right side is evaluated before operator[] adds the entry, as C++17 orders an
  // assignment.
  linkingTokens_[linkings_[uuid].accessToken] = {uuid, linkingTokens_.size() + 1};
  return uuid;
}

// This does not touch spotifyLinks_, so the light's record does not name the linking because of
// it.
void CloudModel::addStartingSpotifyLinkings() {
  for (const auto& u : users_) {
    const auto uuid = linkWith(u, kSpotifyService);
    log_.add("cloud: " + u.id + " holds the Spotify linking " + uuid + " from the start");
  }
}

void CloudModel::addStartingCameras() {
  for (const auto& u : users_) {
    const auto linking = linkWith(u, kCameraService);
    // States are listed oldest first, so back() is the set of cameras the account has now.
    for (const auto& serial : cameraStatesOf(u.id).back()) {
      const std::string uuid = "device-" + std::to_string(nextId_++);
      // The MAC is "40" and the serial in lower case: serial "AB12" would give "40ab12". The
      // lambda takes an unsigned char because tolower() is undefined for negative values.
      std::string mac = "40" + serial;
      std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return std::tolower(c); });
      // The eid counts on from 16 over all users' devices, clear of the hub's 3 and the light's 9.
      // devicesMade_ also counts deleted devices, so taking the number of live ones instead would
      // hand out an eid twice.
      const Json record{{"uuid", uuid},
                        {"eid", 16 + devicesMade_++},
                        {"locationId", u.home},
                        {"mac", mac},
                        {"productId", kCameraProduct},
                        {"label", cameras_[u.id][serial].name},
                        {"link", kCameraService},
                        {"linkId", linking}};
      devices_[uuid] = SimDevice{u.id, record};
      everOwned_[uuid] = u.id;
      deviceLinkings_[uuid] = linking;
    }
    log_.add("cloud: " + u.id + " holds the camera linking " + linking + " and its cameras from the start");
  }
}

std::optional<platform::HttpResponse> CloudModel::linkingRoute(const SimUser& u, const std::string& method,
                                                               const std::string& route, const Json& body) {
  // An empty result lets partner() try its next handler. From here on each path under "linking/"
  // gets an answer, at the latest the 404 at the end.
  if (route.rfind("linking/", 0) != 0) return std::nullopt;
  // An unknown uuid and another user's uuid both give null, so the answers do not tell the two
  // apart.
  const auto owned = [&](const std::string& uuid) {
    const auto it = linkings_.find(uuid);
    return it != linkings_.end() && it->second.owner == u.id ? &it->second : nullptr;
  };
  if (method == "GET" && route == "linking/get") {
    Json list = Json::array();
    for (const auto& uuid : linkingsOf(u.id)) list.push_back(linkingJson(uuid));
    return json(200, list);
  }
  if (method == "GET" && route.rfind("linking/get/", 0) == 0) {
    // 12 is the length of "linking/get/"; the 21 further down is that of "linking/refreshtoken/".
    // Both must change with their prefix.
    const std::string uuid = route.substr(12);
    if (!owned(uuid)) return json(404, Json::object());
    return json(200, linkingJson(uuid));
  }
  if (method == "GET" && route.rfind("linking/refreshtoken/", 0) == 0) {
    auto* l = owned(route.substr(21));
    if (!l) return json(404, Json::object());
    // Although it is a GET, this changes the linking: each call puts a new token in place of the
    // stored one.
    l->accessToken = newLinkingToken(u);
    linkingTokens_[l->accessToken] = {route.substr(21), linkingTokens_.size() + 1};
    return json(200, Json{{"accessToken", l->accessToken}, {"expireIn", 3600}});
  }
  // Past this line the body is a JSON object. value() would throw on anything else, including the
  // discarded value that respond() passes on for a body that does not parse.
  if (method != "POST" || !body.is_object()) return json(400, Json{{"message", "bad request"}});
  if (route == "linking/add/oauth/authcode") {
    const auto code = authCodes_.find(body.value("authCode", ""));
    const auto service = body.find("service");
    // The order of the tests matters: the code must be found before its user is read, and the
    // service must be an integer before get(). A refused attempt leaves the code in place, so its
    // user can still redeem it.
    if (code == authCodes_.end() || code->second.first != u.id || service == body.end() ||
        !service->is_number_integer() || service->get<std::int64_t>() != code->second.second) {
      return json(400, Json{{"message", "invalid authorization code"}});
    }
    // Erasing makes the code good for one use and ends the iterator, which is why the service is
    // read from the body below and not from the code's entry.
    authCodes_.erase(code);
    const std::string uuid = linkWith(u, service->get<std::int64_t>());
    log_.add("cloud: " + u.id + " linked " + uuid + " (service " + std::to_string(linkings_[uuid].service) + ")");
    return json(200, linkingJson(uuid));
  }
  if (route == "linking/delete") {
    const std::string uuid = body.value("uuid", "");
    // A deletion that finds nothing answers 200 with success false, while the get and refresh
    // routes answer 404.
    if (!owned(uuid)) return json(200, Json{{"success", false}});
    // The answer shows the linking as it was, so it is built before the erase; afterwards
    // linkingJson() would throw.
    const Json answer = linkingJson(uuid);
    linkings_.erase(uuid);
    log_.add("cloud: " + u.id + " unlinked " + uuid);
    return json(200, answer);
  }
  if (route == "linking/spotify/sync-credentials") {
    auto* l = owned(body.value("linkingId", ""));
    const std::string credentials = body.value("credentials", "");
    // The null test comes first because the next one reads the linking. Credentials given to
    // another user are refused even when the linking is the caller's own.
    if (!l || l->service != kSpotifyService || !spotifyCredentialsOf(u, credentials)) {
      return json(400, Json{{"message", "invalid credentials"}});
    }
    l->credentials = credentials;
    log_.add("cloud: " + u.id + " keeps new Spotify credentials");
    return json(200, linkingJson(body.value("linkingId", "")));
  }
  return json(404, Json::object());
}

}  // namespace dizodi::sim
