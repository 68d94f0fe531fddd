// Linkings with outside services and the Spotify speaker: the app links an
// outside service with a code the service gave the user (mostly its own,
// sometimes another user's, spent or for another service), lists, reads and
// deletes linkings (mostly its own, sometimes another user's or one nobody
// has), asks the three Spotify questions, and links or unlinks the light (a
// speaker too) with the account's password (mostly right), the stored
// credentials or none. The speaker answers through its hub as Spotify's
// account tells it. Checked: each call ends once and hands out only the
// user's own linkings; a list answered while nothing changed is the cloud's;
// the cache agrees with the cloud while nothing changed since; a refused
// delete reports an error and keeps the cache; a link succeeds only with the
// account's password or credentials Spotify gave the user; the frames the
// speaker hears are the link and unlink frames, byte for byte; after
// sign-out no linking is left; the camera account's unlink removes its linking; no token, code, password or credential
// is ever logged.
#include <algorithm>

#include "dizodi/frames/block_data.h"
#include "dizodi/frames/header_codes.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/camera/linking_services.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/manual_scheduler.h"
#include "support/test_facade.h"

namespace dizodi::sim {
namespace {

constexpr std::int64_t kSpotify = 48;
constexpr std::uint8_t kMediaLinking = 0xC2;
constexpr const char* kSpeakerEid = "9";  // the light

// The blocks of a frame, from the first after the header: type and data.
// None when a block runs past the end.
std::optional<std::vector<std::pair<std::uint8_t, std::string>>> blocksOf(const std::vector<std::uint8_t>& frame) {
  std::vector<std::pair<std::uint8_t, std::string>> out;
  std::size_t at = 11 + static_cast<std::size_t>(frame[10]);
  while (at < frame.size()) {
    const std::uint8_t type = frame[at];
    const bool wide = type == 0xE0 || type == 0xE1 || type == 0x8C;
    const std::size_t head = wide ? 3 : 2;
    if (at + head > frame.size()) return std::nullopt;
    const std::size_t length = wide ? (std::size_t{frame[at + 1]} << 8 | frame[at + 2]) : frame[at + 1];
    if (at + head + length > frame.size()) return std::nullopt;
    out.emplace_back(type, std::string(frame.begin() + static_cast<std::ptrdiff_t>(at + head),
                                       frame.begin() + static_cast<std::ptrdiff_t>(at + head + length)));
    at += head + length;
  }
  return out;
}

}  // namespace

void World::actOnLinkings() {
  // An account with Spotify linked mostly uses it: the app links or unlinks
  // the speaker.
  const auto cached = app().user()->linkings();
  if (std::any_of(cached.begin(), cached.end(), [](const auto& l) { return l.service == kSpotify; }) &&
      random_.chance(50)) {
    return linkSpeaker(random_.chance(60));
  }
  switch (random_.below(9)) {
    case 8:
      return unlinkCameraAccount();
    case 0:
    case 1:
      return addLinking();
    case 2:
      return listLinkings();
    case 3:
      return askLinkingDetail();
    case 4:
      return deleteLinking();
    case 5:
      return askSpotifyChecks();
    case 6:
      return linkSpeaker(true);
    default:
      return linkSpeaker(false);
  }
}

std::string World::pickLinking() {
  const auto cached = uuidsIn(app().user()->linkings());
  log_.add("app: linkings: " + std::to_string(cached.size()) + " cached");
  if (!cached.empty() && random_.chance(70)) return random_.pick(cached);
  std::vector<std::string> anyone;
  for (const auto& u : cloud_.users()) {
    for (const auto& uuid : cloud_.linkingsOf(u.id)) anyone.push_back(uuid);
  }
  return !anyone.empty() && random_.chance(60) ? random_.pick(anyone) : "linking-unknown";
}

void World::linkingProcessNow() {
  // The calls of an ended process never end.
  if (linkingChangesProcess_ == process_) return;
  linkingChangesProcess_ = process_;
  linkingChanges_ = 0;
}

void World::linkingChangeStarts() {
  linkingProcessNow();
  ++linkingChanges_;
  ++linkingGen_;
  linkingsSettled_ = false;
}

void World::linkingChangeEnds(int process) {
  if (process != process_) return;
  if (linkingChanges_ > 0) --linkingChanges_;
  ++linkingGen_;
}

void World::addLinking() {
  // Mostly Spotify (what the speaker needs), else another outside service.
  static const std::vector<KVXLinkingServiceType> services = {
      KVXLinkingServiceType::Spotify, KVXLinkingServiceType::Spotify,   KVXLinkingServiceType::GoogleAssistant,
      KVXLinkingServiceType::Alexa,   KVXLinkingServiceType::QMXCamera, KVXLinkingServiceType::Olli};
  const auto service = random_.pick(services);
  const std::string user = storedUser().empty() ? appUser_ : storedUser();
  const SimUser* owner = nullptr;
  for (const auto& u : cloud_.users()) {
    if (u.id == user || (!owner && random_.chance(10))) owner = &u;
  }
  if (!owner) owner = &cloud_.users().front();
  // The code the service gave: the user's mostly, sometimes another's, for
  // another service, or one made up.
  const auto roll = random_.below(100);
  const std::int64_t codeFor = roll < 5 ? rawValue(service) + 1000 : rawValue(service);
  std::string code = roll < 10 && roll >= 5 ? "oauth-made-up" : cloud_.authorizationCode(*owner, codeFor);
  const bool good = owner->id == user && roll >= 10;
  const auto id = track("addLinking service " + std::to_string(rawValue(service)) + (good ? "" : " (wrong code)"));
  linkingChangeStarts();
  app().linking()->addLinking(
      service, code, [this, id, good, process = process_](std::optional<KVXLinkingInfo> l, std::optional<KVXError> e) {
        linkingChangeEnds(process);
        completed(id, e, uuidOf(l));
        if (e || process != process_) return;
        if (!good) return fail("addLinking with a code the cloud refuses succeeded");
        if (!l || !l->uuid) return fail("addLinking succeeded without a linking");
      });
}

void World::listLinkings() {
  linkingProcessNow();
  const auto id = trackList("getAllUserLinking");
  // Whether nothing changes the user's linkings while the list is asked for.
  const bool still = linkingChanges_ == 0;
  const auto gen = linkingGen_;
  app().linking()->getAllUserLinking([this, id, still, gen, process = process_](
                                         std::optional<std::vector<KVXLinkingInfo>> list, std::optional<KVXError> e) {
    listAnswered(id, e.has_value());
    completed(id, e, uuidOf(list));
    if (e || process != process_ || !still || gen != linkingGen_ || linkingChanges_ > 0) return;
    const std::string user = storedUser();
    if (user.empty()) return;
    const auto truth = cloud_.linkingsOf(user);
    const auto handed = uuidsIn(list.value_or(std::vector<KVXLinkingInfo>{}));
    if (std::set<std::string>(handed.begin(), handed.end()) != std::set<std::string>(truth.begin(), truth.end())) {
      return fail("getAllUserLinking handed out a list that is not the cloud's while nothing changed");
    }
    linkingsSettled_ = true;
    linkingsToken_ = facade_->accessToken().value_or("");
    linkingsSession_ = session_;
  });
}

void World::askLinkingDetail() {
  const std::string uuid = pickLinking();
  const auto id = track("getLinkingDetail " + uuid);
  app().linking()->getLinkingDetail(
      uuid, [this, id, uuid, process = process_](std::optional<KVXLinkingInfo> l, std::optional<KVXError> e) {
        completed(id, e, uuidOf(l));
        if (e || process != process_) return;
        if (!l || l->uuid != uuid) return fail("getLinkingDetail of " + uuid + " handed out another linking");
      });
}

void World::deleteLinking() {
  const std::string uuid = pickLinking();
  const std::string user = storedUser();
  const bool cached = [&] {
    for (const auto& l : app().user()->linkings()) {
      if (l.uuid == uuid) return true;
    }
    return false;
  }();
  const auto id = track("deletedLinking " + uuid);
  linkingChangeStarts();
  // The library's own session too: a refused token refresh ends it (and
  // empties the cache) even where the store kept the user's tokens.
  const auto librarySession = facade_->router().session();
  app().linking()->deletedLinking(uuid, [this, id, uuid, user, cached, librarySession, process = process_,
                                         session = session_](std::optional<bool> done, std::optional<KVXError> e) {
    linkingChangeEnds(process);
    const bool ok = done.value_or(false) && !e;
    completed(id, e, !ok);
    if (process != process_) return;
    if (ok) return linkingGone(uuid, "deletedLinking");
    if (!e) return fail("deletedLinking of " + uuid + " failed without an error");
    // A refusal keeps the cache: the linking the app had stays, while its
    // session lasts (a sign-out empties the cache, whoever signs in next).
    if (!cached || storedUser() != user || session != session_ || librarySession != facade_->router().session()) return;
    for (const auto& l : facade_->user()->linkings()) {
      if (l.uuid == uuid) return;
    }
    if (cloud_.linking(uuid)) fail("a refused deletedLinking of " + uuid + " dropped it from the cache");
  });
}

void World::unlinkCameraAccount() {
  // The first cached camera linking goes, with the devices added from it.
  std::string uuid;
  for (const auto& l : app().user()->linkings()) {
    if (uuid.empty() && l.service == rawValue(KVXLinkingServiceType::QMXCamera)) uuid = l.uuid.value_or("");
  }
  const auto id = track("unlinkCurrentQMXCameraAccount " + uuid);
  linkingChangeStarts();
  app().qmxCamera()->unlinkCurrentQMXCameraAccount(
      [this, id, uuid, process = process_](std::optional<bool> done, std::optional<KVXError> e) {
        linkingChangeEnds(process);
        completed(id, e, !done.value_or(false));
        if (process != process_ || e || !done.value_or(false)) return;
        if (uuid.empty()) return fail("unlinkCurrentQMXCameraAccount succeeded without a camera linking");
        linkingGone(uuid, "unlinkCurrentQMXCameraAccount");
      });
  aimSignOutBetweenDeletions(uuid);
}

void World::linkingGone(const std::string& uuid, const std::string& call) {
  for (const auto& l : facade_->user()->linkings()) {
    if (l.uuid == uuid) return fail(call + " of " + uuid + " completed and left it in the cache");
  }
}

void World::askSpotifyChecks() {
  auto& service = *app().linking();
  const std::string device = pickDevice();
  const bool account = service.checkAccountIsLinkingSpotify();
  const bool linked = service.checkDeviceIsLinkingSpotify(device);
  const bool password = service.isRequirePasswordToLinkingSpotifyForDeviceWith(device);
  log_.add("app: checkAccountIsLinkingSpotify: " + std::to_string(account));
  log_.add("app: checkDeviceIsLinkingSpotify " + device + ": " + std::to_string(linked));
  log_.add("app: isRequirePasswordToLinkingSpotifyForDeviceWith " + device + ": " + std::to_string(password));
}

void World::linkSpeaker(bool link) {
  const std::string user = storedUser();
  const SimUser* owner = nullptr;
  for (const auto& u : cloud_.users()) {
    if (u.id == user) owner = &u;
  }
  // Mostly the light; sometimes another device, another user's, or none.
  const std::string device = owner && random_.chance(80) ? owner->light : pickDevice();
  std::optional<std::string> password;
  bool mayLink = false;
  const auto& cached = app().user()->linkings();
  const auto spotify = std::find_if(cached.begin(), cached.end(), [](const auto& l) { return l.service == kSpotify; });
  if (link && owner) {
    const auto roll = random_.below(100);
    if (roll < 45) {
      password = cloud_.spotifyPassword(*owner);
      mayLink = true;
    } else if (roll < 70) {
      password = cloud_.spotifyPassword(*owner) + "x";
    } else {
      const auto credentials =
          spotify != cached.end() && spotify->extraInfo ? spotify->extraInfo->credentials : std::nullopt;
      mayLink = credentials && cloud_.spotifyCredentialsOf(*owner, *credentials);
    }
  }
  const std::string name =
      std::string(link ? "linkingDeviceToSpotifyWith " : "unlinkDeviceToSpotifyWith ") + device +
      (link ? (password ? (mayLink ? " (password)" : " (wrong password)") : " (credentials)") : "");
  const auto id = track(name);
  linkingChangeStarts();
  const auto done = [this, id, name, link, mayLink, process = process_](std::optional<bool> ok,
                                                                        std::optional<KVXError> e) {
    linkingChangeEnds(process);
    completed(id, e, !ok.value_or(false));
    if (process != process_ || e || !ok.value_or(false)) return;
    if (link && !mayLink) fail(name + " succeeded though Spotify would not take what it sent");
  };
  if (link) {
    app().linking()->linkingDeviceToSpotifyWith(device, password, 5, nullptr, done);
  } else {
    app().linking()->unlinkDeviceToSpotifyWith(device, 5, nullptr, done);
  }
}

bool World::speakerHears(const std::string& topic, const std::vector<std::uint8_t>& payload) {
  const SimUser* owner = nullptr;
  for (const auto& u : cloud_.users()) {
    if (topic == std::string(kMqttEndpoint) + "/" + kPartnerId + "/dev/" + u.home + "/" + kSpeakerEid + "/cmd")
      owner = &u;
  }
  if (!owner || payload.size() < 11 || payload[1] != rawValue(KVXIotMessageSectionCmd::Media)) return false;
  // SET_ACK, Media, 0xc2, then 01 (a password follows) or 02 and 00 (link) or
  // 0a (unlink); the sender is the phone.
  const bool link = payload[4] == 0x00;
  const bool withPassword = payload[3] == 0x01;
  const auto blocks = blocksOf(payload);
  const auto malformed = [&](const std::string& what) {
    fail("the speaker of " + owner->id + " heard a Spotify frame that " + what);
    return true;
  };
  if (payload[0] != rawValue(KVXIotMessageCmdType::SET_ACK) || payload[2] != kMediaLinking ||
      (payload[3] != 0x01 && payload[3] != 0x02) || (payload[4] != 0x00 && payload[4] != 0x0A) ||
      payload[9] != rawValue(KVXIotMessageSenderFrom::IOS)) {
    return malformed("has a wrong header");
  }
  if (!blocks || blocks->size() < 2) return malformed("has too few blocks");
  const auto& b = *blocks;
  if (b[0].first != 0x40 || b[0].second != std::string("\x00\x09", 2)) return malformed("does not name its eid");
  if (b[1].first != 0x02) return malformed("does not carry the account id");
  const std::string account = b[1].second;
  std::optional<std::string> password, credentials;
  for (std::size_t i = 2; i < b.size(); ++i) {
    if (b[i].first == 0x04 && !password && !credentials)
      password = b[i].second;
    else if (b[i].first == 0xE1 && !credentials && (!link || !password))
      credentials = b[i].second;
    else
      return malformed("has an unexpected block");
  }
  if (withPassword != password.has_value())
    return malformed("says it carries a password and does not, or the other way");
  if (link && !password && !credentials) return malformed("carries neither password nor credentials");
  const bool own = account == CloudModel::spotifyAccount(*owner);
  bool accepted = own;
  if (link) {
    accepted = own && (password ? *password == cloud_.spotifyPassword(*owner)
                                : cloud_.spotifyCredentialsOf(*owner, *credentials));
  }
  log_.add("speaker of " + owner->id + (link ? " links" : " unlinks") + (accepted ? "" : ": Spotify refuses"));
  auto reply = hubReply(accepted ? KVXIotMessageCmdType::NOTIFY_SUCESSS : KVXIotMessageCmdType::NOTIFY_ERROR, payload);
  if (accepted && link && password) {
    // Spotify gives the speaker credentials of its own; they go to the cloud.
    const std::string given = cloud_.newSpotifyCredentials(*owner);
    reply.push_back(0x02);
    reply.push_back(static_cast<std::uint8_t>(account.size()));
    reply.insert(reply.end(), account.begin(), account.end());
    reply.insert(reply.end(), {0xE1, 0x00, static_cast<std::uint8_t>(given.size())});
    reply.insert(reply.end(), given.begin(), given.end());
  }
  hubAnswers(*owner, std::move(reply));
  return true;
}

void World::checkLinkings(bool quiet) {
  linkingProcessNow();
  const std::string user = storedUser();
  const auto cached = facade_->user()->linkings();
  if (user.empty() && appUser_.empty() && !signingIn_ && !facade_->accessToken()) {
    if (!cached.empty()) fail("signed out, the cache keeps " + std::to_string(cached.size()) + " linkings");
    return;
  }
  for (const auto& uuid : uuidsIn(cached)) {
    const std::string of = cloud_.ownerOf(uuid);
    if (!user.empty() && of != user)
      fail("the cache holds linking " + uuid + " of '" + of + "' while the user is '" + user + "'");
  }
  // A new process starts with an empty cache; a new session loads its own.
  if (linkingsSettled_ &&
      (linkingChanges_ > 0 || session_ != linkingsSession_ || facade_->accessToken().value_or("") != linkingsToken_)) {
    linkingsSettled_ = false;
  }
  if (user.empty() || (!quiet && !linkingsSettled_)) return;
  const auto truth = cloud_.linkingsOf(user);
  const auto held = uuidsIn(cached);
  if (std::set<std::string>(held.begin(), held.end()) != std::set<std::string>(truth.begin(), truth.end())) {
    return fail(std::string("the cached linkings are not the cloud's ") + (quiet ? "after a reload" : "after a list"));
  }
  if (!quiet) return;
  // The three Spotify answers from a cache that is the cloud's.
  const SimUser* owner = nullptr;
  for (const auto& u : cloud_.users()) {
    if (u.id == user) owner = &u;
  }
  std::string firstSpotify;
  for (const auto& uuid : truth) {
    if (firstSpotify.empty() && cloud_.linking(uuid)->service == kSpotify) firstSpotify = uuid;
  }
  const std::string link = cloud_.lightSpotifyLink(*owner);
  std::string named;
  for (const auto& uuid : truth) {
    if (named.empty() && dizodi::detail::asciiLowercased(uuid) == dizodi::detail::asciiLowercased(link)) named = uuid;
  }
  auto& service = *facade_->linking();
  if (service.checkAccountIsLinkingSpotify() != !firstSpotify.empty())
    fail("checkAccountIsLinkingSpotify does not say whether the user has a Spotify linking");
  if (service.checkDeviceIsLinkingSpotify(owner->light) != (!link.empty() && !named.empty()))
    fail("checkDeviceIsLinkingSpotify does not say whether the light names a linking of the user");
  const std::string asked =
      !link.empty() ? (named.empty() || cloud_.linking(named)->service != kSpotify ? "" : named) : firstSpotify;
  const bool needs = asked.empty() || cloud_.linking(asked)->credentials.empty();
  if (service.isRequirePasswordToLinkingSpotifyForDeviceWith(owner->light) != needs)
    fail("isRequirePasswordToLinkingSpotifyForDeviceWith of the light is not " + std::to_string(needs));
}

}  // namespace dizodi::sim
