// The partner camera cloud's customer API: each user's account there holds
// cameras (two at first; the user adds and drops them in the partner's app).
// Its one route lists the account's cameras for the token of the user's
// camera linking, the current one and not run out; any other token is
// refused with 401, which the platform's token refresh of the linking mends.
#include <algorithm>
#include <cctype>

#include "sim/cloud_model.h"

namespace dizodi::sim {
namespace {

using Json = nlohmann::json;

constexpr std::int64_t kCameraService = 64;

platform::HttpResponse json(long status, const Json& body) { return {status, body.dump()}; }

// Only the header's own letters are lowered before the comparison, so `name` must come in lower
// case: "Authorization" is found by "authorization", while asking for "Authorization" finds
// nothing. The first match wins.
std::optional<std::string> headerNamed(const platform::HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace

// Gives the sets of serials the account has held, oldest first, and makes the two starting cameras
// on the first call. The empty history marks that first call, not the empty account: a user who
// has dropped every camera gets no new pair.
const std::vector<std::set<std::string>>& CloudModel::cameraStatesOf(const std::string& userId) {
  auto& states = cameraStates_[userId];
  if (states.empty()) {
    auto& cameras = cameras_[userId];
    for (int i = 0; i < 2; ++i) {
      const std::string serial = "QMX" + std::to_string(100000 + nextId_++);
      cameras[serial] = {"Camera " + std::to_string(i + 1) + " of " + userId,
                         "qmx-pw-" + std::to_string(random_.below(1000000))};
      // The password goes both to the set shared by all users and to the user's own. Dropping the
      // camera later does not take it out of either.
      secrets_.insert(cameras[serial].password);
      userSecrets_[userId].insert(cameras[serial].password);
    }
    std::set<std::string> serials;
    for (const auto& [serial, camera] : cameras) serials.insert(serial);
    states.push_back(std::move(serials));
  }
  return states;
}

// Adds or drops one camera and records the account as it then stands. The history is asked for
// first so that the starting pair exists. Without that, the first change would leave a history
// that is no longer empty, and the pair would never be made.
void CloudModel::changePartnerCameras(const SimUser& u) {
  (void)cameraStatesOf(u.id);
  auto& cameras = cameras_[u.id];
  // An empty account has nothing to drop, so it adds a camera whatever the draw says.
  if (cameras.empty() || random_.chance(60)) {
    const std::string serial = "QMX" + std::to_string(100000 + nextId_++);
    cameras[serial] = {"Camera " + serial, "qmx-pw-" + std::to_string(random_.below(1000000))};
    secrets_.insert(cameras[serial].password);
    userSecrets_[u.id].insert(cameras[serial].password);
    log_.add("camera cloud: " + u.id + " adds " + serial);
  } else {
    auto it = cameras.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(random_.below(cameras.size())));
    // Logged before the erase, which ends the life of the serial that `it` points to.
    log_.add("camera cloud: " + u.id + " drops " + it->first);
    cameras.erase(it);
  }
  // Each entry is the whole set after the change, not the difference, so one change after the
  // starting pair makes the history two entries long.
  std::set<std::string> serials;
  for (const auto& [serial, camera] : cameras) serials.insert(serial);
  cameraStates_[u.id].push_back(std::move(serials));
}

// Marks the tokens themselves as run out, not the linkings. Once a linking has another access
// token, cameraCloud takes that one, while the old value stays refused.
void CloudModel::expireCameraToken(const SimUser& u) {
  for (const auto& uuid : linkingsOf(u.id)) {
    const auto& l = linkings_.at(uuid);
    if (l.service != kCameraService || expiredCameraTokens_.count(l.accessToken)) continue;
    expiredCameraTokens_.insert(l.accessToken);
    log_.add("camera cloud: the token of " + uuid + " runs out");
  }
}

// Looks the device up by owner and MAC and returns a copy of its record. An empty MAC finds
// nothing, as in deviceWithMac.
std::optional<Json> CloudModel::addedDeviceWithMac(const std::string& owner, const std::string& mac) const {
  const auto uuid = deviceWithMac(owner, mac);
  if (!uuid) return std::nullopt;
  return devices_.at(*uuid).record;
}

// Checks the route first (404), then that body and header carry the same token (400), then that
// the token is good (401). The URL must begin with the cloud's origin, as only the origin's length
// is cut off, with no comparison.
platform::HttpResponse CloudModel::cameraCloud(const platform::HttpRequest& request) {
  // Every request of the library names its installation ("fromid").
  std::string path = request.url.substr(std::string(kCameraCloudOrigin).size());
  if (const auto q = path.find('?'); q != std::string::npos) path.resize(q);
  if (request.method != "POST" || path != "/api/v2/provider/camera/list/") return json(404, Json::object());
  // Parsing without exceptions turns malformed text into a discarded value. That is no object, so
  // the token stays empty and the answer is 400.
  const Json body = request.body ? Json::parse(*request.body, nullptr, false) : Json();
  const auto token = body.is_object() && body.contains("token") && body["token"].is_string()
                         ? body["token"].get<std::string>()
                         : std::string();
  // A missing header is an empty optional, which equals no string, so it is refused here too.
  if (token.empty() || headerNamed(request, "authorization") != "Token " + token) {
    return json(400, Json{{"detail", "The token of the body and of the header differ."}});
  }
  const auto issue = linkingTokenIssue(token);
  const auto l = issue ? linkings_.find(issue->first) : linkings_.end();
  // The issue record only says which linking the token was made for. Comparing with the linking's
  // present access token is what refuses an earlier token of the same linking.
  if (l == linkings_.end() || l->second.service != kCameraService || l->second.accessToken != token ||
      expiredCameraTokens_.count(token)) {
    log_.add("camera cloud: a token it does not take");
    return json(401, Json{{"detail", "Invalid token."}});
  }
  const std::string owner = l->second.owner;
  (void)cameraStatesOf(owner);
  // Starts as an array so that an account without cameras answers `[]` and not `null`.
  Json data = Json::array();
  for (const auto& [serial, camera] : cameras_[owner]) {
    data.push_back(Json{{"serial", serial},
                        {"name", camera.name},
                        {"owner", true},
                        {"status", 1},
                        {"account", Json{{"username", "admin"}, {"password", camera.password}}}});
  }
  log_.add("camera cloud: the cameras of " + owner + " (" + std::to_string(data.size()) + ")");
  return json(200, Json{{"code_status", 1}, {"result", true}, {"data", data}});
}

}  // namespace dizodi::sim
