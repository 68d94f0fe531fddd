// What the library sends, as the HTTP seam sees it, against the calls the
// app made and the sessions it ended.
//
// Checked: a write (a request other than GET) goes out once per call that may
// send it: sent again with the same token, body and address it needs another
// call under way that names what it names, or one that names no record (a
// refresh gives the retry a new token); an app's write does not take a label
// back to an older one once the library heard the newer one before the
// calls that may have sent it began; after a sign-out, no request carries a
// token of the ended session, and none names what the calls under way at the
// sign-out named while another user (or nobody) is signed in, unless the app
// named it again since (or the cloud named it in an event to the user signed
// in by then); after a sign-out, with Bluetooth or without, the data folder
// keeps no mesh network file (nor a temporary of one; an emptied one may stay
// where the folder takes no writes) and no file with the user's mesh keys;
// after a sign-out, nothing names a record, hub or light of the user who
// left while that user is not signed in, whatever sends it (the library's
// sync, a rollback, a chained call), unless the app named it itself since
// (or the cloud named it in an event to the user signed in by then): no
// request, no publish to that user's hub, no Bluetooth write to a light on
// that user's network; signed out, the sync baseline is empty, and signed
// in it lists none of another user's records;
// once the library ended a session, no publish to a hub and no Bluetooth
// write goes out for a call of it under way at the sign-out: a publish to the
// hub of a user whose records the call names while no one or another user
// is signed in, a write to the Bluetooth device it names (a proxy's mesh
// traffic for the user signed in now aside), unless a call begun since
// names it too.
//
// Aimed (each from a stream of draws of its own, so a seed runs as before
// until one fires): a second user signs in while the hub step of a call of
// the first user is under way (the hub's answer held back); some sign-outs
// run while Bluetooth is unavailable; another phone renames what the app is
// about to rename or delete, the detail fetch its event brings answered only
// after the app's change; the app edits one thing twice, the first answer
// slow; the app comes to the foreground with the faults on after changes
// whose events the broker lost (the next quiet pause syncs again and
// compares); the app signs out while it takes a member out of a group or
// renames or deletes a group (the write answered late; then nobody, the same
// user or the other signs in); the first group, scenario or smart list after
// a sign-in is answered late while the app creates one of its kind. Counted
// ("world: seen: ..."): detail fetches under way as the app changes their
// record, sync fetches with the faults on and off, answers of one record
// that crossed.
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>

#include "dizodi/platform/mesh/mesh_stack.h"

#include "sim/world.h"
#include "sim/world_call.h"
#include "support/manual_scheduler.h"
#include "support/test_bytes.h"
#include "support/test_facade.h"

namespace dizodi::sim {
namespace {

using Json = nlohmann::json;

std::optional<std::string> headerOf(const platform::HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// The words a request names: its path's segments, its query's values and
// every text of its body.
std::set<std::string> wordsOf(const platform::HttpRequest& r) {
  std::set<std::string> out;
  std::string url = r.url;
  std::size_t at = 0;
  while (at < url.size()) {
    const auto end = std::min(url.find_first_of("/?&=", at), url.size());
    if (end > at) out.insert(url.substr(at, end - at));
    at = end + 1;
  }
  if (!r.body) return out;
  const std::function<void(const Json&)> walk = [&](const Json& j) {
    if (j.is_string()) out.insert(j.get<std::string>());
    if (j.is_object()) {
      for (const auto& [k, v] : j.items()) {
        out.insert(k);
        walk(v);
      }
    }
    if (j.is_array()) {
      for (const auto& v : j) walk(v);
    }
  };
  walk(Json::parse(*r.body, nullptr, false));
  return out;
}

// Whether the two name a uuid in common (a word with a dash, or a home).
// The request's path, without the query: its installation id comes from the
// real time, and a replay prints the same lines.
std::string pathOf(const platform::HttpRequest& r) {
  const auto path = r.url.substr(0, r.url.find('?'));
  return path.substr(std::min(path.size(), std::string(kCloudOrigin).size()));
}

bool meets(const std::set<std::string>& a, const std::set<std::string>& b, const CloudModel& cloud) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) {
    return b.count(x) > 0 && (x.find('-') != std::string::npos || !cloud.ownerOf(x).empty());
  });
}

}  // namespace

std::function<void(bool)> World::checkRequest(const platform::HttpRequest& request) {
  if (request.url.rfind(kCloudOrigin, 0) != 0) return nullptr;
  const auto words = wordsOf(request);
  checkSentAfterSignOut(request, words);
  const bool write = request.method != "GET";
  const auto steps = noteCloudStep(words, write);
  for (const auto id : steps) stepHappens(id, StepKind::cloudRequest);
  if (request.url.find("/syncinfo/") != std::string::npos) {
    log_.add(std::string("world: seen: a sync fetch with the faults ") + (http_->faults ? "on" : "off"));
  }
  recordWriters_.clear();
  auto answered = noteRecordRequest(request);
  // A failed request about records leaves the cache's copies of them as
  // they were until the next load.
  answered = [this, words, write, steps, process = process_, answered = std::move(answered)](bool failed) {
    // What the library sends next, on hearing the answer, is theirs.
    if (process == process_) framesFor(steps);
    // The calls it was a step of hear whether the cloud took their write.
    for (const auto id : steps) {
      if (write && process == process_) calls_[id].writeFailed = failed;
    }
    if (failed) {
      for (const auto& w : words) {
        if (w.find('-') != std::string::npos && !cloud_.ownerOf(w).empty()) failedSinceLoad_.insert(w);
      }
    }
    if (answered) answered(failed);
  };
  if (request.url.find("/syncinfo/") != std::string::npos) answered = watchBaseline(std::move(answered));
  // A write of the platform's records: a partner route other than a question
  // ("location/getmeshaddr" hands out an address per ask) or a token exchange.
  const auto path = request.url.substr(0, request.url.find('?'));
  const auto route = path.find("/partner/");
  if (request.method == "GET" || route == std::string::npos || path.find("/get", route) != std::string::npos ||
      path.find("/authen/", route) != std::string::npos) {
    return answered;
  }
  // The calls that may have sent it: those under way that name what it names,
  // or, when none does, any under way.
  // A smart automation's flow makes its smart, triggers and commands and
  // removes them again when it fails: it may write about records its name
  // does not name.
  // The calls that may still act: those under way, and those that failed in
  // the last two minutes (a flow that failed undoes what it made).
  // A call that names no record (an account's mode, say) may have sent any
  // write: it counts beside those that name what the write names, so two
  // such calls the app made are two calls, not one.
  std::set<std::size_t> underWay, naming, recordless;
  for (const auto id : callsMayAct()) {
    const auto& c = calls_[id];
    underWay.insert(id);
    auto named = wordsOfName(c.name);
    // The unlink of a camera linking deletes the devices added from it.
    if (c.name.rfind("unlinkCurrentQMXCameraAccount ", 0) == 0) {
      for (const auto& w : words) {
        if (const auto link = cloud_.linkingOfDevice(w); !link.empty() && named.count(link)) named.insert(w);
      }
    }
    if (c.flow() || meets(named, words, cloud_)) {
      naming.insert(id);
    } else if (!meets(named, named, cloud_) && c.name.rfind("get", 0) != 0 && !listsUnderWay_.count(id)) {
      recordless.insert(id);
    }
  }
  recordWriters_ = naming.empty() ? underWay : naming;
  const std::string key = request.method + " " + request.url + " " + headerOf(request, "authorization").value_or("") +
                          " " + request.body.value_or("");
  auto& sent = writesSent_[key];
  ++sent.times;
  for (const auto id : recordWriters_) sent.calls.insert(id);
  if (!naming.empty()) sent.calls.insert(recordless.begin(), recordless.end());
  // A call the app gave the same item twice ("with 2 triggers and 1
  // commands") may write it twice.
  std::size_t may = 0;
  for (const auto id : sent.calls) {
    const auto& name = calls_[id].name;
    const auto with = name.find(" with ");
    std::size_t items = 0;
    if (with != std::string::npos && name.find(" triggers and ", with) != std::string::npos) {
      items = std::stoul(name.substr(with + 6));
      items += std::stoul(name.substr(name.find(" triggers and ", with) + 14));
    }
    may += std::max<std::size_t>(1, items);
  }
  if (sent.times > std::max<std::size_t>(1, may)) {
    std::string by;
    for (const auto id : sent.calls) by += " " + std::to_string(id);
    fail("the same " + request.method + " " + pathOf(request) + " went out " + std::to_string(sent.times) +
         " times with one token, for the calls {" + by + " }");
  }
  return answered;
}

std::set<std::string> World::withBindingNames(const std::set<std::string>& sent) const {
  std::set<std::string> words = sent;
  for (const auto& [user, keys] : bindingRecords_) {
    for (const auto& [key, records] : keys) {
      if (std::none_of(records.begin(), records.end(), [&](const std::string& r) { return sent.count(r) > 0; }))
        continue;
      for (const auto& name : namesInBindingKey(key)) words.insert(name);
    }
  }
  return words;
}

bool World::refuseWrite(const platform::HttpRequest& request) {
  if (request.method == "GET" || refuseWriteOf_.empty()) return false;
  const auto words = withBindingNames(wordsOf(request));
  for (const auto id : refuseWriteOf_) {
    if (calls_[id].calls > 0 || !meets(wordsOfName(calls_[id].name), words, cloud_)) continue;
    refuseWriteOf_.erase(id);
    log_.add("world: aimed: the cloud refuses a write after its hub step");
    return true;
  }
  return false;
}

std::vector<std::size_t> World::noteCloudStep(const std::set<std::string>& sent, bool write) {
  // The calls under way this request may be a step of: those that name
  // what it names (a binding's record also by the device and the group or
  // smart of its key), else the one call under way that names no record.
  const auto words = withBindingNames(sent);
  std::vector<std::size_t> naming, recordless;
  for (std::size_t id = 0; id < calls_.size(); ++id) {
    const auto& c = calls_[id];
    if (c.calls > 0 || c.abandoned || c.process != process_) continue;
    const auto named = wordsOfName(c.name);
    // A sign-in names its user, who is no record.
    const bool signIn = c.name.rfind("signIn ", 0) == 0;
    if (!signIn && meets(named, words, cloud_)) {
      naming.push_back(id);
    } else if (signIn || !meets(named, named, cloud_)) {
      recordless.push_back(id);
    }
  }
  if (naming.empty() && recordless.size() == 1) naming = recordless;
  for (const auto id : naming) {
    reached(id, "cloud step");
    if (write) calls_[id].wroteCloud = true;
  }
  return naming;
}

std::function<void(bool)> World::noteRecordRequest(const platform::HttpRequest& request) {
  // The record a request is about: a detail's uuid (".../get/<uuid>"), a
  // write's "uuid".
  std::string uuid;
  const auto path = request.url.substr(0, request.url.find('?'));
  if (const auto at = path.rfind("/get/"); request.method == "GET" && at != std::string::npos) {
    uuid = path.substr(at + 5);
  } else if (request.method != "GET" && request.body) {
    const auto body = Json::parse(*request.body, nullptr, false);
    if (body.is_object() && body.contains("uuid") && body["uuid"].is_string()) uuid = body["uuid"].get<std::string>();
  }
  recordRequestNow_ = 0;
  if (uuid.empty() || cloud_.ownerOf(uuid).empty()) return nullptr;
  const bool detail = request.method == "GET";
  if (detail) ++detailsUnderWay_[uuid];
  const auto sentAs = recordRequestNow_ = ++recordRequests_;
  // A fetch of an entity a sync run found unlisted, while the cloud holds it
  // and with no event of another installation heard since the run (which
  // would have asked for it), is the run's check and finds it: the events
  // of it heard by now are behind it.
  std::optional<std::set<std::uint64_t>> heardBefore;
  if (const auto run = unlisted_.find(uuid); detail && run != unlisted_.end() && cloud_.truthOf(appUser_).count(uuid)) {
    heardBefore.emplace();
    for (const auto& e : changeEvents_) {
      if (e.id != uuid || !*e.heard) continue;
      if (!e.own && !run->second.count(e.seq)) {
        heardBefore.reset();
        break;
      }
      heardBefore->insert(e.seq);
    }
  }
  return [this, uuid, detail, sentAs, heardBefore, process = process_](bool failed) {
    if (process != process_) return;
    if (detail) --detailsUnderWay_[uuid];
    if (failed) return;
    if (heardBefore) checkedUnlisted_[uuid] = *heardBefore;
    recordAnswered_[sentAs] = log_.lines().size();
    auto& newest = newestAnswered_[uuid];
    if (newest > sentAs) log_.add("world: seen: two answers of " + uuid + " crossed");
    newest = std::max(newest, sentAs);
  };
}

void World::labelWritten(const std::string& uuid, const std::string& label, const std::string& over, bool back) {
  const auto by = labelWrittenBy_[uuid];
  labelWrittenBy_[uuid] = recordRequestNow_;
  if (!back) return;
  const auto heard = recordAnswered_.find(by);
  if (by == 0 || heard == recordAnswered_.end()) {
    return log_.add("world: a write took " + uuid + " back to '" + label + "' before the answer of the write of '" +
                    over + "' came");
  }
  // A call that began before the library heard the newer label may carry
  // the record as it read it then (a hub step's cloud step, say).
  for (const auto id : recordWriters_) {
    if (calls_[id].beganAt < heard->second) {
      return log_.add("world: a write took " + uuid + " back to '" + label + "' for call " + std::to_string(id) +
                      ", which began before the library heard '" + over + "'");
    }
  }
  fail("a write took " + uuid + " back to its older label '" + label + "' over '" + over +
       "', which the app wrote, no other phone changed and the library had heard before the calls that may have "
       "sent it began");
}

std::int64_t World::aimSignOutDuringSync(const platform::HttpRequest& request) {
  // Not while the faults pause: those pauses judge the sync itself.
  if (request.url.find("/syncinfo/") == std::string::npos || !http_->faults || !mayAimSignOut() || !aim(30)) return 0;
  // After the sign-out: nobody or the other user signs in.
  const std::string who = aims_.chance(33) ? std::string() : otherUser();
  log_.add("world: the app signs out while a sync run's fetch is answered slowly" +
           (who.empty() ? std::string() : ", then " + who + " signs in"));
  log_.add("world: aimed: a sign-out while a sync run's fetches wait");
  queue_->postAfter(std::chrono::milliseconds(20 + aims_.below(300)), signOutThenSignIn(who));
  return 1500 + static_cast<std::int64_t>(aims_.below(3000));
}

std::int64_t World::holdBack(const platform::HttpRequest& request) {
  if (const auto ms = std::exchange(holdNextRequestMs_, 0)) return ms;
  if (const auto ms = aimCreateDuringFirstList(request)) return ms;
  if (const auto ms = aimSignOutDuringSync(request)) return ms;
  const auto words = wordsOf(request);
  for (auto it = holds_.begin(); it != holds_.end(); ++it) {
    if ((request.method == "GET") != it->detail || !words.count(it->uuid)) continue;
    if (it->detail && request.url.find("/get/" + it->uuid) == std::string::npos) continue;
    const auto ms = it->ms;
    log_.add("world: the answer to " + request.method + " about " + it->uuid + " is held back " + std::to_string(ms) +
             "ms");
    if (it->then) queue_->postAfter(std::chrono::milliseconds(10), it->then);
    holds_.erase(it);
    return ms;
  }
  return 0;
}

std::int64_t World::aimCreateDuringFirstList(const platform::HttpRequest& request) {
  // The lists of a kind the app creates, and how it creates one.
  static const std::map<std::string, void (World::*)()> creates = {{"GET partner/group/get", &World::addGroup},
                                                                   {"GET partner/scenario/get", &World::addScenario},
                                                                   {"GET partner/smart/get", &World::addSmart}};
  const auto create = creates.find(request.method + " " + pathOf(request).substr(1));
  if (create == creates.end() || listsAnswered().count(create->first) || loading_ == 0 || appUser_.empty() ||
      killing_ || ending_ || !aim(30)) {
    return 0;
  }
  log_.add("world: aimed: a create answered while the first list after a sign-in is under way");
  queue_->post([this, create = create->second, process = process_] {
    if (process == process_ && !killing_ && !ending_ && !appUser_.empty()) (this->*create)();
  });
  return 2500 + static_cast<std::int64_t>(aims_.below(3000));
}

void World::aimSignOutDuring(const std::string& uuid, bool hubStep) {
  if (!mayAimSignOut() || !aim(10)) return;
  // After the sign-out: nobody, the same user or the other one signs in.
  const auto next = aims_.below(3);
  std::string who = next == 0 ? "" : appUser_;
  for (const auto& u : cloud_.users()) {
    if (next == 2 && u.id != appUser_) who = u.id;
  }
  log_.add("world: the app signs out while a change of " + uuid + " is under way" +
           (who.empty() ? "" : ", then " + who + " signs in"));
  log_.add("world: aimed: a sign-out during a member or group change");
  // Mostly the sign-out comes while the write is under way; for a change
  // with a hub step, half the time before the hub answered, else as the
  // write goes out to the cloud (after the hub's answer).
  const auto signOut = signOutThenSignIn(who);
  const bool beforeHub = hubStep && aims_.chance(50);
  const auto held = 1500 + static_cast<std::int64_t>(aims_.below(3000));
  if (hubStep && !beforeHub) {
    holds_.push_back(Hold{uuid, false, held, signOut});
    return;
  }
  holds_.push_back(Hold{uuid, false, held});
  if (beforeHub) holdNextAnswerMs_ = 1000 + static_cast<std::int64_t>(aims_.below(2500));
  const auto after = beforeHub ? 50 + aims_.below(500) : 20 + aims_.below(300);
  queue_->postAfter(std::chrono::milliseconds(after), signOut);
}

std::function<void()> World::signOutThenSignIn(const std::string& who) {
  return [this, who, user = appUser_, process = process_] {
    if (process != process_ || killing_ || ending_ || signingOut_ || signingIn_ || appUser_ != user) return;
    signOutThen([this, who] {
      for (const auto& u : cloud_.users()) {
        if (u.id == who) signInAs(u, false);
      }
    });
  };
}

std::string World::otherUser() const {
  std::string other;
  for (const auto& u : cloud_.users()) {
    if (u.id != appUser_) other = u.id;
  }
  return other;
}

bool World::mayAimSignOut() const {
  return !appUser_.empty() && storedUser() == appUser_ && !signingIn_ && !signingOut_ && !ending_ && !killing_;
}

void World::aimSignOutBetweenDeletions(const std::string& linking) {
  // The cameras the unlink deletes one after another, in the cache's order.
  std::vector<std::string> cameras;
  for (const auto& d : facade_->cache().allDevices()) {
    if (d.uuid && d.linkID == linking) cameras.push_back(*d.uuid);
  }
  if (cameras.size() < 2 || !mayAimSignOut() || !aim(60)) return;
  const std::string who = otherUser();
  log_.add("world: the app signs out while the unlink of " + linking + " deletes its cameras, then " + who +
           " signs in");
  log_.add("world: aimed: a sign-out between the deletions of a camera account's unlink");
  holds_.push_back(
      Hold{cameras.front(), false, 1500 + static_cast<std::int64_t>(aims_.below(3000)), signOutThenSignIn(who)});
}

void World::aimSignOutBeforeFallback(const std::string& light) {
  if (!atHome_ || cloud_.ownerOf(light) != appUser_ || !mayAimSignOut() || !aim(25)) return;
  const std::string who = otherUser();
  log_.add("world: the app signs out while the command to " + light + " waits for the home network, then " + who +
           " signs in");
  log_.add("world: aimed: a sign-out between a command on the home network and its MQTT fallback");
  homeNetworkSilentOnce_ = true;
  // The cloud answers the next user's sign-in at once: that user is
  // connected before the fallback is due.
  const auto signOut = 20 + aims_.below(60);
  quickUntil_ = queue_->now() + std::chrono::milliseconds(300);
  queue_->postAfter(std::chrono::milliseconds(signOut), signOutThenSignIn(who));
}

void World::appChanges(const std::string& uuid) {
  if (detailsUnderWay_[uuid] > 0) {
    log_.add("world: seen: a detail fetch of " + uuid + " under way as the app changes it");
  }
  // Aimed: another phone renamed it right before, and the detail fetch its
  // event brings is answered only after the app's change.
  if (storedUser() != appUser_ || appUser_.empty() || !homeLoaded_ || !aim(20)) return;
  const std::string label = "Phone " + std::to_string(aims_.below(100));
  if (!cloud_.renameFromAnotherPhone(appUser_, uuid, label)) return;
  log_.add("world: aimed: an update from another phone right before the app changes " + uuid);
  holds_.push_back(Hold{uuid, true, 3000 + static_cast<std::int64_t>(aims_.below(6000))});
  advance(100);
}

bool World::aimSecondEdit(const std::string& uuid, bool holdFirst) {
  if (appUser_.empty() || !aim(12)) return false;
  log_.add("world: aimed: two edits of " + uuid + (holdFirst ? ", the first answered slowly" : ""));
  if (holdFirst) holds_.push_back(Hold{uuid, false, 2000 + static_cast<std::int64_t>(aims_.below(6000))});
  return true;
}

void World::aimForegroundUnderFaults() {
  if (!homeLoaded_ || appUser_.empty() || storedUser() != appUser_ || !aim(3)) return;
  log_.add("world: aimed: a foreground with the faults on after changes whose events were lost");
  losingEvents_ = true;
  for (int i = 0; i < 2; ++i) cloud_.changeFromAnotherPhone(appUser_);
  losingEvents_ = false;
  log_.add("app: applicationWillEnterForeground");
  facade_->applicationWillEnterForeground();
}

void World::sessionEnds() {
  EndedSession ended;
  ended.user = sessionUser().empty() ? appUser_ : sessionUser();
  if (ended.user.empty()) return;
  // The session's tokens: the one the library holds and those stored.
  if (const auto token = facade_->accessToken()) ended.tokens.insert(*token);
  for (const char* key : {KVX_KIVO_AUTH_ACCESS_TOKEN_KEY, KVX_KIVO_AUTH_REFRESH_TOKEN_KEY}) {
    if (const auto token = store_->string(key)) ended.tokens.insert(*token);
  }
  ended.linesBefore = log_.lines().size();
  ended.routerSession = facade_->router().session();
  ended.process = process_;
  ended.callsBefore = calls_.size();
  for (std::size_t id = 0; id < calls_.size(); ++id) {
    const auto& c = calls_[id];
    if (c.calls == 0 && !c.abandoned && c.process == process_ && boundToSession(c.name)) ended.calls.insert(id);
  }
  for (const auto& c : calls_) {
    if (c.calls > 0 || c.abandoned || c.process != process_) continue;
    for (const auto& word : wordsOfName(c.name)) {
      if (cloud_.ownerOf(word) == ended.user) ended.named.insert(word);
    }
  }
  endedSessions_.push_back(std::move(ended));
}

void World::checkSentAfterSignOut(const platform::HttpRequest& request, const std::set<std::string>& words) {
  if (killing_) return;
  const std::string now = sessionUser();
  for (auto& ended : endedSessions_) {
    // The sign-out took effect once the library holds no token of the user.
    if (!ended.effective && now != ended.user) ended.effective = true;
    if (!ended.effective) continue;
    const std::string what = request.method + " " + pathOf(request);
    for (const auto& [name, value] : request.headers) {
      for (const auto& token : ended.tokens) {
        if (token.size() >= 8 && value.find(token) != std::string::npos) {
          fail(what + " went out after the sign-out of " + ended.user + " with a token of that session (" + name + ")");
        }
      }
    }
    if (now == ended.user) continue;
    for (const auto& word : words) {
      // Whatever sends it (a call under way at the sign-out, the library's
      // sync, a rollback, a chained call): a record of the user who left.
      if (!ended.named.count(word) && cloud_.ownerOf(word) != ended.user) continue;
      if (!namedSince(ended, word, now)) {
        fail(what + " names " + word + " of " + ended.user + " after that user's sign-out, under " +
             (now.empty() ? std::string("no session") : "the session of " + now));
      }
    }
  }
}

bool World::namedSince(const EndedSession& ended, const std::string& word, const std::string& now) const {
  // What the app named itself since (a call, a selection) is its own to send,
  // and so is what the cloud named in an event to the user now signed in.
  const auto& lines = log_.lines();
  const std::string toNow = "event to " + now + " ";
  for (std::size_t i = ended.linesBefore; i < lines.size(); ++i) {
    const auto app = lines[i].find(" app: ");
    const auto cloud = lines[i].find(" cloud: ");
    const auto event = cloud == std::string::npos ? std::string::npos : lines[i].find(toNow, cloud);
    if (app != std::string::npos) {
      if (wordsOfName(lines[i].substr(app + 6)).count(word) > 0) return true;
    } else if (event != std::string::npos) {
      const auto text = lines[i].substr(event);
      if (wordsOfName(text).count(word) > 0 || text.find('"' + word + '"') != std::string::npos) return true;
    }
  }
  return false;
}

void World::checkSentForUserWhoLeft(const std::string& what, const std::string& owner, const std::string& word) {
  const std::string now = sessionUser();
  if (owner.empty() || now == owner) return;
  for (const auto& ended : endedSessions_) {
    if (ended.user != owner || namedSince(ended, word, now)) continue;
    return fail(what + " went out at step " + std::to_string(log_.step) + " for " + word + " of " + owner +
                " after that user's sign-out, under " +
                (now.empty() ? std::string("no session") : "the session of " + now));
  }
}

void World::checkSyncBaseline() {
  // Signed out, the baseline is empty; signed in, it lists the user's own
  // records only (none of a user who left).
  const std::string now = sessionUser();
  const auto& records = facade_->cache().syncInfo().lstRecords;
  if (now.empty() && appUser_.empty() && !signingIn_ && !records.empty()) {
    return fail("signed out, the sync baseline keeps " + std::to_string(records.size()) + " records");
  }
  for (const auto& r : records) {
    for (const auto& id : {r.entityId, r.uuid}) {
      const auto owner = id ? cloud_.ownerOf(*id) : std::string();
      if (!owner.empty() && owner != now) {
        return fail("the sync baseline keeps " + *id + " of " + owner + " while the user is '" + now + "'");
      }
    }
  }
}

std::string hubLevelOf(const std::string& topic) {
  for (const char* kind : {"/loc/", "/dev/"}) {
    const std::string prefix = std::string(kMqttEndpoint) + "/" + kPartnerId + kind;
    if (topic.rfind(prefix, 0) == 0) return topic.substr(prefix.size(), topic.find('/', prefix.size()) - prefix.size());
  }
  return {};
}

namespace {

// The first `most` bytes as hex, "..." for the rest.
std::string hexOf(const std::vector<std::uint8_t>& bytes, std::size_t most) {
  if (bytes.size() <= most) return test::hex(bytes);
  return test::hex({bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(most)}) + " ...";
}

}  // namespace

void World::publishSent(const std::string& topic, const std::vector<std::uint8_t>& payload) {
  if (killing_ || !facade_) return;
  const std::string level = hubLevelOf(topic);
  const std::string owner = cloud_.ownerOf(level);
  // With the hub's user signed in again, what goes to the hub may be the new
  // session's: only a publish under no one or another user is an ended
  // call's. The online announcement (00 01 01, then the installation) goes
  // to the selected home of whoever is signed in: no call's.
  if (owner.empty() || sessionUser() == owner || payload.size() < 3 ||
      (payload[0] == 0x00 && payload[1] == 0x01 && payload[2] == 0x01))
    return;
  const std::string what = "a publish of " + hexOf(payload, 11) + " on " + topic;
  checkEndedFlowSends(what, [&](const Call& c) {
    const auto words = wordsOfName(c.name);
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return cloud_.ownerOf(w) == owner; });
  });
  if (!broken_) checkSentForUserWhoLeft(what, owner, level);
}

void World::bluetoothWritten(const std::string& peripheral, const std::string& characteristic,
                             const std::vector<std::uint8_t>& value) {
  if (killing_ || !facade_) return;
  if (signOutAtWrite_ && signOutAtWrite_->peripheral == peripheral && --signOutAtWrite_->writesLeft == 0) {
    log_.add("world: the app signs out at this write to " + peripheral);
    queue_->post(std::exchange(signOutAtWrite_, std::nullopt)->signOut);
  }
  // A light added to a network serves as a proxy of it: the proxy's data in
  // (2ADD) carries the mesh traffic of whoever holds that network now.
  std::string lower = characteristic;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool proxy = lower.find("2add") != std::string::npos;
  // A certificate update over Bluetooth names its device's record, and writes
  // to whichever Wi-Fi+BLE device it finds advertising.
  const bool wifiBle = peripheral.rfind("sarn-", 0) == 0;
  const std::string now = sessionUser();
  // The write is a step of the calls that name the device (a certificate's
  // of any Wi-Fi+BLE device).
  for (std::size_t id = 0; id < calls_.size(); ++id) {
    const auto& name = calls_[id].name;
    if ((wifiBle && name.rfind("sendCertficateViaBleToDeviceWith", 0) == 0) || wordsOfName(name).count(peripheral))
      stepHappens(id, StepKind::bluetoothWrite);
  }
  const std::string what = "a Bluetooth write of " + hexOf(value, 12) + " to " + characteristic + " of " + peripheral;
  // A light on the network of a user who left is that user's.
  if (const auto key = mesh_->networkKeyOf(peripheral))
    checkSentForUserWhoLeft(what, cloud_.holderOf(*key), peripheral);
  if (broken_) return;
  checkEndedFlowSends(what, [&](const Call& c) {
    if (wifiBle && c.name.rfind("sendCertficateViaBleToDeviceWith", 0) == 0) return true;
    const auto words = wordsOfName(c.name);
    if (!words.count(peripheral)) return false;
    return !proxy || now.empty() ||
           std::none_of(words.begin(), words.end(), [&](const std::string& w) { return cloud_.ownerOf(w) == now; });
  });
}

void World::checkEndedFlowSends(const std::string& what, const std::function<bool(const Call&)>& names) {
  const auto session = facade_->router().session();
  for (const auto& ended : endedSessions_) {
    if (ended.process != process_ || ended.routerSession == session) continue;
    // A call begun since that names it too may have sent it.
    bool later = false;
    for (std::size_t id = ended.callsBefore; id < calls_.size() && !later; ++id) {
      const auto& c = calls_[id];
      later = c.process == process_ && c.routerSession != ended.routerSession && names(c);
    }
    if (later) continue;
    for (const auto id : ended.calls) {
      const auto& c = calls_[id];
      if (c.abandoned || !names(c)) continue;
      return fail(what + " went out at step " + std::to_string(log_.step) + " for " + c.name + " (call " +
                  std::to_string(id) + ", step " + std::to_string(c.step) + ") after the sign-out of " + ended.user +
                  " ended its session");
    }
  }
}

void World::sessionBegins(const std::string& userId) {
  // A session of the user again: its own ids are its own once more, its old
  // tokens still never go out.
  for (auto& ended : endedSessions_) {
    if (ended.user == userId) ended.named.clear();
  }
}

bool World::aimSecondUser(const SimUser& owner) {
  if (owner.id != appUser_ || storedUser() != appUser_ || signingIn_ || signingOut_ || ending_ || killing_)
    return false;
  if (!aim(8)) return false;
  const SimUser* next = &owner;
  for (const auto& u : cloud_.users()) {
    if (u.id != owner.id) next = &u;
  }
  log_.add("world: the app signs out and " + next->id + " signs in while a hub step of " + owner.id +
           "'s call is under way");
  log_.add("world: aimed: a second user during a hub step");
  queue_->post([this, id = next->id, process = process_] {
    if (process != process_ || killing_ || ending_) return;
    signOutThen([this, id] {
      for (const auto& u : cloud_.users()) {
        if (u.id == id) signInAs(u, false);
      }
    });
  });
  return true;
}

void World::bluetoothGoesForSignOut() {
  if (!aim(25)) return;
  log_.add("bluetooth: unavailable as the app signs out");
  log_.add("world: aimed: a sign-out without Bluetooth");
  bluetoothGone_ = true;
  heldStack_ = platform::mesh::meshStack();
  platform::mesh::setMeshStackBackend(nullptr);
}

void World::bluetoothBack() {
  if (!bluetoothGone_) return;
  bluetoothGone_ = false;
  log_.add("bluetooth: available again");
  // The stack the process had, with what it claimed on disk.
  platform::mesh::setMeshStackBackend([] { return platform::mesh::makeLibraryMeshStack(); });
  platform::mesh::setMeshStack(std::move(heldStack_));
}

void World::checkMeshFolderSignedOut(const std::string& userId) {
  const SimUser* u = nullptr;
  for (const auto& x : cloud_.users()) {
    if (x.id == userId) u = &x;
  }
  if (!u) return;
  const auto keys = CloudModel::meshKeys(*u);
  std::vector<std::string> secrets;
  for (const auto& k : keys["networkKeys"]) secrets.push_back(k.get<std::string>());
  for (const auto& k : keys["appKeys"]) secrets.push_back(k.get<std::string>());
  const auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  for (const auto& [path, contents] : mesh_->files()) {
    // The network file (or a temporary of one); a folder that takes no
    // writes may keep it emptied.
    if (path.filename().string().find("MeshNetwork.json") != std::string::npos && !contents.empty()) {
      fail("after the sign-out of " + userId + " the mesh folder keeps " + path.string() +
           (bluetoothGone_ ? " (Bluetooth unavailable)" : ""));
    }
    const auto text = lower(contents);
    for (const auto& key : secrets) {
      if (text.find(lower(key)) != std::string::npos) {
        fail("after the sign-out of " + userId + " the mesh folder keeps a mesh key of that user in " + path.string() +
             (bluetoothGone_ ? " (Bluetooth unavailable)" : ""));
      }
    }
  }
}

}  // namespace dizodi::sim
