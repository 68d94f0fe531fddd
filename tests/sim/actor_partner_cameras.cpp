// The partner camera cloud: the app links the user's camera-cloud account
// with a code the partner gave (mostly the user's own, sometimes one for
// another service, another user's or one made up), lists the account's
// cameras, renews a linking's token (mostly the camera linking's, sometimes
// another linking's, another user's or one nobody has) and adds a listed
// camera to the selected home (sometimes one with a made-up serial or none).
// On the partner's side the user adds and drops cameras, and the linking's
// token runs out. Checked: each call ends once; a camera list handed out is
// the account's of the user signed in, as it was since the call began, and
// none comes with an error; a token handed out or kept in a cached linking
// is one the cloud issued for that linking, and a refused renewal keeps the
// one the cache had; a request to the partner carries the camera linking's
// token in its body and header alike and neither the app secret nor the
// platform's token; a camera added is the user's device tied to the camera
// linking. A camera's password, a token or a code never shows in a log line.
#include <algorithm>

#include "dizodi/cache/data_manager.h"
#include "dizodi/services/camera/qmx_camera_services.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {
namespace {

constexpr std::int64_t kCameraLinking = 64;

// The first cached linking of the camera cloud (none when there is none).
std::optional<KVXLinkingInfo> cachedCameraLinking(const std::vector<KVXLinkingInfo>& linkings) {
  for (const auto& l : linkings) {
    if (l.service == kCameraLinking) return l;
  }
  return std::nullopt;
}

// The token the cached linking `uuid` holds (none when it is not cached or
// holds none).
std::optional<std::string> cachedToken(const std::vector<KVXLinkingInfo>& linkings, const std::string& uuid) {
  for (const auto& l : linkings) {
    if (l.uuid == uuid) return l.info ? l.info->accessToken : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void World::actOnPartnerCameras() {
  const std::string user = currentUser();
  const SimUser* self = nullptr;
  for (const auto& u : cloud_.users()) {
    if (u.id == user) self = &u;
  }
  // Mostly the account is linked first, and listed before a camera is added.
  const auto linking = cachedCameraLinking(app().user()->linkings());
  if (!linking && random_.chance(60)) return linkCameraAccount();
  if (linking && camerasHanded_.empty() && random_.chance(60)) return listPartnerCameras();
  // With cameras added from it, the user sometimes leaves the camera cloud.
  const auto devices = app().cache().allDevices();
  if (linking &&
      std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.linkID == linking->uuid; }) &&
      random_.chance(25)) {
    return unlinkCameraAccount();
  }
  // A renewal of another linking's token must land in that linking alone:
  // the app mostly links another service beside the camera cloud, and renews
  // tokens more often then.
  const auto cached = app().user()->linkings();
  const bool another =
      std::any_of(cached.begin(), cached.end(), [](const auto& l) { return l.service != kCameraLinking; });
  if (linking && !another && random_.chance(40)) return addLinking();
  if (linking && another && random_.chance(30)) return refreshCameraToken();
  switch (random_.below(12)) {
    case 0:
      return cloud_.changePartnerCameras(self && random_.chance(80) ? *self : random_.pick(cloud_.users()));
    case 1:
      if (self) cloud_.expireCameraToken(*self);
      return;
    case 2:
    case 3:
      return linkCameraAccount();
    case 4:
    case 5:
    case 6:
    case 7:
      return listPartnerCameras();
    case 8:
    case 9:
      return refreshCameraToken();
    default:
      return addPartnerCamera();
  }
}

void World::linkCameraAccount() {
  const std::string user = currentUser();
  const SimUser* self = nullptr;
  for (const auto& u : cloud_.users()) {
    if (u.id == user) self = &u;
  }
  const SimUser& other = random_.pick(cloud_.users());
  const auto roll = random_.below(100);
  std::string code = "oauth-made-up";
  bool good = false;
  if (self && roll < 70) {
    code = cloud_.authorizationCode(*self, kCameraLinking);
    good = true;
  } else if (self && roll < 80) {
    code = cloud_.authorizationCode(*self, rawValue(KVXLinkingServiceType::Spotify));
  } else if (roll < 92) {
    code = cloud_.authorizationCode(other, kCameraLinking);
    good = other.id == user;
  }
  const auto id = track(std::string("authenticateWith") + (good ? "" : " (wrong code)"));
  linkingChangeStarts();
  app().qmxCamera()->authenticateWith(
      code, [this, id, good, user, process = process_](std::optional<KVXLinkingInfo> l, std::optional<KVXError> e) {
        linkingChangeEnds(process);
        completed(id, e, uuidOf(l));
        if (e || process != process_) return;
        // A call made signed out may be repeated under a session signed in
        // since (its 401 refreshes that session's token): not judged.
        if (!good && !user.empty()) return fail("authenticateWith with a code the cloud refuses succeeded");
        if (!l || !l->uuid || l->service != kCameraLinking)
          return fail("authenticateWith succeeded without a camera linking");
        const auto token = l->info ? l->info->accessToken : std::nullopt;
        const auto issue = token ? cloud_.linkingTokenIssue(*token) : std::nullopt;
        if (!issue || issue->first != *l->uuid)
          fail("authenticateWith handed out linking " + *l->uuid + " without the token the cloud issued for it");
      });
}

void World::listPartnerCameras() {
  const std::string user = currentUser();
  // The state of each account when the call began: the answer is no older.
  std::map<std::string, std::size_t> from;
  for (const auto& u : cloud_.users()) from[u.id] = cloud_.cameraStatesOf(u.id).size() - 1;
  const auto id = track("getListCamera");
  app().qmxCamera()->getListCamera([this, id, user, from, process = process_](
                                       std::optional<std::vector<KVXQmxCameraDetail>> list, std::optional<KVXError> e) {
    completed(id, e);
    if (process != process_) return;
    if (e) {
      if (list) fail("getListCamera failed and still handed out " + std::to_string(list->size()) + " cameras");
      return;
    }
    if (!list) return fail("getListCamera succeeded without a list");
    std::set<std::string> serials;
    for (const auto& camera : *list) serials.insert(camera.serial.value_or(""));
    // The account of the user signed in when the call began or now (a
    // session that ended may be repeated under the next one).
    for (const auto& who : {user, currentUser()}) {
      if (who.empty()) continue;
      const auto& states = cloud_.cameraStatesOf(who);
      if (std::find(states.begin() + static_cast<std::ptrdiff_t>(from.at(who)), states.end(), serials) !=
          states.end()) {
        camerasHanded_ = *list;
        return;
      }
    }
    fail("getListCamera handed out " + std::to_string(list->size()) +
         " cameras that are not the account's of the user '" + user + "' as it was since the call");
  });
}

void World::refreshCameraToken() {
  const auto cached = app().user()->linkings();
  const auto camera = cachedCameraLinking(cached);
  // Mostly the camera linking's; else another cached linking's (whose token
  // must land in that linking alone), another user's or one nobody has.
  std::string uuid = camera && camera->uuid && random_.chance(60) ? *camera->uuid : std::string();
  for (const auto& l : cached) {
    if (uuid.empty() && l.uuid && l.service != kCameraLinking && random_.chance(60)) uuid = *l.uuid;
  }
  if (uuid.empty()) uuid = pickLinking();
  const auto before = cachedToken(cached, uuid);
  const auto id = track("refreshTokenWith " + uuid);
  app().qmxCamera()->refreshTokenWith(
      uuid, [this, id, uuid, before, process = process_](std::optional<KVXLinkingAuthenticateData> data,
                                                         std::optional<KVXError> e) {
        completed(id, e);
        if (process != process_) return;
        const auto linkings = facade_->user()->linkings();
        const bool held = std::any_of(linkings.begin(), linkings.end(), [&](const auto& l) { return l.uuid == uuid; });
        const auto now = cachedToken(linkings, uuid);
        if (e) {
          if (data) fail("refreshTokenWith of " + uuid + " failed and still handed out a token");
          // The cache may since have a newer token (a list, a 401's renewal),
          // never none where it had one.
          if (held && before && !now) fail("a failed refreshTokenWith of " + uuid + " dropped the cached token");
          return;
        }
        const auto token = data ? data->accessToken : std::nullopt;
        const auto issue = token ? cloud_.linkingTokenIssue(*token) : std::nullopt;
        if (!issue || issue->first != uuid)
          return fail("refreshTokenWith of " + uuid + " handed out a token the cloud did not issue for it");
        if (held && now != token)
          fail("refreshTokenWith of " + uuid + " handed out a token the cached linking does not hold");
      });
}

void World::addPartnerCamera() {
  // The device is built from the catalogue's camera model: the app has the
  // product models fetched first, mostly.
  if (app().product()->products().empty() && random_.chance(70)) {
    const auto id = track("getProductModelsList");
    return app().product()->getProductModelsList(
        [this, id](std::optional<std::vector<KVXProductModel>> list, std::optional<KVXError> e) {
          completed(id, e);
          checkProducts(list);
        });
  }
  selectHubHome();
  KVXQmxCameraDetail camera;
  const auto roll = random_.below(100);
  if (!camerasHanded_.empty() && roll < 80) {
    camera = random_.pick(camerasHanded_);
  } else if (roll < 92) {
    camera.serial = "QMX" + std::to_string(900000 + random_.below(1000));
    camera.name = "made-up camera";
  } else {
    camera.name = "camera without serial";
  }
  const std::string user = currentUser();
  const auto linking = cachedCameraLinking(app().user()->linkings());
  const std::string uuid = linking && linking->uuid ? *linking->uuid : std::string();
  std::string mac;
  if (camera.serial) {
    mac = "40" + *camera.serial;
    std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  // A camera added before keeps the record the cloud has (one device per MAC).
  const bool known = !mac.empty() && cloud_.addedDeviceWithMac(user, mac).has_value();
  const auto id = track("addCameraWith " + camera.serial.value_or("(no serial)"));
  app().qmxCamera()->addCameraWith(
      camera, [this, id, uuid, user, mac, known, process = process_](std::optional<KVXError> e) {
        completed(id, e);
        if (e || process != process_) return;
        if (uuid.empty()) return fail("addCameraWith succeeded without a camera linking");
        if (mac.empty()) return fail("addCameraWith succeeded for a camera without serial");
        const auto record = cloud_.addedDeviceWithMac(user, mac);
        if (!record) return fail("addCameraWith succeeded but " + user + " has no device of MAC " + mac);
        if (known) return;
        if (record->value("linkId", "") != uuid || record->value("link", 0) != kCameraLinking ||
            record->value("productId", "") != CloudModel::kCameraProduct) {
          fail("addCameraWith added " + mac + " not tied to the camera linking " + uuid);
        }
      });
}

void World::cameraRequestSent(const platform::HttpRequest& request) {
  if (request.url.rfind(kCameraCloudOrigin, 0) != 0) return;
  std::optional<std::string> authorization;
  for (const auto& [name, value] : request.headers) {
    if (value.find(CloudModel::kAppSecret) != std::string::npos)
      fail("a request to the camera cloud carries the app secret in " + name);
    if (!cloud_.userOfAccessToken(value).empty() ||
        (value.rfind("Bearer ", 0) == 0 && !cloud_.userOfAccessToken(value.substr(7)).empty())) {
      fail("a request to the camera cloud carries the platform's token in " + name);
    }
    std::string lowered = name;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lowered == "authorization") authorization = value;
  }
  const auto body = nlohmann::json::parse(request.body.value_or(""), nullptr, false);
  const std::string token = body.is_object() && body.contains("token") && body["token"].is_string()
                                ? body["token"].get<std::string>()
                                : std::string();
  const auto issue = cloud_.linkingTokenIssue(token);
  const auto* l = issue ? cloud_.linking(issue->first) : nullptr;
  if (!issue || (l && l->service != kCameraLinking))
    fail("a request to the camera cloud carries a token of no camera linking");
  if (authorization != "Token " + token) fail("a request to the camera cloud names another token in its header");
}

void World::checkLinkingTokens() {
  for (const auto& l : facade_->cache().userLinkings()) {
    const auto token = l.info ? l.info->accessToken : std::nullopt;
    if (!l.uuid || !token) continue;
    const auto issue = cloud_.linkingTokenIssue(*token);
    if (!issue || issue->first != *l.uuid)
      fail("the cached linking " + *l.uuid + " holds a token the cloud did not issue for it");
  }
}

}  // namespace dizodi::sim
