#pragma once
// A seeded world: the whole library in one process on the manual clock, with
// an app making random calls through the facade, the cloud, the broker and the
// users' hubs as models, faults everywhere, and invariants checked after every
// step and once the world is quiet. One number replays a run exactly.
// A world installs the process's queue, clients and stores: one at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/frames/header_codes.h"
#include "dizodi/services/account/kivo_authen_handler.h"
#include "dizodi/dizodi.h"

#include "sim/broker_model.h"
#include "sim/cloud_model.h"
#include "sim/event_log.h"
#include "sim/home_network.h"
#include "sim/mesh_side.h"
#include "sim/mix.h"
#include "sim/partner_account.h"
#include "sim/sarn_side.h"
#include "sim/sim_http.h"
#include "sim/sim_random.h"

namespace dizodi::platform::mesh {
class MeshStack;
}

namespace dizodi::test {
class ManualScheduler;
class TestFacade;
class ScopedInProcessDnssd;
}  // namespace dizodi::test

namespace dizodi::sim {

// The key-value store of the app's data folder: it outlives a process and
// can be read whole.
class WorldStore final : public platform::KeyValueStore {
 public:
  std::optional<std::string> string(std::string_view key) override;
  bool setString(std::string_view key, std::optional<std::string> value) override;
  using Values = std::map<std::string, std::string, std::less<>>;
  const Values& all() const { return values_; }
  // The folder as it was at a kill; the process after it starts unhurt.
  void replaceAll(Values values) {
    values_ = std::move(values);
    torn_ = false;
  }
  // The fault a write of a value meets ("fails", "tears" or none).
  std::function<std::string_view(std::string_view key)> writeFault;
  // Whether the last write of `key` failed: what the store holds there is
  // older than what the library meant.
  bool unwritten(std::string_view key) const { return unwritten_.count(key) > 0; }
  // A write tore: the process died right after it, and nothing it writes
  // from then on lands.
  bool torn() const { return torn_; }
  // Whether a write of a value to `key` failed or tore since one last landed
  // whole: the value meant for it, or a value written after it, may be
  // missing (a removal since does not count as landing).
  bool lost(std::string_view key) const { return lost_.count(key) > 0; }

 private:
  Values values_;
  std::set<std::string, std::less<>> unwritten_;
  std::set<std::string, std::less<>> lost_;
  bool torn_ = false;
};

struct RunResult {
  bool ok = true;
  int step = 0;            // the step that broke an invariant
  std::string violation;   // what broke
  std::string mix;         // the run's faults and actions
  std::string lastEvents;  // the last 50 events
};

// The uuids of the records of a cached list, of records or of pointers to
// them (or of one optional record).
template <class List>
std::vector<std::string> uuidsIn(const List& list) {
  std::vector<std::string> out;
  for (const auto& record : list) {
    if constexpr (requires { record->uuid; }) {
      if (record && record->uuid) out.push_back(*record->uuid);
    } else if (record.uuid) {
      out.push_back(*record.uuid);
    }
  }
  return out;
}
// The uuids a service handed out: of a record, a pointer to one, a list of
// either, or an optional of any of these.
template <class Handed>
std::set<std::string> uuidOf(const Handed& handed) {
  if constexpr (requires { handed.has_value(); }) {
    return handed ? uuidOf(*handed) : std::set<std::string>{};
  } else if constexpr (requires { handed.begin(); }) {
    const auto uuids = uuidsIn(handed);
    return {uuids.begin(), uuids.end()};
  } else if constexpr (requires { handed->uuid; }) {
    return handed && handed->uuid ? std::set<std::string>{*handed->uuid} : std::set<std::string>{};
  } else {
    return handed.uuid ? std::set<std::string>{*handed.uuid} : std::set<std::string>{};
  }
}

// The kinds of step of a flow the world sees as they happen, and the races
// it may land on one (races.cpp).
enum class StepKind { cloudRequest, hubFrame, rollback, hubPublish, bluetoothWrite, homeNetworkFrame, mqttFallback };
enum class Race { signOut, secondUser, refusal };

class World {
 public:
  explicit World(std::uint64_t seed);
  ~World();
  // When set, the library's own log lines join the events ("log: ..."), for
  // reading a run; never in sweeps, whose lines the tallies read.
  static inline bool libraryLogInEvents = false;
  // Whether the world aims the interleavings it would rarely make by chance
  // (session_checks.cpp); off, to count how often chance makes them.
  static inline bool aimed = true;
  // Whether a call begun before a sign-out must complete after it with
  // "You are not logged in" alone (completed()).
  static inline bool endedSessionCompletions = true;
  // Whether races land at the steps of the flows (races.cpp); off, a seed
  // runs as it did before they came.
  static inline bool raced = true;
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Runs `steps` random steps, then lets the world go quiet with the faults
  // off and checks the end state. Stops at the first broken invariant.
  RunResult run(int steps);
  const EventLog& events() const { return log_; }

 private:
  struct Call;

  // ---- processes ----
  void boot();
  // The app sets the library up (config); configured_ tells how it ended.
  void configure();
  void restart();
  void tearDown();

  // ---- the app ----
  // One step of the app: an action of the mix. A write that tore during it
  // ended the process: the app makes no further call in that step.
  void act();
  // The facade, for a call the app makes now; in act(), once a write tore,
  // it leaves act() instead (the process is dead).
  test::TestFacade& app();
  bool acting_ = false;
  // Takes the action of that name (Mix::actions()).
  void actNamed(const std::string& name);
  void signIn();
  void signInAs(const SimUser& user, bool wrongPassword);
  void signOut() { signOutThen({}); }
  // Signs out; `then` runs from its completion (in the same process).
  void signOutThen(std::function<void()> then);
  void reload();
  void listGroups();
  void addGroup();
  void deleteGroup();
  void askSettings();
  void meshAdd();
  // Scenarios, smarts, IR learning and a camera on the home network
  // (actor_scenarios.cpp, actor_smarts.cpp, actor_ir.cpp, actor_camera.cpp).
  void listScenarios();
  void addScenario();
  void renameScenario();
  void deleteScenario();
  void runScenario();
  void listSmarts();
  void addSmart();
  void renameSmart();
  void deleteSmart();
  void learnIr();
  void askCamera();
  // A label the app writes: "<stem> <n>#<k>", never one written before, so
  // a label that comes back is one written back.
  std::string freshLabel(const std::string& stem);
  int labelsMade_ = 0;
  // A uuid the app would pick: mostly a cached one, sometimes another
  // user's or one nobody has.
  std::string pickUuid(const std::vector<std::string>& cached, const std::string& prefix);
  // The home the app adds to: mostly the signed-in user's, sometimes
  // another's or one nobody has.
  std::string pickHome();
  void sarnAdd();
  // Groups and their members (actor_groups.cpp): rename, details, bind and
  // unbind a device's elements through the hub, members listed and asked for.
  void actOnGroups();
  void renameGroup();
  void askGroupDetail();
  void bindMember(bool bind);
  void listMembers();
  void askMemberDetail();
  // A device renamed, moved to a group or deleted (actor_devices.cpp).
  void editDevice();
  // Smart commands (actor_smart_cmds.cpp): add, update, delete, list, detail.
  void actOnSmartCmds();
  void addSmartCmd();
  // Of `which`, else of one the app picks.
  void changeSmartCmd(bool remove, std::optional<std::string> which = std::nullopt);
  void listSmartCmds();
  // The hub of `owner` answers a bind or unbind command (group members,
  // smart commands); false when the command is none.
  bool hubBinds(const SimUser& owner, const std::vector<std::uint8_t>& payload);
  // Schedules, automations and smart triggers (actor_kept.cpp).
  void actOnSchedules();
  void actOnAutomations();
  void actOnSmartTriggers();
  // The app updates the trigger `uuid` (of `smart` when the cache names none).
  void updateTrigger(const std::string& uuid, const std::optional<KVXSmart>& smart = std::nullopt);
  // A trigger on a device the app would pick, for `smart`.
  KVXSmartTrigger newTrigger(const KVXSmart& smart);
  // A device the app would pick: mostly a cached one.
  std::string pickDevice();
  // A smart the app would pick: mostly a cached one (as cached).
  KVXSmart pickSmart();
  // Completions that end the call `id`: with a record, a list (which also
  // answers a list call) or an error alone. A record or list may come in any
  // form a service hands one (uuidOf()).
  auto recordDone(std::size_t id) {
    return [this, id](const auto& record, std::optional<KVXError> e) { completed(id, e.has_value(), uuidOf(record)); };
  }
  auto listDone(std::size_t id) {
    return [this, id](const auto& list, std::optional<KVXError> e) {
      listAnswered(id, e.has_value());
      completed(id, e.has_value(), uuidOf(list));
    };
  }
  dizodi::ErrorCompletion errorDone(std::size_t id);
  // The hub answers a sync frame (an automation's resync, a device's join),
  // a smart's trigger mode or a part of a device's certificate; false when
  // the message is none of them.
  bool hubHearsSetting(const std::string& topic, const std::vector<std::uint8_t>& payload);
  // A device's certificate sent over MQTT through its hub, or over Bluetooth.
  void updateCertificate();
  // The app puts a service of its own making in place of one of the
  // facade's, whatever the old one has under way (actors.cpp).
  void replaceService();
  // Stops, resumes or cancels the mesh add under way, or cancels the plug's
  // set-up (actor_mesh_add.cpp).
  void controlAdds();
  // A paused add waits for the app: it resumes it before the world goes quiet.
  void resumeMeshAdd();
  bool meshAddStopped_ = false;
  // The homes (actor_homes.cpp): select one, list them, ask for one.
  void actOnHomes();
  // A home the app would select: mostly a cached one, sometimes another
  // user's or one nobody has.
  std::string pickSelection();
  void selectHome();
  // Before a device is added: mostly selects the hub's home of the user.
  void selectHubHome();
  void listHomes();
  void askHomeDetail();
  // Adds a home, renames or deletes one.
  void editHome();
  // The selected home's uuid; empty when none is selected.
  std::string selectedHome() const;
  // Starts tracking one public call; the returned id is handed to completed().
  // A call that deletes `removes` must leave it out of the cache once it
  // completes without an error (checked at the end of the step).
  std::size_t track(const std::string& name, const std::string& removes = "");
  // The same for a call that replaces a cached list; its completion also
  // calls listAnswered() with the id.
  std::size_t trackList(const std::string& name);
  void listAnswered(std::size_t id, bool failed);
  void completed(std::size_t id, bool failed, const std::set<std::string>& uuids = {});
  // The same with the error the completion got. A call begun before a
  // sign-out that completes after it (in the same process) completes with
  // "You are not logged in" alone, when it is of the session
  // (boundToSession()).
  void completed(std::size_t id, const std::optional<KVXError>& error, const std::set<std::string>& uuids = {});
  // The same for a completion that may also fail without an error (a false
  // or an empty answer): after its session that is no "You are not logged
  // in" either.
  void completed(std::size_t id, const std::optional<KVXError>& error, bool failed,
                 const std::set<std::string>& uuids = {});
  std::optional<std::string> completingWith_;
  static bool boundToSession(const std::string& name);
  // Aimed: during a flow that waits (a code's device wait, a plug's set-up,
  // a Zigbee scan, an add) the app signs out and the other user signs in.
  // A flow that talks to the Bluetooth device `peripheral` (whose answers
  // come at once) has the sign-out come at one of its writes to it, drawn
  // from a stream of its own, if not after a while as for the others.
  // `draws` is the stream the aim draws from (aims_ unless given).
  void aimSignOutMidFlow(const std::string& flow, const std::string& peripheral = "", SimRandom* draws = nullptr);
  struct SignOutAtWrite {
    std::string peripheral;
    std::uint64_t writesLeft = 0;
    std::function<void()> signOut;
  };
  std::optional<SignOutAtWrite> signOutAtWrite_;

  // Smart details, activation and the refresh of the smart data; a home's
  // scenarios and one scenario; what fits an automation (actor_smart_flows.cpp).
  // Smart automations built in steps or converted from an automation
  // (actor_smart_automation.cpp).
  void actOnSmartFlows();
  void askSmartDetail();
  void activateSmart();
  void refreshSmarts();
  void askHomeScenarios();
  void askScenarioDetail();
  void askCatalogue();
  void actOnSmartAutomations();
  void buildSmartAutomation();
  void convertAutomation();
  // A record a handler handed out is the user's.
  void checkHandedOut(const std::string& what, const std::string& uuid);
  // The hub of a home hears a smart's activation; false when the message is none.
  bool hubHearsActivation(const std::string& topic, const std::vector<std::uint8_t>& payload);
  // An answer reached the library: each refresh under way notes it.
  void refreshAnswered(const std::vector<std::size_t>& ids, const std::string& route, bool homePart, bool failed);
  // A request was sent: each refresh under way notes it under way.
  void refreshAsked(const std::vector<std::size_t>& ids, const std::string& route);
  // A service is replaced: each refresh under way notes its lists asked for
  // and not answered yet.
  void refreshServiceReplaced();
  // The library sent a request (the deletes it asks for are noted); what it
  // returns hears the answer arrive.
  std::function<void(bool failed)> requestSent(const platform::HttpRequest& request);
  void checkConversionsQuiet();
  // The home selected and the smid passed at each activation, by the
  // transaction id its frame takes.
  struct Activation {
    std::string home;
    std::optional<std::int64_t> smid;
  };
  std::map<std::uint16_t, Activation> activations_;
  // Refreshes of the smart data under way: by whom, and what came meanwhile.
  struct Refresh {
    std::string user;
    int process = 0;
    int session = 0;  // session_ when it began: a sign-out meanwhile emptied the lists
    // Each list route's answers meanwhile (a home's part counts as its
    // list's), those that failed, and the user's entities the cloud
    // changed: a list is compared on its own when its one answer came whole,
    // was the whole list (the refresh's own, not a home's part) and nothing of
    // its kind changed.
    std::map<std::string, int> answers;
    std::set<std::string> wholeAnswered;
    std::set<std::string> failedRoutes;
    std::set<std::string> changed;
    // Each list route's requests sent meanwhile whose answers have not come
    // yet, and the routes with one under way when the app replaced a service:
    // the call that asked may belong to that service (a chained call belongs
    // to every service of its chain), and ends then without storing the
    // answer that comes later.
    std::map<std::string, int> underWay;
    std::set<std::string> endedRoutes;
  };
  // With the faults off: a refresh of the smart data, compared once it ends.
  void refreshQuietly();
  std::map<std::size_t, Refresh> refreshes_;
  // Conversions that failed: the smart each made (to be deleted).
  struct Conversion {
    std::size_t call = 0;
    std::string smart;
    std::string user;
    int session = 0;  // session_ when it began
  };
  std::vector<Conversion> conversions_;
  // The app's sessions, counted at each sign-out it starts and each process
  // start: a session that ends stops what the library still had to do in it
  // (a conversion's undo).
  int session_ = 0;
  std::map<std::string, int> deletesSent_;  // the delete requests the library sent, by uuid
  // The change events sent to the app's user, by the uuid they name (the
  // cloud's and forged ones).
  std::map<std::string, int> eventsNaming_;
  // A failed conversion of `uuid` (call `id`) left its automation where it
  // was: no delete of it went out, and the cache still holds one that the
  // cloud holds; unless another call that may remove it ran meanwhile, or an
  // event named it. `before` is what was known at the call.
  struct AutomationAtCall {
    int deletes = 0, events = 0;
    bool cached = false;
    std::int64_t ms = 0;
  };
  void checkFailedConversion(std::size_t id, const std::string& uuid, const AutomationAtCall& before);
  // Whether a call other than `except` that `matches` (by its name and what
  // it removes) was under way at some time since `ms`.
  bool callRanSince(std::int64_t ms, std::size_t except,
                    const std::function<bool(const std::string& name, const std::string& removes)>& matches) const;
  // The account's screens and activation codes (actor_account.cpp): the
  // user's information, token, sign-up, password reset, mode and codes;
  // the accessors checked against the world's view after every step; a
  // disabled account re-activated before the world goes quiet.
  void actOnAccount();
  void actOnActiveCodes();
  void readAccount();
  void checkAccount();
  void settleAccounts();
  dizodi::Completion<KVXActiveCode> codeDone(std::size_t id, const std::string& name);
  std::vector<std::string> codesHeld_;  // activation codes the app was handed
  // ---- devices (actor_device_list.cpp, actor_device_watch.cpp) ----
  // The device list fetched or reloaded, one device asked for, a device
  // added by record, the product models, the devices fitting an automation.
  void actOnDeviceRecords();
  void addDeviceRecord();
  // The product models handed (if any) and kept are the cloud's.
  void checkProducts(const std::optional<std::vector<KVXProductModel>>& handed);
  // Watches on devices begun and ended; requests and commands to the hubs.
  void watchDevices();
  void askDevices();
  // A device record the app would pass: mostly a cached one.
  KVXDevice pickDeviceRecord();
  // The user whose session the library holds (else the app's).
  std::string currentUser() const;
  // A watch's handler heard of a device.
  void deviceHeard(std::size_t watch, const std::optional<std::string>& uuid, const std::optional<std::int64_t>& eid);
  // A frame the library should publish for a call: its topic, its first five
  // bytes and its first blocks (tag, then data).
  void expectFrame(const KVXDevice& device, std::vector<std::uint8_t> head,
                   std::vector<std::vector<std::uint8_t>> blocks, const std::string& what);
  // A command the library should publish on a location topic ("<home>/<address>").
  void expectLocationCommand(const std::string& levels, const std::string& what);
  // The hub hears a state request, a setting or a group command; false when
  // the message is none.
  bool hubHearsDeviceAsk(const std::string& topic, const std::vector<std::uint8_t>& payload);
  // The broker's subscriptions against the user and the watches.
  void checkSubscriptions();
  struct DeviceAsk {
    std::string topic;
    std::vector<std::uint8_t> head;
    std::vector<std::vector<std::uint8_t>> blocks;
    std::string what;
    int process = 0;
  };
  std::vector<DeviceAsk> deviceAsks_;
  struct Watch {
    std::shared_ptr<int> observer;
    std::set<std::string> devices;  // the uuids watched
    std::set<std::int64_t> eids;    // and their eids (a record matches by either)
    std::string user;               // signed in when it began
    bool state = false;             // it wants state reports
    int process = 0;
    bool ending = false;    // unsubscribed during this step
    bool ended = false;     // unsubscribed before this step
    bool replaced = false;  // its observer subscribed anew
  };
  std::vector<Watch> watches_;
  // ---- the radio (actor_radio.cpp) ----
  // Devices near the phone advertise; the app scans for them, stops a scan,
  // locates a light, asks for Bluetooth and swaps its delegates; the radio
  // goes off and on.
  void actOnRadio();
  void advertiseNearby();
  // A scan of a random kind, or of the kind that draw chooses.
  void scanRadio(std::optional<std::uint64_t> kind = std::nullopt);
  void stopBleScan(const char* how);
  void locateLight();
  // Aimed where the store never takes the connection mode: a light of
  // `network` added before comes near as a proxy while `located` is being
  // located, the engine's connection takes it on its own, and its link
  // drops (not the locate's link: the locate still ends once).
  void aimProxyDropDuringLocate(const std::string& network, const std::string& located);
  // Aimed in some seeds (from the seed's hash, so that the draws of the
  // others stay as they were): the store never takes the mesh connection
  // mode, the faults off too (a key it refuses), and every connection looks
  // for proxies of its network on its own.
  bool refusesConnectionMode_ = false;
  void swapDelegates();
  // The app puts a mesh (else a plug) delegate of its own in place.
  void putDelegate(bool mesh);
  void askBluetooth();
  // What a scan handed out was advertised since it began (before its stop)
  // and is of a kind it looks for.
  void checkScanned(std::size_t id, const std::vector<KVXMeshScannedDevice>& devices, bool picked);
  // The radio on again before the world goes quiet; then the locate under
  // way must end when stopped.
  void radioQuiet();
  void checkRadioQuiet();
  struct RadioScan {
    std::string name;
    std::string kinds;  // the kinds of advertiser it may hand out
    int from = 0;       // the advertisements before it began
    int process = 0;
    bool done = false;
    std::optional<int> stoppedAt;
    bool ble = true;          // on the mesh scanner (stopScanBleDevice stops it)
    bool overlapped = false;  // a newer scan began after its stop
  };
  std::map<std::size_t, RadioScan> radioScans_;
  int adverts_ = 0;
  // Each advertiser's advertisements: (mark, kind: "light", "proxy", "plug").
  std::map<std::string, std::vector<std::pair<int, std::string>>> advertised_;
  // A device service is remembered by a weak reference and compared by
  // owner, never by its address: a service made after an older one is gone
  // may get the same address, and must not be taken for it.
  using ServiceRef = std::weak_ptr<KVXiDeviceServices>;
  static bool sameService(const ServiceRef& a, const ServiceRef& b) { return !a.owner_before(b) && !b.owner_before(a); }
  static bool isService(const ServiceRef& kept, const std::shared_ptr<KVXiDeviceServices>& now) {
    return now && sameService(kept, now);
  }
  struct Locating {
    std::string light;
    KVXMeshScannedDevice scanned;
    ServiceRef service;
    int process = 0;
    int started = 0, finished = 0;
    int allowed = 1;  // locates of the light its engine served
  };
  std::vector<std::shared_ptr<Locating>> locates_;
  std::shared_ptr<Locating> holder_;  // the locate whose closures the engine holds
  std::vector<KVXMeshScannedDevice> heardDevices_;
  bool radioOff_ = false;
  std::shared_ptr<KVXMeshDelegate> meshDelegate_;
  std::shared_ptr<KVXSarnDelegate> sarnDelegate_;
  // The service and process the app's delegates were put on, and which of
  // them ("mesh", "sarn") the service holds now (0: none).
  ServiceRef delegatesOf_;
  int delegatesProcess_ = 0;
  int delegatesMade_ = 0;
  std::map<std::string, int> heldDelegate_;
  int permissionAsks_ = 0;
  std::tuple<ServiceRef, int, int> permissionAsker_{};  // service, process, the ask in place

  // ---- firmware and Zigbee (actor_firmware.cpp) ----
  void actOnFirmware();
  void updateOverBluetooth();
  void actOnZigbee();
  // The node the last scan for an update found.
  std::shared_ptr<platform::ble::Peripheral> otaNode_;
  // ---- Zigbee through the hub's dongle (actor_zigbee.cpp) ----
  // The app asks the dongles, starts and stops pairing, adds a paired
  // device; the user's hub answers as its dongle is.
  void askDongles();
  void startZigbeePairing(const KVXDevice& hub);
  void addZigbeeDevice(const KVXDevice& hub);
  // The hub of a home hears a dongle status request or a pairing frame;
  // false when the message is none.
  bool hubHearsZigbee(const std::string& topic, const std::vector<std::uint8_t>& payload);
  // A hub in pairing mode reports what it paired (`pairing` is its pairing
  // generation when the report was planned).
  void hubReportsPaired(const SimUser& owner, std::uint8_t category, int pairing);
  std::map<std::string, bool> dongleDown_;  // by user: the hub's dongle is out
  std::map<std::string, int> pairingNow_;   // by user: the pairing under way (0: none)
  int pairings_ = 0;
  int zigbeeMacs_ = 0;  // the devices the hubs paired
  // What each user's hub told its user: the dongle statuses ("<available>|<eid>")
  // and the paired devices ("<mac>/<product>/<nwk>;...", "-" for what a
  // report left out), as a library must read them.
  std::map<std::string, std::set<std::string>> dongleAnswers_;
  std::map<std::string, std::set<std::string>> pairedReports_;
  std::vector<KVXMeshScannedDevice> pairedHanded_;  // what pairing handed the app
  // The devices' side of firmware over MQTT: the device at (home, eid)
  // answers a version request with the version it runs and OTA information
  // with its verdict (false when the message is neither).
  bool deviceHearsFirmware(const std::string& topic, const std::vector<std::uint8_t>& payload);
  // The firmware the device at (home, eid) runs; whether it takes updates.
  static std::string firmwareAt(const std::string& home, std::int64_t eid);
  static bool takesUpdates(const std::string& home, std::int64_t eid);
  // The home and eid levels of a device's command topic
  // ("<endpoint>/<partner>/dev/<home>/<eid>/cmd"); none for another topic.
  static std::optional<std::pair<std::string, std::int64_t>> deviceTopicOf(const std::string& topic);
  // What the app was handed by a firmware check or an update request of the
  // device `uuid`, as the cache had it when asked, against the device's truth.
  void checkFirmwareCheck(const std::string& call, const std::optional<KVXDevice>& asked,
                          const dizodi::device::FirmwareCheck& check);
  void checkUpdateVerdict(const std::string& call, const std::optional<KVXDevice>& asked, bool accepted);
  // The devices ("<home>/<eid>", as the cache named them) the app asked a
  // firmware check or update of: no other device hears a firmware request.
  std::set<std::string> firmwareAsked_;

  // ---- sensor logs (actor_sensor_log.cpp) ----
  // The app asks for a sensor's log of a day; the hub answers with the
  // device's pages of that day.
  void askSensorLog();
  void askSensorLogOf(const std::string& uuid, int dayIndex);
  bool hubHearsLogAsk(const std::string& topic, const std::vector<std::uint8_t>& payload);
  // The hub's answer (a sensor log, a firmware version) meets the faults of
  // its bytes: cut short, or padded with blocks nobody reads. True when cut.
  bool spoilAnswer(std::vector<std::uint8_t>& reply, std::size_t headerSize);
  // The logs some answer of which was cut short: (home, eid, year, day) keys.
  std::set<std::string> logsCut_;

  // ---- the world's side ----
  void hubHeard(const std::string& topic, const std::vector<std::uint8_t>& payload);
  // The head of a hub's answer of `type` to `command` (its transaction id).
  static std::vector<std::uint8_t> hubReply(KVXIotMessageCmdType type, const std::vector<std::uint8_t>& command);
  // The hub of `owner` sends `reply` to the user (on the user's topic of that
  // stream), meeting the hub's faults.
  void hubAnswers(const SimUser& owner, std::vector<std::uint8_t> reply, const std::string& stream = "nfy");
  // How much later than its own delay the next answer of a hub comes.
  std::int64_t holdNextAnswerMs_ = 0;
  // Answers to a settings request (Setting 64) with its own transaction id
  // that reached the broker: a settings query ends well only after one.
  std::uint64_t settingsAnswers_ = 0;
  // The hub's answer to the mesh status request (actor_mesh_add.cpp); false
  // when the message is none.
  bool meshStatusAsked(const std::string& topic, const std::vector<std::uint8_t>& payload);
  void forgeEvent();
  // An event of the right kind for an entity the listening user holds (mostly
  // the app's user), from another installation or from the app's own.
  void forgeAimedEvent();
  void deliverAnswer(const std::string& route, bool failed, bool earlierSession, const std::function<void()>& deliver);
  void advance(std::int64_t ms);
  // The hub hears a command that is not a question (IR learning, control).
  void hubHeardCommand(const SimUser& owner, const std::vector<std::uint8_t>& payload);
  std::optional<platform::HttpResponse> cameraAnswer(const platform::HttpRequest& request);

  // ---- the home network (actor_home_network.cpp) ----
  // The hubs' services and endpoints, and the neighbours' look-alikes.
  void setUpHomeNetwork();
  // The app switches a light, the phone leaves or comes home, a hub calls.
  void actAtHome();
  void switchLight();
  void goHomeOrLeave();
  // A hub's end of a connection the library opened to it.
  void hubTakesConnection(const std::string& owner, const std::shared_ptr<HomePeer>& peer);
  void hubHeardLocally(const std::string& owner, const std::shared_ptr<HomePeer>& peer,
                       const std::vector<std::uint8_t>& frame);
  // The hub of `owner` connects to the phone's listener on `port` and
  // sends frames, meeting the network's faults.
  void hubCallsPhone(const std::string& owner, std::uint16_t port, std::uint16_t tId);
  // A command the library published: counted against its home-network try.
  void commandOverMqtt(const std::vector<std::uint8_t>& payload);
  void checkHomeNetwork();
  void checkHomeNetworkQuiet();

  // What the hubs did with each command they heard on the home network.
  struct LanCommand {
    std::string hub;          // the owner of the hub that heard it
    bool tookInTime = false;  // "00 01" reached the library well before its deadline
    int overMqtt = 0;
  };
  // A hub's connection to the phone's listener: what it sent and heard.
  struct PhoneCall {
    std::shared_ptr<HomePeer> peer;
    std::string owner;
    std::size_t prefixes = 0;  // non-zero size prefixes sent
    std::size_t heard = 0;     // answer bytes heard
  };
  std::shared_ptr<HomeNetwork> lan_;
  std::map<std::uint16_t, LanCommand> lanCommands_;
  std::vector<std::shared_ptr<HomePeer>> hubEnds_;
  std::vector<std::shared_ptr<PhoneCall>> phoneCalls_;
  bool atHome_ = true;
  std::uint16_t nextTId_ = 0;

  // ---- invariants ----
  void fail(const std::string& what);
  void checkStep();
  void checkQuiet();
  // Faults off; the world runs five minutes and its calls end; the checks of
  // a quiet world.
  void goQuiet();
  void setFaults(bool on);
  // A pause of the faults in the middle of a run: quiet, the library's own
  // sync compared, then the faults on again.
  void quiesce();
  // The cloud changes from another phone, the app comes to the foreground,
  // and the cache must follow (when the library loaded the home).
  void checkOwnSync();
  // Wraps what hears the answer to a sync fetch: when it is the first answer
  // of the process's sync (it only becomes the baseline), the changes unheard
  // when it was sent join unheardBeforeBaseline_; otherwise the change times
  // it brings that the run passes over join passedOver_.
  std::function<void(bool)> watchBaseline(std::function<void(bool)> answered);
  // A run that ends signed out signs in with the faults off and compares.
  void endSignedIn();
  void checkSignedOut(const std::string& userId);
  // The library ended a session itself, at a refused refresh: only one that
  // kept no refresh token may end so, and the store must have lost a write
  // of its tokens (else fails with `what`, and false).
  bool sessionEndExcused(const std::string& what);
  // The cache never shows an entity older than it showed it before: a list
  // asked for before a change and answered after must not undo the change.
  void checkVersions();
  // Each cached list holds a uuid at most once.
  void checkListsHoldEachOnce();
  // Outside a load, every view by home, group and smart holds what the flat
  // lists hold of its holder, record for record (view_checks.cpp).
  void checkViews();
  // A call reached a step of its operation ("hub step", "cloud step",
  // "rollback", "completion"): counted once per run (coverage.sh).
  void reached(std::size_t id, const char* step);
  // A request goes to the cloud: the calls it may be a step of reach their
  // cloud step (and, for a write, have written); returns them.
  std::vector<std::size_t> noteCloudStep(const std::set<std::string>& words, bool write);
  // The words of a request, with the device and the group or smart of each
  // binding a record it names asked.
  std::set<std::string> withBindingNames(const std::set<std::string>& words) const;
  // Aimed: after a call's hub step, the cloud refuses its write (the
  // library then rolls the hub back): the calls whose next write it refuses.
  std::set<std::size_t> refuseWriteOf_;
  bool refuseWrite(const platform::HttpRequest& request);
  // The uuids a request that failed named since the last load: the cache
  // may keep an older copy of them until the next.
  std::set<std::string> failedSinceLoad_;
  // What a call that deleted reported done is gone from the cache.
  void removed(const std::string& uuid);
  void checkRemoved();
  // The selection against the store (actor_homes.cpp).
  void checkSelection();
  // After a load: the remembered home is selected again.
  void checkRestored();
  // The library published on `topic`: a home's topic is the user's.
  void checkHomeTopic(const std::string& topic);
  // The library dialled a hub of `home`.
  void checkDialledHome(const std::string& home);
  // The cache against the cloud's truth for the app's user; fails with
  // `when` in the text when they differ. Without `everything`, the kinds
  // that follow the cloud only by change events are left out.
  void compareWithTruth(const std::string& when, bool everything = true);
  std::set<std::string> cachedLabelled() const;
  // The cache's views by home, group and smart, as CloudModel::viewsOf() writes them.
  std::set<std::string> cachedViews() const;
  // A load starts (signIn, refreshUserData) and ends.
  void loadStarts();
  void loadEnds(int process, bool failed);
  // The user of the stored token (the access token: the library's session).
  std::string storedUser(const char* key = KVX_KIVO_AUTH_ACCESS_TOKEN_KEY) const;
  // The user of the access token the library holds (the stored one's when
  // it holds none): the session's user also after its token's write failed.
  std::string sessionUser() const;
  std::set<std::string> cachedUuids() const;
  std::string fingerprint() const;

  SimRandom random_;
  EventLog log_;
  Mix mix_;
  CloudModel cloud_;
  BrokerModel broker_;
  std::shared_ptr<SimHttp> http_;
  std::shared_ptr<PartnerAccount> partner_ = std::make_shared<PartnerAccount>(cloud_, log_);
  std::shared_ptr<WorldStore> store_ = std::make_shared<WorldStore>();
  std::unique_ptr<test::ScopedInProcessDnssd> dnssd_;
  std::unique_ptr<MeshSide> mesh_;
  std::unique_ptr<SarnSide> sarn_;
  std::shared_ptr<test::ManualScheduler> queue_;
  std::unique_ptr<test::TestFacade> facade_;
  int process_ = 0;
  bool configured_ = false;
  bool hubFaults_ = true;
  bool storeFaults_ = true;
  // The app's own view: the user it signed in (kept over a restart through
  // the store) and the calls it has under way.
  std::string appUser_;
  bool signingIn_ = false;
  // Sign-ins and sign-outs begun: only the latest sign-in's end tells who the
  // app's user is, and one a sign-out overtook fails.
  int signIns_ = 0;
  int signOuts_ = 0;
  bool signingOut_ = false;
  std::optional<KVXError> lastReload_;
  // Whether this process loaded the user's home and no load failed since:
  // then the library follows the cloud by itself.
  bool homeLoaded_ = false;
  // Loads under way in this process, and whether the cloud changed the
  // user's home while one was: a change before the sync listens and after
  // the list was fetched is in no list, no event and no sync run.
  int loading_ = 0;
  bool changedWhileLoading_ = false;
  // The app's list calls under way (by call id), and whether the cloud
  // changed the user's home since each was asked for: such an answer puts a
  // list older than the change in the cache, and the change, already in the
  // sync's baseline or told by an event before, comes back only by a reload.
  std::map<std::size_t, bool> listsUnderWay_;
  // The events of the cloud's changes to the user's home since the last
  // load ended: the entity changed, and whether the library heard it.
  struct ChangeEvent {
    std::string id;
    std::shared_ptr<bool> heard;
    std::int64_t at = 0;  // the change time its record gives
    std::string before;   // the entity's state before it (CloudModel::stateOf)
    std::uint64_t seq = 0;
    bool own = false;  // of the app's own change
  };
  std::vector<ChangeEvent> changeEvents_;
  std::uint64_t changeEventsMade_ = 0;  // the seq of the last
  // The sync fetches a listed entity again only when its change time moved
  // on by more than two seconds past the record it stored; a change made
  // sooner after the stored one is left to its event. Per entity since the
  // last load, the change times a run received for it (`to`) that it passed
  // over so, and the stored ones (`from`), oldest first.
  struct PassedOver {
    std::int64_t from;
    std::int64_t to;
  };
  std::map<std::string, std::vector<PassedOver>> passedOver_;
  // The entities whose last change the sync passed over, and every change
  // since it last heard one came unheard within such a passed-over stretch
  // (from the change time a run compared with to the entity's last): the
  // cache may keep any state the entity had from just before the first of
  // those changes until just before the last.
  struct MayKeep {
    std::set<std::string> states;
    std::int64_t from = 0;
    std::int64_t to = 0;
  };
  std::map<std::string, MayKeep> staleByTolerance() const;
  // What the comparison after the library's own sync lets the cache keep.
  std::map<std::string, MayKeep> mayKeep_;
  // Entities whose change the library never heard and that came before its
  // sync's first baseline: only a load brings them, so comparisons until the
  // next load leave them out.
  std::set<std::string> unheardBeforeBaseline_;
  // Entities the comparison after the library's own sync lets stay in the
  // cache though the cloud dropped them (mayStayUnheard()).
  std::set<std::string> mayStay_;
  // The sync checks a cached entity that no change record names once, and
  // again only after a change event names it: one that the baseline's
  // records (`listed`) do not name, and whose every change event since the
  // last load went unheard, or since a fetch that stood for a run's check of
  // it (checkedUnlisted_), may stay until a reload.
  std::set<std::string> mayStayUnheard(const std::set<std::string>& listed) const;
  // Since the last load, the cached entities that the records of a sync run
  // did not name (neither those it received nor those it compared with),
  // with the seqs of their change events from other installations heard by
  // the run's answer; per such entity then fetched while the cloud held it
  // and before another such event was heard (so the run's check, not an
  // event's fetch), the seqs of its change events heard when that fetch was
  // sent: the check found it, and only a change event heard since makes
  // the sync check it again.
  std::map<std::string, std::set<std::uint64_t>> unlisted_;
  std::map<std::string, std::set<std::uint64_t>> checkedUnlisted_;
  std::string notLoaded_ = "no load ran";  // why homeLoaded_ is false
  // The newest version of each entity the cache has shown (CloudModel::
  // versionOf) to the user whose tokens the store held then.
  struct Shown {
    int version = 0;
    // What the cache showed when the version was taken. While it shows the
    // same, the version stays: the cloud may since have come back to that
    // state in a later version without the cache going anywhere.
    std::optional<std::string> state;
  };
  std::map<std::string, Shown> shownVersions_;
  // The entities the app's calls deleted since the last step ended.
  std::set<std::string> removedNow_;
  std::string shownTo_;
  // The list routes answered in the app's session (as http_->session names
  // it) that listsAnsweredIn_ names: the cache drops its lists as that
  // session ends.
  std::set<std::string> listsAnswered_;
  std::string listsAnsweredIn_;
  // The list routes answered in the app's session as it is now.
  std::set<std::string>& listsAnswered();
  // The home selected when the step before ended.
  std::string selectedBefore_;
  // The home of the device the app switched last, and when.
  std::string switchedHome_;
  std::chrono::steady_clock::time_point switchedAt_;
  std::vector<Call> calls_;
  std::vector<std::string> libraryLog_;
  std::size_t logChecked_ = 0;
  std::optional<RunResult> broken_;
  bool ending_ = false;
  bool killing_ = false;
  // IR learning: the app's one learning screen (its observer), the waits
  // it started (a new one ends the one before), and every code the hubs
  // sent: the wait it went to, -1 for a code with another transaction id.
  std::shared_ptr<int> irScreen_;
  std::size_t irWaits_ = 0;
  std::map<std::string, bool> irCodes_;  // code -> whether it may arrive
  std::set<std::string> irDelivered_;
  // The camera on the home network and its password (a secret).
  std::string cameraPassword_;

  // ---- linkings and the Spotify speaker (actor_linking.cpp) ----
  void actOnLinkings();
  void addLinking();
  void listLinkings();
  void askLinkingDetail();
  void deleteLinking();
  void askSpotifyChecks();
  void linkSpeaker(bool link);
  void unlinkCameraAccount();
  // A delete that completed done left `uuid` out of the cache.
  void linkingGone(const std::string& uuid, const std::string& call);
  // A linking the app would pick: mostly a cached one, sometimes another
  // user's or one nobody has.
  std::string pickLinking();
  // A call that may change the user's linkings starts or ends.
  void linkingChangeStarts();
  void linkingProcessNow();
  void linkingChangeEnds(int process);
  // The light, a speaker too, hears a Spotify link or unlink frame through
  // its hub and answers as Spotify's account says; false when the message is
  // none.
  bool speakerHears(const std::string& topic, const std::vector<std::uint8_t>& payload);
  // The cached linkings: none while signed out, none of another user's, the
  // cloud's while nothing changed since a list answered (`quiet`: after a
  // reload with the faults off, with the three Spotify answers).
  void checkLinkings(bool quiet);
  int linkingChanges_ = 0;         // calls under way that may change them
  int linkingChangesProcess_ = 0;  // the process they run in
  std::uint64_t linkingGen_ = 0;   // bumped when one starts or ends
  bool linkingsSettled_ = false;   // a list answered while nothing changed
  std::string linkingsToken_;      // the token and session it answered in
  int linkingsSession_ = 0;

  // ---- IR remotes from the catalogue (actor_ir_remotes.cpp) ----
  void actOnIrRemotes();
  void listIrRemotes();
  void askIrCodes();
  void askIrRemoteOfDevice();
  void askLearnedIrCodes();
  // A TV key or an air conditioner's power test-sent through the hub.
  void verifyIrRemote();
  // The hub hears a test-sent IR code; false when the message is none.
  bool hubHearsIrCode(const SimUser& owner, const std::vector<std::uint8_t>& payload);
  // The hubs asked for their IR element; a TV or fan remote added under the hub.
  void askIrHubs();
  void addIrRemotes();
  // A key of a device's remote simulator, and the device's root hearing it.
  void pressSimulatedKey();
  bool simulatorHears(const std::string& topic, const std::vector<std::uint8_t>& payload);
  std::set<std::string> simulatedKeys_;  // "target|code" of every key pressed
  std::set<std::string> irVerifyCodes_;  // "header|code" of every remote the app tested
  std::size_t learnedAsked_ = 0;         // learned-code queries made

  // ---- the partner camera cloud (actor_partner_cameras.cpp) ----
  // The app links the camera-cloud account, lists its cameras, renews the
  // linking's token and adds a listed camera to the home; the user changes
  // the account's cameras in the partner's app; the token runs out.
  void actOnPartnerCameras();
  void linkCameraAccount();
  void listPartnerCameras();
  void refreshCameraToken();
  void addPartnerCamera();
  // A request to the partner camera cloud carries the camera linking's token
  // in its body and header alike, and nothing of the platform's.
  void cameraRequestSent(const platform::HttpRequest& request);
  // Each cached linking's token is one the cloud issued for that linking.
  void checkLinkingTokens();
  std::vector<KVXQmxCameraDetail> camerasHanded_;  // the last camera list handed out
  // ---- requests and ended sessions (session_checks.cpp) ----
  // Every request the library sends: a write goes out once per call that
  // may send it; nothing of an ended session goes out.
  std::function<void(bool failed)> checkRequest(const platform::HttpRequest& request);
  // A request about one record (a detail, a write): counts the detail
  // fetches under way and notes answers of one record that cross.
  std::function<void(bool failed)> noteRecordRequest(const platform::HttpRequest& request);
  std::map<std::string, int> detailsUnderWay_;
  std::uint64_t recordRequests_ = 0;
  std::map<std::string, std::uint64_t> newestAnswered_;  // uuid -> the newest request answered
  // The record request being answered now (0: none), the record requests
  // whose answer reached the library, and the request that wrote each
  // entity's label now.
  std::uint64_t recordRequestNow_ = 0;
  std::map<std::uint64_t, std::size_t> recordAnswered_;  // -> the events before its answer reached the library
  // The calls that may have sent the write being answered now.
  std::set<std::size_t> recordWriters_;
  std::map<std::string, std::uint64_t> labelWrittenBy_;
  // The app's write set `uuid`'s label; `back`: to an older one, over `over`
  // which the app wrote. Fails when the write that wrote `over` was answered
  // before every call that may have sent this one began: the library then
  // knew the cloud's label and wrote back another.
  void labelWritten(const std::string& uuid, const std::string& label, const std::string& over, bool back);
  // Answers held back: the next detail fetch (or write) naming `uuid`.
  struct Hold {
    std::string uuid;
    bool detail = true;
    std::int64_t ms = 0;
    // What the world does as the held request goes out (the app signs out
    // while the write is on its way to the cloud).
    std::function<void()> then{};
  };
  std::vector<Hold> holds_;
  std::int64_t holdBack(const platform::HttpRequest& request);
  // Aimed: the first group, scenario or smart list after a sign-in is
  // answered late, and the app creates one of its kind meanwhile (the
  // create answered first): how much later the list's answer comes (0: not
  // aimed).
  std::int64_t aimCreateDuringFirstList(const platform::HttpRequest& request);
  // Aimed: a sync run's fetch is answered late and the app signs out while
  // it waits (then nobody or the other user signs in): how much later the
  // answer comes (0: not aimed).
  std::int64_t aimSignOutDuringSync(const platform::HttpRequest& request);
  // Aimed: the app signs out while its change of `uuid` (a member taken
  // out of a group, a group renamed or deleted) is under way, the write's
  // answer held back (after the hub's answer, for a `hubStep` first); then
  // nobody, the same user or the other one signs in.
  void aimSignOutDuring(const std::string& uuid, bool hubStep);
  // The app signs out, then `who` signs in (nobody when empty): for a
  // sign-out aimed into a flow of the user signed in now.
  std::function<void()> signOutThenSignIn(const std::string& who);
  // The other user than the one signed in (the next user of an aimed sign-out).
  std::string otherUser() const;
  // Whether the app's user is signed in, with no sign-in, sign-out, end or
  // kill under way: an aimed sign-out may start.
  bool mayAimSignOut() const;
  // Aimed: the app signs out while the camera account's unlink deletes its
  // cameras (the first deletion's answer held back), and the other user
  // signs in.
  void aimSignOutBetweenDeletions(const std::string& linking);
  // Aimed: the app signs out while a light's command waits for the home
  // network (its hub never answers this one), and the other user signs in
  // before its MQTT fallback is due.
  void aimSignOutBeforeFallback(const std::string& light);
  bool homeNetworkSilentOnce_ = false;
  // Until when the cloud answers at once (the next user's sign-in of an
  // aimed sign-out before a command's fallback).
  std::chrono::steady_clock::time_point quickUntil_{};
  // The app is about to rename or delete `uuid` (aimed: another phone
  // renames it right before, its detail fetch answered late).
  void appChanges(const std::string& uuid);
  // The app edits `uuid` twice, the first answer slow (unless not
  // `holdFirst`): true when aimed (the caller then makes the second edit).
  bool aimSecondEdit(const std::string& uuid, bool holdFirst = true);
  // Aimed: the app moves `device` right after its rename completed well.
  void aimMoveAfterRename(const std::string& device);
  // Aimed: the cloud changes twice from another phone with the broker losing
  // the events, and the app comes to the foreground with the faults on.
  void aimForegroundUnderFaults();
  bool losingEvents_ = false;
  // The app signs out (sessionEnds) or in (sessionBegins).
  void sessionEnds();
  void sessionBegins(const std::string& userId);
  void checkSentAfterSignOut(const platform::HttpRequest& request, const std::set<std::string>& words);
  struct EndedSession;
  // Whether the app named `word` itself since `ended` (a call, a selection),
  // or the cloud named it in an event to `now`, the user signed in.
  bool namedSince(const EndedSession& ended, const std::string& word, const std::string& now) const;
  // `what` went out for `word`, a hub or light of `owner`: fails when that
  // user signed out and is not signed in now (unless the app named it since).
  void checkSentForUserWhoLeft(const std::string& what, const std::string& owner, const std::string& word);
  // Signed out, the sync baseline is empty; it never lists another user's records.
  void checkSyncBaseline();
  // The library published on `topic`, or wrote to the Bluetooth device
  // `peripheral`: neither may be for a call of a session that ended, once the
  // library ended it (a call that names the hub's user's records, or the
  // device, unless a call of a later session names them too).
  void publishSent(const std::string& topic, const std::vector<std::uint8_t>& payload);
  void bluetoothWritten(const std::string& peripheral, const std::string& characteristic,
                        const std::vector<std::uint8_t>& value);
  // The calls of ended sessions under way at their sign-out that `names`
  // picks, the sign-out having taken effect in the library since, and no
  // call begun after it that `names` picks too: fails for the first, saying
  // what was sent.
  void checkEndedFlowSends(const std::string& what, const std::function<bool(const Call&)>& names);
  // Sometimes Bluetooth is unavailable while the app signs out: no mesh
  // stack answers until the sign-out completed.
  // A hub step of a call of `owner` is under way: sometimes the app signs
  // out and the other user signs in before the hub answers (true then; the
  // hub's answer is held back).
  bool aimSecondUser(const SimUser& owner);
  void bluetoothGoesForSignOut();
  void bluetoothBack();
  void checkMeshFolderSignedOut(const std::string& userId);
  // The writes sent so far by (method, URL, token, body): how often, and
  // the calls that may have sent them.
  struct WriteSent {
    std::size_t times = 0;
    std::set<std::size_t> calls;
  };
  std::map<std::string, WriteSent> writesSent_;
  struct EndedSession {
    std::string user;
    std::set<std::string> tokens;  // its access and refresh tokens (secrets)
    std::set<std::string> named;   // the user's uuids the calls under way at the sign-out named
    std::size_t linesBefore = 0;   // the events before it
    bool effective = false;        // the library let go of the session's token
    // The calls of the session under way at the sign-out, the library's
    // session they began in, the process and the calls begun before it.
    std::set<std::size_t> calls;
    std::uint64_t routerSession = 0;
    int process = 0;
    std::size_t callsBefore = 0;
  };
  std::vector<EndedSession> endedSessions_;
  // Draws of the aimed triggers, a stream of their own: the other draws of
  // a seed stay as they were until one fires.
  SimRandom aims_;
  bool aim(unsigned percent) { return aimed && aims_.chance(percent); }
  // Aimed, from a stream of its own: the cloud mostly refuses the write of
  // a call whose undo of its hub step a sweep would seldom see otherwise
  // (its hub step itself is rare).
  SimRandom rollbackAims_;
  bool aimRollback(const std::string& operation) {
    static const std::set<std::string> rare = {"addSmartCmd", "deleteSmartCmd", "updateSmartCmd", "updateSmartTrigger"};
    return aimed && rare.count(operation) > 0 && rollbackAims_.chance(70);
  }
  // The write of a flow the app signs out at (aimSignOutMidFlow), a stream
  // of its own too.
  SimRandom midFlowAims_;
  // A certificate update over Bluetooth met by a sign-out, a stream of its
  // own: the seeds without one run as before.
  SimRandom certificateAims_;
  bool bluetoothGone_ = false;
  std::shared_ptr<platform::mesh::MeshStack> heldStack_;
  // ---- races at every step of every flow (races.cpp) ----
  // Each call's steps as the world sees them happen, its request or frame
  // still in flight: the cloud requests the call sends, the frames the hub
  // takes for a binding (its undo after a refused write apart), the other
  // publishes a hub hears for it, its Bluetooth writes; a home-network
  // command's frame and its MQTT fallback. A step is named by its operation,
  // its kind and its ordinal among the call's steps of that kind ("3+" for
  // the third on) (StepKind).
  // What the seed may land on a step as it happens: the app signs out; the
  // app signs out and the other user signs in; the cloud refuses (the step
  // itself when it is a request, else the call's next write) (Race).
  // The call `id` reaches a step of `kind`; the race drawn for it lands.
  void stepHappens(std::size_t id, StepKind kind);
  // The same for a flow the app starts without a completion (a device
  // command), told apart by `flow`.
  void flowStepHappens(const std::string& operation, const std::string& flow, StepKind kind);
  // The ordinal name of the step and what may land on it.
  void onStep(const std::string& operation, const std::string& flow, StepKind kind, std::optional<std::size_t> id);
  // Why `race` can never land on a step of `kind` of `operation` (none when
  // it can): the rule a cell the coverage report leaves empty says.
  static std::optional<std::string> raceCannotLand(const std::string& operation, StepKind kind, Race race,
                                                   bool tracked);
  // A publish on `topic` the hub of its home heard: a step of the calls
  // under way that name a record of that hub's user; a binding frame is
  // left to hubTakesBinding().
  void hubPublishHeard(const std::string& topic, const std::vector<std::uint8_t>& payload);
  static bool isBindingFrame(const std::vector<std::uint8_t>& payload);
  // The frames the library makes now (at this time on the world's clock)
  // are for `calls`: the app's call it just made, or those whose cloud
  // answer it is hearing. A frame made otherwise is no call's step.
  void framesFor(std::vector<std::size_t> calls);
  // The library took a transaction id for a frame.
  void frameTaken(std::uint16_t tId);
  std::vector<std::size_t> framesFor_;
  std::int64_t framesForMs_ = -1;
  std::map<std::uint16_t, std::vector<std::size_t>> callsOfFrame_;  // by transaction id
  std::map<std::string, int> stepOrdinals_;                         // "<flow> <kind>" -> its steps so far
  std::set<std::string> cellsSeen_;                                 // the cells (operation and step) this run reached
  std::set<std::string> cellsDrawn_;                                // and those a race was drawn for
  // The races landed this run: a run takes few, so the rest of it still
  // runs as a run without them.
  int racesLanded_ = 0;
  // The next cloud request is refused (a race landed on it as it went out),
  // and its answer comes that much later.
  bool refuseNextRequest_ = false;
  std::int64_t holdNextRequestMs_ = 0;
  // The races' draws, a stream of their own: the other draws of a seed stay
  // as they were until one lands.
  SimRandom raceAims_;
  // ---- the hubs' bindings (hub_bindings.cpp) ----
  // What each user's hub holds of group members, smart commands and smart
  // triggers, as the binding frames it took changed it; once the world is
  // quiet it must be what the cloud's records ask (CloudModel::
  // hubBindingsOf), but for the keys a fault made uncertain.
  void hubTakesBinding(const SimUser& owner, const std::vector<std::uint8_t>& payload);
  // The cloud changed some of the user's records: the keys whose bindings changed.
  void cloudBindingsChanged(const std::string& userId, const std::string& event);
  void checkHubBindings();
  // Why a key may differ: the calls under way when a side changed it (one
  // that failed, or never ended, may have changed one side only), a change
  // from another phone (which no hub of this world hears), two records of one
  // key (the hub holds one).
  struct BindingTag {
    std::set<std::size_t> calls;
    bool elsewhere = false;
    bool twofold = false;
    // Frames the hub took for the key while those calls could act: two calls
    // at once may reach the hub and the cloud in different orders.
    int hubFrames = 0;
    // The cloud's records of the key changed while those calls could act.
    bool cloudChanged = false;
  };
  void tagBinding(const std::string& userId, const std::string& key, bool elsewhere, bool twofold,
                  bool hubFrame = false);
  // Whether the key's tag is certain all the same: its calls that did not
  // end well each undid on the hub what they did there (the library's
  // rollback: only a smart command change or a trigger update undoes, and
  // none that ends after its session), those that
  // did sent the hub nothing for it, and the cloud's records of it never
  // changed meanwhile: both sides must then be as before.
  bool rolledBack(const BindingTag& tag, const std::string& key) const;
  // The calls that may still change something: those under way, and those
  // that ended with an error in the last two minutes (a request of theirs
  // refused for an old token is sent again once the token is refreshed), or
  // well but write after their answer;
  // whether the call `id` ended without an error.
  std::vector<std::size_t> callsMayAct() const;
  // Those of them that touched the binding `key` of `userId`'s hub: they
  // name its device, group or smart, or a record that asked it, or are a
  // smart automation's flow (which makes records no name of it names).
  std::vector<std::size_t> callsTouching(const std::string& userId, const std::string& key) const;
  // The device and the group or smart a binding's key names, in its order
  // ("member <device>@<group>", "cmd <smart>/<device>", "trigger
  // <smart>/<device>"); none for a key of another shape.
  static std::vector<std::string> namesInBindingKey(const std::string& key);
  bool endedWell(std::size_t id) const;
  // How the call `id` ended, in words ("a call failed", ...).
  std::string callEnd(std::size_t id) const;
  struct HubBinding {
    std::string value;
    std::vector<std::string> names;  // the uuids it names, as the hub's numbers named them then
  };
  std::map<std::string, std::map<std::string, HubBinding>> hubBindings_;                  // owner -> key ->
  std::map<std::string, std::map<std::string, std::vector<std::string>>> cloudBindings_;  // as last seen
  std::map<std::string, std::map<std::string, BindingTag>> bindingTags_;                  // owner -> key ->
  std::map<std::string, std::map<std::string, std::set<std::string>>> bindingRecords_;  // owner -> key -> records ever
};

}  // namespace dizodi::sim
