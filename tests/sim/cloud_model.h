#pragma once
// The cloud as the world sees it: the truth per user (a home with a hub, a
// light and a room, a second home with nothing in it, the rooms the user adds) and the answer to each route the library
// asks. It knows nothing of faults; the HTTP seam in front of it adds them.
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dizodi/platform/http/http_client.h"

#include "sim/event_log.h"
#include "sim/sim_random.h"

namespace dizodi::sim {

inline constexpr const char* kCloudOrigin = "http://127.0.0.1";
inline constexpr const char* kPartnerId = "P";
inline constexpr const char* kMqttEndpoint = "sim";
inline constexpr const char* kHubEid = "3";
// The partner camera cloud's customer API (cloud_cameras.cpp).
inline constexpr const char* kCameraCloudOrigin = "https://cameras.sim";

struct SimUser {
  std::string id;
  std::string email;
  std::string password;  // a secret
  std::string home;      // the first location's uuid: the hub's home
  std::string cabin;     // the second location's uuid: no hub, no devices
  std::string hub;       // the hub's uuid (eid 3)
  std::string light;     // a light behind the hub (eid 9)
};

// A device the app added (a mesh light, a Wi-Fi+BLE plug): its owner and the
// record the cloud keeps.
struct SimDevice {
  std::string owner;
  nlohmann::json record;
};

struct SimGroup {
  std::string owner;
  std::string label;
  std::string locationId;
};

// The elements of a user's device bound to one of the user's groups.
struct SimMember {
  std::string owner;
  std::string group;
  std::string device;
  std::vector<std::int64_t> elms;
};

// A command of one of a user's smarts for one of the user's devices.
struct SimSmartCmd {
  std::string owner;
  std::string smart;
  std::string target;
  nlohmann::json cmds;  // element id -> {"cmd": [...], ...}
  std::int64_t filter = 0;
};

// A schedule, automation or smart trigger of a user, as the app wrote it.
struct SimKept {
  std::string owner;
  nlohmann::json record;
};

// A home the user added.
struct SimPlace {
  std::string owner;
};

// A scenario or a smart of a user's home.
struct SimRecord {
  std::string kind;  // "scenario" or "smart"
  std::string owner;
  std::string label;
  std::string home;
};

// A user's linking with an outside service (cloud_linking.cpp).
struct SimLinking {
  std::string owner;
  std::int64_t service = 0;
  std::string accessToken;  // a secret
  std::string credentials;  // the Spotify credentials the cloud keeps (a secret); empty when none
};

class CloudModel {
 public:
  CloudModel(SimRandom& random, EventLog& log);

  const std::vector<SimUser>& users() const { return users_; }
  // The uuids of the user's homes, the hub's home first.
  static std::vector<std::string> homesOf(const SimUser& user) { return {user.home, user.cabin}; }
  // The user's homes now: the two of homesOf() and those the user added.
  std::vector<std::string> homesHeldBy(const SimUser& user) const;
  // Who owns `uuid` (home, device or group); empty when nobody does.
  std::string ownerOf(const std::string& uuid) const;
  // The uuids of what `userId` holds now: home, devices and groups.
  std::set<std::string> truthOf(const std::string& userId) const;
  // The user a token was handed to, valid or not (empty when none was).
  std::string holderOf(const std::string& token) const;
  // The user an access token belongs to (empty when it is not valid).
  std::string userOfAccessToken(const std::string& token) const;
  // Every secret handed out so far (passwords, tokens, the app secret).
  const std::set<std::string>& secrets() const { return secrets_; }
  // Secrets handed to `userId` (tokens and password).
  std::set<std::string> secretsOf(const std::string& userId) const;
  // A secret the world hands out elsewhere (a Wi-Fi password): no log line
  // may carry it.
  void addSecret(const std::string& secret) { secrets_.insert(secret); }
  // A token of the partner's account for `user` (a secret), as the
  // partner's kit gets it at a sign-in; the exchange route takes it.
  std::string partnerToken(const SimUser& user);
  // Ends every access token (the next request with one gets 401).
  void expireAccessTokens();

  // The next free mesh address of a home, as its hub and the cloud both
  // report it; each call hands out a new one.
  std::uint16_t takeMeshAddress(const std::string& home);
  // The mesh keys of a user's network (hex), as the hub's and the home's
  // extraInfo carry them.
  static nlohmann::json meshKeys(const SimUser& user);
  // The group address of a group (its "elementId"), from its uuid.
  static std::int64_t groupAddress(const std::string& group);
  static constexpr const char* kLightProduct = "FXBMLIGH07827652";
  static constexpr const char* kPlugProduct = "3A175F7BDED3F0DB";
  static constexpr const char* kCameraProduct = "FXCAM937596816";  // the partner cloud's cameras
  static constexpr const char* kZigbeeDoorProduct = "FXZB109282490";
  // The cloud's record of a device `owner` added (none for one of another
  // user's, or one it does not hold).
  std::optional<nlohmann::json> addedDevice(const std::string& owner, const std::string& uuid) const;
  // When (the log's clock) an added device was deleted, if it was.
  std::optional<std::int64_t> deviceDeletedAt(const std::string& uuid) const;
  // The linking a device was added from ("linkId"), deleted or not; empty
  // for one added without.
  std::string linkingOfDevice(const std::string& uuid) const;
  // The newest firmware of a product's revision, as "cloudconfig/getVerLatestName" tells it.
  static std::string latestFirmware(const std::string& product, const std::string& revision);
  // A hash of `text` that is the same in every run (FNV-1a).
  static std::uint32_t stableHash(const std::string& text);
  // Each user's home holds a Wi-Fi+BLE plug from the start (added before the
  // app ran), so its firmware is asked for without an add first.
  void addStartingPlugs();
  // Each user linked Spotify before the app ran (on another phone): the
  // account's linking is there to be loaded, without credentials yet.
  void addStartingSpotifyLinkings();
  // Each user made a smart before the app ran, with a command of the light
  // that the hub holds from the start.
  void addStartingSmarts();
  // Each user linked the camera cloud before the app ran and added the
  // account's cameras from it: devices tied to the camera linking.
  void addStartingCameras();

  // The answer to one request, after the request has changed the truth.
  platform::HttpResponse answer(const platform::HttpRequest& request);

  // What each uuid of the user's truth is called now ("uuid=label"), to
  // compare with what a cache holds.
  std::set<std::string> labelledTruthOf(const std::string& userId) const;
  // What the per-home, per-group and per-smart views of a cache of the user
  // must hold: "<home|group|smart> holds <uuid>=<label>" for each of the
  // user's things in it (as labelledTruthOf() writes it): a home's groups,
  // devices, scenarios, smarts, schedules and automations, a group's devices
  // and members, a smart's commands and triggers; members, commands and
  // triggers only of devices the user holds.
  std::set<std::string> viewsOf(const std::string& userId) const;
  // The oldest version of `uuid` (a home, device, group, scenario or smart)
  // from `from` on that was as `state` ("" for absent, else as
  // labelledTruthOf() writes it), else the newest before `from`. Versions
  // count from 0 (absent before it was made); -1 when it never was so.
  int versionOf(const std::string& uuid, const std::string& state, int from) const;
  // The state of `uuid` as the cloud last noted it ("" for absent): during a
  // change, what it was before that change.
  std::string stateOf(const std::string& uuid) const;
  // The world's time of the last change of `uuid` (0 when it never changed),
  // as its change record's "updatedAt" gives it.
  std::int64_t changedAt(const std::string& uuid) const;
  // The world's time an "updatedAt" of a change record names; none for a text
  // the cloud does not write.
  static std::optional<std::int64_t> timeOfDate(const std::string& text);
  // What a device is called in labelledTruthOf(): its label, and "@<group>"
  // when it is in one.
  static std::string deviceLabel(const std::string& label, const std::string& group);
  // What a member is called in labelledTruthOf(): "<group>/<device>/<elms>".
  static std::string memberLabel(const std::string& group, const std::string& device,
                                 const std::vector<std::int64_t>& elms);
  // What a smart command is called in labelledTruthOf():
  // "<smart>/<target>/<element>:<words>,...", from its elements' words.
  static std::string smartCmdLabel(const std::string& smart, const std::string& target,
                                   const std::map<std::string, std::vector<std::int64_t>>& cmds);
  // What a schedule, automation or smart trigger is called in
  // labelledTruthOf(), from its record (the cloud's or the cache's JSON).
  static std::string keptLabel(const std::string& uuid, const nlohmann::json& record);
  // The words of each element of a command's "cmds".
  static std::map<std::string, std::vector<std::int64_t>> cmdWords(const nlohmann::json& cmds);
  // The user changes something from another phone: adds, renames or deletes
  // a group, scenario or smart, or renames a home or a device, and the cloud
  // tells the user's apps.
  void changeFromAnotherPhone(const std::string& userId);
  // Another phone of the user renames `uuid` (a home, device, group,
  // scenario or smart of the user's) to `label`; false when the user holds
  // no such thing.
  bool renameFromAnotherPhone(const std::string& userId, const std::string& uuid, const std::string& label);
  // The installation id the app's requests carry (empty before the first).
  const std::string& appInstallation() const { return appFrom_; }
  // A label of a home, device, group, scenario or smart changed by the app
  // (not another phone): `back` when the app's write took it back to an older
  // label over one the app wrote (noteLabel()).
  std::function<void(const std::string& uuid, const std::string& label, const std::string& over, bool back)> onLabel;
  // Every change event the cloud sends to the user's event topic, with the
  // entity it is about.
  std::function<void(const std::string& userId, const std::string& event, const std::string& uuid)> onEvent;

  // The product models the cloud hands out (cloud_devices.cpp), for the
  // checks of what fits an automation (actor_smart_flows.cpp).
  static nlohmann::json catalogue() { return products(); }

  // ---- what the user's hub should hold (cloud_hub_bindings.cpp) ----
  // The numbers the hub knows the user's things by: a device's eid, a
  // group's address, a smart's smid, each to the uuid that holds it now.
  struct HubNames {
    std::map<std::int64_t, std::string> devices, groups, smarts;
  };
  HubNames hubNamesOf(const std::string& userId) const;

 private:
  // Each record asking the user's hub for a binding: its key, its value and its uuid.
  void forEachHubBinding(
      const std::string& userId,
      const std::function<void(const std::string& key, std::string value, const std::string& uuid)>& visit) const;

 public:
  // The bindings the user's records ask of the hub, keyed as the hub keeps
  // them ("member <device>@<group>", "cmd <smart>/<device>", "trigger
  // <smart>/<device>"), each with the value of every record of that key (a
  // key of two records is one the hub cannot hold both of). Records whose
  // group, smart or device is gone are left out.
  std::map<std::string, std::vector<std::string>> hubBindingsOf(const std::string& userId) const;
  // The uuids of the records (members, smart commands, smart triggers) that
  // ask each of those bindings now.
  std::map<std::string, std::set<std::string>> hubBindingRecordsOf(const std::string& userId) const;

  // ---- the account (cloud_account.cpp) ----
  // Whether the user's account is disabled now, and how many times an
  // account's mode was set.
  bool disabled(const std::string& userId) const { return disabled_.count(userId) > 0; }
  int modeChanges() const { return modeChanges_; }
  // The newest verification code mailed to `email` and not yet used (empty
  // when none); the user a code reset the password of (empty when none).
  std::string mailedCode(const std::string& email) const;
  std::string passwordResetBy(const std::string& code) const {
    auto it = resetCodes_.find(code);
    return it == resetCodes_.end() ? std::string() : it->second;
  }
  bool signedUp(const std::string& email) const { return signedUp_.count(email) > 0; }
  int codesMailedTo(const std::string& email) const {
    auto it = mailCount_.find(email);
    return it == mailCount_.end() ? 0 : it->second;
  }
  // The support desk re-activates a disabled account.
  void supportReactivates(const std::string& userId);
  // Requests that reached the partner's phone-number routes.
  int phoneRequests() const { return phoneRequests_; }
  // An activation code the cloud holds: whose, and for which home.
  struct ActiveCode {
    std::string owner;
    std::string home;
  };
  const std::map<std::string, ActiveCode>& activeCodes() const { return activeCodes_; }
  // Every activation code the cloud ever handed out -> its owner.
  std::string activeCodeOwner(const std::string& code) const { return holderOf(code); }
  // A device in the hub's home types the code and registers itself: its
  // uuid (none when the code is not held or is for another home).
  std::optional<std::string> registerWithCode(const std::string& code);

  // ---- linkings and the outside services (cloud_linking.cpp) ----
  // An OAuth authorization code the outside service `service` gives `user`
  // (a secret); the add route takes it once, from that user, for that service.
  std::string authorizationCode(const SimUser& user, std::int64_t service);
  // The user's linkings now, in the order the list route gives them.
  std::vector<std::string> linkingsOf(const std::string& userId) const;
  const SimLinking* linking(const std::string& uuid) const;
  // The user's Spotify account: its id and password (a secret).
  static std::string spotifyAccount(const SimUser& user) { return "spotify-" + user.id; }
  std::string spotifyPassword(const SimUser& user);
  // Credentials the user's speaker gets from Spotify for the account (a
  // secret); whether `credentials` are ones Spotify gave that user.
  std::string newSpotifyCredentials(const SimUser& user);
  bool spotifyCredentialsOf(const SimUser& user, const std::string& credentials) const;
  // The Spotify linking the cloud's record of the light names ("" when none).
  std::string lightSpotifyLink(const SimUser& user) const;
  // The linking a linking token was issued for, and its place in the order
  // of issue (from 1); none for a token never issued.
  std::optional<std::pair<std::string, std::uint64_t>> linkingTokenIssue(const std::string& token) const;
  std::uint64_t linkingTokensIssued() const { return linkingTokens_.size(); }

  // ---- the partner camera cloud (cloud_cameras.cpp) ----
  // Its account of each user holds cameras; the user's camera linking's
  // token is its token. The serials of the user's cameras as they were
  // after each change, the first state first; the user adds or drops one in
  // the partner's app; the token of the user's camera linking runs out.
  const std::vector<std::set<std::string>>& cameraStatesOf(const std::string& userId);
  void changePartnerCameras(const SimUser& user);
  void expireCameraToken(const SimUser& user);
  // The record of the device `owner` added with that MAC (none when none).
  std::optional<nlohmann::json> addedDeviceWithMac(const std::string& owner, const std::string& mac) const;

  // ---- the IR remote catalogue (cloud_ir.cpp) ----
  // The catalogue's remotes of a brand and category ({uuid: record}, in the
  // cloud's order, not by remote id), one remote's codes ({uuid: code}), and
  // the codes the user's hub learned for one of the user's devices.
  static nlohmann::json irRemotes(std::int64_t brand, std::int64_t category);
  static nlohmann::json irCodes(std::int64_t brand, std::int64_t category, std::int64_t rid);
  static nlohmann::json learnedIrCodes(const std::string& device);

  static constexpr const char* kAppKey = "sim-app-key";
  static constexpr const char* kAppSecret = "sim-app-secret";

 private:
  // Every record of a partner route's answer carries the time of its last
  // change, whatever its kind ("updatedAt").
  void stampChangeTimes(platform::HttpResponse& answer) const;
  // The answer to a request, before the versions are noted.
  platform::HttpResponse respond(const platform::HttpRequest& request);
  // Notes a new version of every entity that changed since the last call;
  // `elsewhere`: the change came from another phone (or a device), not the app.
  void noteVersions(bool elsewhere = false);
  // A label the app wrote: fails when it takes an entity back to a label it
  // had before while its label now is the app's own (a write carrying what
  // the writer read before a later change, not what the cloud holds).
  void noteLabel(const std::string& uuid, const std::string& state, bool elsewhere);
  struct LabelHistory {
    std::set<std::string> seen;
    std::string now;
    bool elsewhere = false;  // `now` came from another phone
  };
  std::map<std::string, LabelHistory> labelHistory_;
  std::string newToken(const char* kind, const std::string& userId);
  std::string bearerUser(const platform::HttpRequest& request) const;
  platform::HttpResponse partner(const std::string& user, const std::string& method, const std::string& route,
                                 const nlohmann::json& body);
  // The routes of devices the app adds (cloud_devices.cpp); none when `route`
  // is not one of them.
  std::optional<platform::HttpResponse> deviceRoute(const SimUser& user, const std::string& route,
                                                    const nlohmann::json& body);
  static nlohmann::json products();
  // The user's device of that MAC, if any (none for an empty MAC).
  std::optional<std::string> deviceWithMac(const std::string& owner, const std::string& mac) const;
  nlohmann::json groupJson(const std::string& uuid) const;
  nlohmann::json locationJson(const SimUser& user, const std::string& uuid) const;
  // The label of a home or of the hub or light: as renamed, else `given`.
  std::string labelOf(const std::string& uuid, const std::string& given) const;
  // Another phone changes a group, or renames a home or a device.
  void changeGroupElsewhere(const SimUser& u, const std::string& label);
  void renameElsewhere(const SimUser& u, const std::string& label);
  // Another phone takes a member out of its group or moves a device to
  // another group.
  void changeMembersElsewhere(const SimUser& u);
  nlohmann::json devicesOf(const SimUser& user) const;
  // A device changed ("device/update") or deleted ("device/delete").
  platform::HttpResponse editDevice(const SimUser& user, const std::string& route, const nlohmann::json& body);
  // Whether `uuid` is one of the user's devices.
  bool holdsDevice(const SimUser& user, const std::string& uuid) const;
  // The list and detail routes of records the user holds ("<kind>/get",
  // "<kind>/get/<uuid>"); none for another route.
  template <class Records, class ToJson>
  static std::optional<platform::HttpResponse> readRoute(const Records& records, const std::string& owner,
                                                         const std::string& kind, const std::string& method,
                                                         const std::string& route, const ToJson& toJson) {
    if (method != "GET") return std::nullopt;
    if (route == kind + "/get") {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [uuid, r] : records) {
        if (r.owner == owner) list.push_back(toJson(uuid));
      }
      return platform::HttpResponse{200, list.dump()};
    }
    if (route.rfind(kind + "/get/", 0) != 0) return std::nullopt;
    const auto it = records.find(route.substr(kind.size() + 5));
    if (it == records.end() || it->second.owner != owner) return platform::HttpResponse{404, "{}"};
    return platform::HttpResponse{200, toJson(it->first).dump()};
  }
  // The delete route of records the user holds ("<kind>/delete", the uuid in
  // the body): the record goes, its last state is the answer and the user's
  // apps hear `event`; none for another route.
  template <class Records, class ToJson>
  std::optional<platform::HttpResponse> deleteRoute(Records& records, const std::string& owner, const std::string& kind,
                                                    const std::string& route, const nlohmann::json& body,
                                                    const ToJson& toJson, const char* event) {
    if (route != kind + "/delete") return std::nullopt;
    const std::string uuid = body.value("uuid", "");
    const auto it = records.find(uuid);
    if (it == records.end() || it->second.owner != owner)
      return platform::HttpResponse{400, R"({"message":"not found"})"};
    const nlohmann::json answer = toJson(uuid);
    records.erase(it);
    log_.add("cloud: " + owner + " deleted " + uuid);
    changed(owner, event, uuid);
    return platform::HttpResponse{200, answer.dump()};
  }
  // Homes added, renamed and deleted (cloud_homes.cpp).
  std::optional<platform::HttpResponse> homeRoute(const SimUser& user, const std::string& method,
                                                  const std::string& route, const nlohmann::json& body);
  // Group members (cloud_members.cpp).
  std::optional<platform::HttpResponse> memberRoute(const SimUser& user, const std::string& method,
                                                    const std::string& route, const nlohmann::json& body);
  nlohmann::json memberJson(const std::string& uuid) const;
  // Smart commands (cloud_smart_cmds.cpp).
  std::optional<platform::HttpResponse> smartCmdRoute(const SimUser& user, const std::string& method,
                                                      const std::string& route, const nlohmann::json& body);
  nlohmann::json smartCmdJson(const std::string& uuid) const;
  // Schedules, automations and smart triggers (cloud_kept.cpp).
  std::optional<platform::HttpResponse> keptRoute(const SimUser& user, const std::string& method,
                                                  const std::string& route, const nlohmann::json& body);
  bool keptIsUsable(const SimUser& user, const std::string& kind, const nlohmann::json& body) const;
  // Another phone adds, changes or deletes one of them.
  void changeKeptElsewhere(const SimUser& u, const std::string& label);
  const SimUser* user(const std::string& id) const;
  // The catalogue's routes, and the learned codes of the user's devices (cloud_ir.cpp).
  std::optional<platform::HttpResponse> irRoute(const SimUser& user, const std::string& method,
                                                const std::string& route);
  // Linkings (cloud_linking.cpp).
  std::optional<platform::HttpResponse> linkingRoute(const SimUser& user, const std::string& method,
                                                     const std::string& route, const nlohmann::json& body);
  nlohmann::json linkingJson(const std::string& uuid) const;
  // The user's linking with `service` (made when there is none), with a
  // fresh access token.
  std::string linkWith(const SimUser& user, std::int64_t service);
  std::string newLinkingToken(const SimUser& user);
  // The partner camera cloud's answer to a request for its host.
  platform::HttpResponse cameraCloud(const platform::HttpRequest& request);
  struct SimCamera {
    std::string name;
    std::string password;  // of the camera's own account (a secret)
  };
  std::map<std::string, std::map<std::string, SimCamera>> cameras_;         // user -> serial -> camera
  std::map<std::string, std::vector<std::set<std::string>>> cameraStates_;  // user -> serials after each change
  std::set<std::string> expiredCameraTokens_;
  std::map<std::string, std::pair<std::string, std::uint64_t>> linkingTokens_;  // token -> linking, issue order
  std::map<std::string, SimLinking> linkings_;
  std::map<std::string, std::pair<std::string, std::int64_t>> authCodes_;  // code -> user, service
  std::map<std::string, std::string> spotifyPasswords_;                    // user -> password
  std::map<std::string, std::string> spotifyCredentials_;                  // credentials -> user
  std::map<std::string, std::string> spotifyLinks_;                        // light -> the linking its record names
  // Scenarios and smarts (cloud_automation.cpp).
  std::optional<platform::HttpResponse> automation(const std::string& userId, const std::string& method,
                                                   const std::string& route, const nlohmann::json& body);
  nlohmann::json recordJson(const std::string& uuid) const;
  // The change records of "syncinfo/get": one per entity the user holds.
  nlohmann::json syncRecordsOf(const SimUser& u) const;
  // A change: stamps the entity and tells the user's apps (as `from_`).
  void changed(const std::string& userId, const std::string& event, const std::string& uuid);

  // The account's routes (cloud_account.cpp): those without a session, and
  // the partner's.
  std::optional<platform::HttpResponse> openAccountRoute(const std::string& route, const nlohmann::json& body);
  std::optional<platform::HttpResponse> accountRoute(const SimUser& user, const std::string& route,
                                                     const nlohmann::json& body);
  std::string newCode(const char* kind);
  std::set<std::string> disabled_;
  int modeChanges_ = 0;
  std::vector<std::pair<std::string, std::string>> mailedCodes_;  // code -> e-mail, oldest first
  std::map<std::string, std::string> resetCodes_;                 // code -> the user it reset
  std::set<std::string> signedUp_;
  std::map<std::string, int> mailCount_;  // e-mail -> codes mailed
  int phoneRequests_ = 0;
  std::map<std::string, std::string> customTokens_;  // token -> user
  std::map<std::string, ActiveCode> activeCodes_;

  SimRandom& random_;
  EventLog& log_;
  std::vector<SimUser> users_;
  std::map<std::string, SimGroup> groups_;
  std::map<std::string, SimDevice> devices_;
  // Devices added so far, deleted ones too: a device's eid is never one
  // another device of the cloud had.
  std::int64_t devicesMade_ = 0;
  std::map<std::string, std::uint16_t> meshAddresses_;   // home -> next free address
  std::map<std::string, std::string> everOwned_;         // every group made, deleted or not -> its owner
  std::map<std::string, std::int64_t> deviceDeletedAt_;  // every added device deleted -> when
  std::map<std::string, std::string> deviceLinkings_;    // every device added from a linking -> the linking
  std::map<std::string, std::string> accessTokens_;      // token -> user
  std::map<std::string, std::string> refreshTokens_;     // token -> user
  std::map<std::string, std::string> partnerTokens_;     // token -> user
  // A new session of `userId`: its access and refresh tokens.
  nlohmann::json newSession(const std::string& userId);
  std::map<std::string, std::set<std::string>> userSecrets_;
  std::set<std::string> secrets_;
  std::uint64_t nextId_ = 1;
  std::map<std::string, SimRecord> records_;                  // scenarios and smarts
  std::map<std::string, SimMember> members_;                  // group members
  std::map<std::string, SimPlace> places_;                    // homes the users added
  std::map<std::string, SimSmartCmd> smartCmds_;              // smart commands
  std::map<std::string, SimKept> kept_;                       // schedules, automations, smart triggers
  std::map<std::string, std::int64_t> changedAt_;             // uuid -> the world's time of its last change
  std::string from_;                                          // the "fromid" of the request being answered
  std::string appFrom_;                                       // the "fromid" of the app's last request
  std::map<std::string, std::vector<std::string>> versions_;  // uuid -> its states, oldest first
  std::map<std::string, std::string> labels_;                 // renamed homes, hubs and lights: uuid -> label
  std::map<std::string, std::string> deviceGroups_;           // hubs and lights moved to a group: uuid -> group
};

}  // namespace dizodi::sim
