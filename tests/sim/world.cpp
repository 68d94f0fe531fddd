#include "sim/world.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "dizodi/platform/internal/key_value_store_choice.h"
#include "dizodi/platform/log.h"
#include "dizodi/platform/mqtt/mqtt_client.h"
#include "dizodi/platform/tcp/tcp.h"
#include "dizodi/frames/header_codes.h"
#include "dizodi/records/account/account_settings.h"
#include "dizodi/records/ble/sarn_certificates.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/mesh/network_connection.h"
#include "dizodi/services/account/auth_services.h"
#include "dizodi/services/account/kivo_authen_handler.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/home/group_services.h"
#include "dizodi/dizodi.h"

#include "sim/world_call.h"
#include "support/in_process_dnssd.h"
#include "support/manual_scheduler.h"
#include "support/simulated_bluetooth.h"
#include "support/test_facade.h"

namespace dizodi::sim {
namespace {

constexpr std::size_t kLastEvents = 50;
// The sync fetches a listed entity again once its change time moved on by
// more than this past the record it stored.
constexpr std::int64_t kSyncRefetchAfterMs = 2000;

std::string errorText(const std::optional<KVXError>& e) { return e ? e->description() : std::string("ok"); }

}  // namespace

std::optional<std::string> WorldStore::string(std::string_view key) {
  auto it = values_.find(key);
  return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

bool WorldStore::setString(std::string_view key, std::optional<std::string> value) {
  if (torn_) return true;  // the process is dead: its write never lands
  const auto fault = value && writeFault ? writeFault(key) : std::string_view();
  if (!fault.empty()) lost_.emplace(key);
  if (fault == "fails") {
    unwritten_.emplace(key);
    return false;
  }
  if (auto it = unwritten_.find(key); it != unwritten_.end()) unwritten_.erase(it);
  if (auto it = lost_.find(key); value && fault.empty() && it != lost_.end()) lost_.erase(it);
  torn_ = fault == "tears";
  if (value) {
    values_[std::string(key)] = std::move(*value);
  } else if (auto it = values_.find(key); it != values_.end()) {
    values_.erase(it);
  }
  return true;
}

World::World(std::uint64_t seed)
    : random_(seed),
      mix_(random_),
      cloud_(random_, log_),
      broker_(random_, log_, mix_),
      aims_(seed ^ 0x6a09e667f3bcc909ULL),
      rollbackAims_(seed ^ 0xbb67ae8584caa73bULL),
      midFlowAims_(seed ^ 0x3c6ef372fe94f82bULL),
      certificateAims_(seed ^ 0xa54ff53a5f1d36f1ULL),
      raceAims_(seed ^ 0x510e527fade682d1ULL) {
  log_.add("world: seed " + std::to_string(seed));
  log_.add("world: " + mix_.faultsText());
  log_.add("world: " + mix_.actionsText());
  // Half the seeds start with a plug in each user's home (from the seed's
  // hash: the draws of the others stay as they were).
  if (CloudModel::stableHash("plug " + std::to_string(seed)) % 2 == 0) cloud_.addStartingPlugs();
  // So do a Spotify linking, a smart with a command of the light, and a
  // camera linking with the cameras added from it, each in half the seeds:
  // the link of a speaker, a command's change and the unlink of the camera
  // account then start from what the user made on another phone.
  if (CloudModel::stableHash("spotify " + std::to_string(seed)) % 2 == 0) cloud_.addStartingSpotifyLinkings();
  if (CloudModel::stableHash("smart " + std::to_string(seed)) % 2 == 0) cloud_.addStartingSmarts();
  if (CloudModel::stableHash("cameras " + std::to_string(seed)) % 2 == 0) cloud_.addStartingCameras();
  // Aimed in half the seeds whose app adds mesh lights and locates them
  // (from the seed's hash too): the store never takes the mesh connection
  // mode.
  refusesConnectionMode_ = aimed && mix_.weight("mesh add") > 0 && mix_.weight("radio") > 0 &&
                           CloudModel::stableHash("connection mode " + std::to_string(seed)) % 2 == 0;
  if (refusesConnectionMode_) log_.add("world: aimed: the store never takes the mesh connection mode");
  // Each hub holds what its user's records asked before the app ran.
  for (const auto& u : cloud_.users()) {
    for (const auto& [key, values] : cloud_.hubBindingsOf(u.id)) {
      hubBindings_[u.id][key] = HubBinding{values.front(), namesInBindingKey(key)};
    }
    cloudBindings_[u.id] = cloud_.hubBindingsOf(u.id);
    bindingRecords_[u.id] = cloud_.hubBindingRecordsOf(u.id);
  }
  http_ = std::make_shared<SimHttp>(
      cloud_, random_, log_, mix_,
      [this](const std::string& route, bool failed, bool earlierSession, const std::function<void()>& deliver) {
        deliverAnswer(route, failed, earlierSession, deliver);
      });
  // The app's session as the library counts it (its REST client's, which
  // drops the answers of an earlier one) within the world's.
  http_->session = [this] {
    return std::to_string(process_) + "/" + std::to_string(session_) + "/" +
           std::to_string(facade_ ? facade_->router().session() : 0);
  };
  broker_.onPublish = [this](const std::string& topic, const std::vector<std::uint8_t>& payload) {
    hubHeard(topic, payload);
  };
  broker_.onSend = [this](const std::string& topic, const std::vector<std::uint8_t>& payload) {
    publishSent(topic, payload);
  };
  cloud_.onEvent = [this](const std::string& userId, const std::string& event, const std::string& uuid) {
    if (loading_ > 0 && userId == appUser_) changedWhileLoading_ = true;
    auto heard = std::make_shared<bool>(false);
    if (userId == appUser_) {
      ++eventsNaming_[uuid];
      for (auto& [id, changed] : listsUnderWay_) changed = true;
      // The library passes over the events of its own changes: one whose
      // answer it never reads stays unheard however the broker delivers it.
      const auto from = nlohmann::json::parse(event, nullptr, false).value("fromid", std::string());
      changeEvents_.push_back({uuid, http_->answerUnread ? std::make_shared<bool>(false) : heard,
                               cloud_.changedAt(uuid), cloud_.stateOf(uuid), ++changeEventsMade_,
                               !from.empty() && from == cloud_.appInstallation()});
      for (auto& [id, refresh] : refreshes_) refresh.changed.insert(uuid);
    }
    cloudBindingsChanged(userId, event);
    if (losingEvents_) return log_.add("broker: the event to " + userId + " is lost");
    broker_.inject(std::string(kMqttEndpoint) + "/" + kPartnerId + "/usr/" + userId + "/evt",
                   std::vector<std::uint8_t>(event.begin(), event.end()), 1, false, heard);
  };
  cloud_.onLabel = [this](const std::string& uuid, const std::string& label, const std::string& over, bool back) {
    labelWritten(uuid, label, over, back);
  };
  store_->writeFault = [this](std::string_view key) {
    if (refusesConnectionMode_ && key == KVXNetworkConnection::connectionModeKey) {
      log_.add("store: the write of " + std::string(key) + " fails");
      return std::string_view("fails");
    }
    // Any write may fail or tear, the tokens' too.
    const auto fault = storeFaults_ && !killing_ ? mix_.fault(random_, "store") : std::string_view();
    if (!fault.empty()) log_.add("store: the write of " + std::string(key) + " " + std::string(fault));
    if (fault == "tears") {
      // The process dies at the end of the task that wrote: nothing it
      // posted or timed runs, and what it still hands out is no one's.
      for (auto& c : calls_) {
        if (c.process == process_ && c.calls == 0) c.abandoned = true;
      }
      ++process_;
      ++session_;
      queue_->pause(true);
    }
    return fault;
  };
  cameraPassword_ = "cam-pw-" + std::to_string(random_.below(1000000));
  http_->homeNetwork = [this](const platform::HttpRequest& r) { return cameraAnswer(r); };
  http_->onSend = [this](const platform::HttpRequest& r) { return requestSent(r); };
  http_->holdBack = [this](const platform::HttpRequest& r) { return holdBack(r); };
  http_->quick = [this] { return queue_->now() < quickUntil_; };
  http_->refuse = [this](const platform::HttpRequest& r) {
    return std::exchange(refuseNextRequest_, false) || refuseWrite(r);
  };
  platform::setHttpClient(http_);
  platform::setMqttClientFactory(broker_.factory());
  platform::setKeyValueStore(store_);
  dnssd_ = std::make_unique<test::ScopedInProcessDnssd>();
  lan_ = std::make_shared<HomeNetwork>(random_, log_, mix_);
  platform::setTcpNetwork(lan_);
  setUpHomeNetwork();
  // Transaction ids from the seed, one after the other: the hubs and the
  // checks tell commands apart by them.
  nextTId_ = static_cast<std::uint16_t>(random_.below(65535));
  setTransactionIdSource([this] {
    const auto t = nextTId_;
    nextTId_ = static_cast<std::uint16_t>((nextTId_ + 1) % 65535);
    frameTaken(t);
    return t;
  });
  mesh_ = std::make_unique<MeshSide>(random_, log_, mix_);
  // The library keeps its mesh files in the data folder, with a stack made
  // or without one: the world's store lives there too.
  detail::exchangeKeyValueStoreChoice({store_, mesh_->folder()});
  sarn_ = std::make_unique<SarnSide>(random_, log_, mix_, cloud_, mesh_->adapter());
  mesh_->adapter().onAnyWrite = [this](const test::SimulatedPeripheral& p, const test::SimulatedPeripheral::Write& w) {
    bluetoothWritten(p.identifier(), w.characteristic, w.value);
  };
  ble::setSarnCertificateSettings({simDeviceCaPem(), simDeviceCaPem()});
  AccountSettings account;
  account.verifyId = "SIMUSR";
  account.tvBoxVerifyId = "SIMTVBOX";
  account.deviceVerifyId = "SIMDEVC";
  setAccountSettings(std::move(account));
  // The catalogue knows the partner cloud's cameras, and the plug as the
  // maker's Wi-Fi+BLE plug (its firmware goes over MQTT); the world's other
  // products are unknown to it.
  (void)ProductCatalogue::load(std::string(R"({"QMXCamera": [")") + CloudModel::kCameraProduct +
                               R"("], "Sarn_Plug": [")" + CloudModel::kPlugProduct + R"("]})");
  setLogHandler([this](std::string_view line) {
    libraryLog_.emplace_back(line);
    if (libraryLogInEvents) log_.add("log: " + std::string(line));
  });
  boot();
}

World::~World() {
  ending_ = true;
  tearDown();
  setLogHandler(nullptr);
  resetLogHandler();
  platform::setHttpClient(nullptr);
  platform::setMqttClientFactory(nullptr);
  platform::setKeyValueStore(nullptr);
  platform::setTcpNetwork(nullptr);
  setTransactionIdSource({});
  (void)ProductCatalogue::load("{}");
  dnssd_.reset();
  sarn_.reset();
  mesh_.reset();
  ble::setSarnCertificateSettings({});
  setAccountSettings({});
  platform::setLibraryQueue(nullptr);
}

// ---- processes ----

void World::boot() {
  ++process_;
  ++session_;
  log_.add("app: process " + std::to_string(process_) + " starts");
  appUser_ = storedUser();
  // Under the partner's sign-in the kit keeps its user across a restart: the
  // next load signs the library in with its session, whatever the store kept.
  if (appUser_.empty() && mix_.partnerSignIn()) appUser_ = partner_->user();
  signingIn_ = signingOut_ = homeLoaded_ = meshAddStopped_ = false;
  loading_ = 0;
  listsUnderWay_.clear();
  changeEvents_.clear();
  failedSinceLoad_.clear();
  passedOver_.clear();
  unlisted_.clear();
  checkedUnlisted_.clear();
  unheardBeforeBaseline_.clear();
  shownVersions_.clear();
  notLoaded_ = "the process started";
  selectedBefore_.clear();
  queue_ = std::make_shared<test::ManualScheduler>();
  platform::setLibraryQueue(queue_);
  bluetoothBack();  // for the new process, which makes a stack of its own
  mesh_->boot(queue_);
  facade_ = std::make_unique<test::TestFacade>();
  irScreen_ = std::make_shared<int>(process_);
  HostSettings hosts{kCloudOrigin, kCloudOrigin, kCloudOrigin, kCloudOrigin, kCloudOrigin, kCloudOrigin};
  hosts.localListenerPort = 0;
  hosts.localListenerAddress = "127.0.0.1";
  hosts.qmxCameraCustomerProduction = kCameraCloudOrigin;
  facade_->apiClient().setHostSettings(hosts);
  facade_->apiClient().setEnvironment(KVXNetworkEnvironment::production);
  if (mix_.partnerSignIn()) {
    facade_->setCustomAuthenticate(KVXAuthMethod::withPartnerAuthenticateMethod{}, partner_);
  } else {
    facade_->setCustomAuthenticate(KVXAuthMethod::withKivoAuthenticate{}, nullptr);
  }
  configure();
  if (!storedUser().empty()) reload();
}

void World::configure() {
  configured_ = false;
  const auto id = track("config");
  facade_->config(CloudModel::kAppKey, CloudModel::kAppSecret,
                  [this, id, process = process_](bool, std::optional<KVXError> e) {
                    completed(id, e);
                    if (process == process_) configured_ = !e;
                  });
}

void World::tearDown() {
  if (!facade_) return;
  for (auto& c : calls_) {
    if (c.process == process_ && c.calls == 0) c.abandoned = true;
  }
  // A killed process takes nothing with it but its memory. Here its memory
  // is released by letting its work run out with every answer failing, on a
  // clock of its own; the data folder is put back as it was at the kill.
  const auto folder = store_->all();
  const bool brokerUp = broker_.up();
  killing_ = http_->killing = true;
  queue_->pause(false);  // a process that died at a torn write
  if (brokerUp) broker_.goDown();
  mesh_->kill();
  sarn_->kill();
  lan_->kill();
  for (int i = 0; i < 20 && (queue_->runReady() > 0 || queue_->pendingTimers() > 0); ++i) {
    queue_->advance(std::chrono::minutes(1));
  }
  mesh_->tearDown();
  facade_.reset();
  queue_->runReady();  // what the services' ends left behind
  queue_->discard();
  queue_.reset();
  store_->replaceAll(folder);
  if (brokerUp) broker_.restart();
  lan_->revive();
  killing_ = http_->killing = false;
}

void World::restart() {
  log_.add("world: the process is killed and started again on the same data folder");
  tearDown();
  boot();
}

// ---- the app ----

std::size_t World::track(const std::string& name, const std::string& removes) {
  calls_.push_back(Call{name, removes, log_.step, process_});
  calls_.back().beganAt = log_.lines().size();
  calls_.back().signOuts = signOuts_;
  calls_.back().routerSession = facade_ ? facade_->router().session() : 0;
  log_.add("app: " + name + " (call " + std::to_string(calls_.size() - 1) + ")");
  framesFor(std::vector<std::size_t>{calls_.size() - 1});
  return calls_.size() - 1;
}

std::size_t World::trackList(const std::string& name) {
  const auto id = track(name);
  listsUnderWay_[id] = false;
  return id;
}

void World::listAnswered(std::size_t id, bool failed) {
  const auto it = listsUnderWay_.find(id);
  if (it == listsUnderWay_.end()) return;
  const bool older = it->second && !failed && calls_[id].process == process_;
  listsUnderWay_.erase(it);
  if (!older) return;
  // A load under way may have fetched that list already.
  if (loading_ > 0) changedWhileLoading_ = true;
  homeLoaded_ = false;
  notLoaded_ = "a list asked for before the cloud changed was answered after the change";
}

void World::completed(std::size_t id, const std::optional<KVXError>& error, const std::set<std::string>& uuids) {
  completed(id, error, false, uuids);
}

void World::completed(std::size_t id, const std::optional<KVXError>& error, bool failed,
                      const std::set<std::string>& uuids) {
  completingWith_ = error ? error->description() : std::string();
  completed(id, failed || error.has_value(), uuids);
  completingWith_.reset();
}

bool World::boundToSession(const std::string& name) {
  // What needs no one signed in: the set-up, signing up and out, the
  // account's codes and passwords before a sign-in, and the radio's scans
  // (what they hand out is what is near, no one's record). A sign-in belongs
  // to the session it began in: a sign-out ends it.
  static const std::set<std::string> free = {"config",
                                             "scanAvailableBleDevice",
                                             "scanAvailableBleDevices",
                                             "scanAvailableSarnDevice",
                                             "scanAvailableSarnDevices",
                                             "scanMeshBleDeviceWith",
                                             "scanOTADeviceWith",
                                             "signOut",
                                             "signUp",
                                             "authenticateWith",
                                             "resetPassword",
                                             "resetKivoPasswordWith",
                                             "requestKivoVerifyCode",
                                             "verifyKivoAuthenCode",
                                             "requestPartnerSecureCode",
                                             "verifyPartnerSecureCode"};
  return !free.count(operationOf(name));
}

namespace {
// Calls whose completion carries no error: after a sign-out they can only end.
bool completesWithoutError(const std::string& operation) { return operation == "refreshSmartData"; }
}  // namespace

void World::completed(std::size_t id, bool failed, const std::set<std::string>& uuids) {
  if (ending_ || calls_[id].abandoned) return;
  auto& c = calls_[id];
  const bool afterItsSession = c.signOuts != signOuts_;
  if (endedSessionCompletions && c.calls == 0 && afterItsSession && !signingOut_ && c.process == process_ &&
      !killing_ && boundToSession(c.name) &&
      ((!failed && !completesWithoutError(operationOf(c.name))) ||
       (completingWith_ && *completingWith_ != "You are not logged in"))) {
    fail(c.name + " (call " + std::to_string(id) + ", step " + std::to_string(c.step) +
         ") completed after the sign-out of its session with " +
         (failed ? "\"" + *completingWith_ + "\"" : std::string("no error")) +
         ", not with \"You are not logged in\" alone");
  }
  ++c.calls;
  c.failed = c.failed || failed;
  c.endedMs = log_.nowMs;
  if (c.calls == 1) c.endedAfterItsSession = afterItsSession;
  log_.add("app: " + c.name + " (call " + std::to_string(id) + ") completed" + (failed ? " with an error" : ""));
  if (c.calls == 1) reached(id, "completion");
  if (c.calls > 1) {
    fail("the completion of " + c.name + " (call " + std::to_string(id) + ", step " + std::to_string(c.step) +
         ") ran " + std::to_string(c.calls) + " times");
  }
  const std::string owner = storedUser().empty() ? appUser_ : storedUser();
  if (!failed && !c.removes.empty()) removed(c.removes);
  for (const auto& uuid : uuids) {
    const std::string of = cloud_.ownerOf(uuid);
    if (!of.empty() && of != owner) {
      fail("the completion of " + c.name + " (call " + std::to_string(id) + ") handed out " + uuid + " of " + of +
           " while the user is '" + owner + "'");
    }
  }
}

void World::aimSignOutMidFlow(const std::string& flow, const std::string& peripheral, SimRandom* draws) {
  auto& from = draws ? *draws : aims_;
  if (appUser_.empty() || storedUser() != appUser_ || signingIn_ || signingOut_ || ending_ || killing_ || !aimed ||
      !from.chance(25))
    return;
  std::string other;
  for (const auto& u : cloud_.users()) {
    if (u.id != appUser_) other = u.id;
  }
  log_.add("world: aimed: a sign-out and another user's sign-in during " + flow);
  const auto after = std::chrono::milliseconds(100 + from.below(4000));
  const std::function<void()> signOut = [this, other, user = appUser_, process = process_] {
    if (process != process_ || killing_ || ending_ || signingOut_ || signingIn_ || appUser_ != user) return;
    signOutThen([this, other] {
      for (const auto& u : cloud_.users()) {
        if (u.id == other) signInAs(u, false);
      }
    });
  };
  if (!peripheral.empty()) signOutAtWrite_ = SignOutAtWrite{peripheral, 1 + midFlowAims_.below(10), signOut};
  queue_->postAfter(after, signOut);
}

void World::reached(std::size_t id, const char* step) {
  log_.add("world: reached: " + operationOf(calls_[id].name) + " " + step);
}

bool World::callRanSince(std::int64_t ms, std::size_t except,
                         const std::function<bool(const std::string&, const std::string&)>& matches) const {
  for (std::size_t id = 0; id < calls_.size(); ++id) {
    const auto& c = calls_[id];
    if (id != except && (c.calls == 0 || c.endedMs >= ms) && matches(c.name, c.removes)) return true;
  }
  return false;
}

std::vector<std::size_t> World::callsMayAct() const {
  std::vector<std::size_t> out;
  for (std::size_t id = 0; id < calls_.size(); ++id) {
    const auto& c = calls_[id];
    // A write that tore ends the process only once the task that wrote ends:
    // until then its calls still send what that task sends.
    const bool dying = store_->torn() && c.process + 1 == process_;
    if (c.abandoned && !dying) continue;
    // The unlink of a device from Spotify answers before it clears the
    // device's record, a conversion to a smart automation before it deletes
    // the automation: they may write after they ended well too.
    const bool writesAfter =
        c.name.rfind("unlinkDeviceToSpotifyWith ", 0) == 0 || c.name.rfind("convertToSmartAutomationFrom ", 0) == 0;
    if (c.calls == 0 || ((c.failed || writesAfter) && log_.nowMs - c.endedMs <= 120000)) out.push_back(id);
  }
  return out;
}

bool World::endedWell(std::size_t id) const {
  return calls_[id].calls > 0 && !calls_[id].failed && !calls_[id].abandoned;
}

std::string World::callEnd(std::size_t id) const {
  const auto& c = calls_[id];
  return c.abandoned    ? "a call's process ended under it"
         : c.calls == 0 ? "a call never ended"
         : c.failed     ? "a call failed"
                        : "a call ended well";
}

void World::signIn() {
  if (!appUser_.empty() || signingIn_) return;
  const SimUser& u = random_.pick(cloud_.users());
  signInAs(u, random_.chance(10));
}

void World::signInAs(const SimUser& u, bool wrong) {
  appUser_ = u.id;
  signingIn_ = true;
  sessionBegins(u.id);
  const bool partner = mix_.partnerSignIn();
  const auto id =
      track("signIn " + u.id + (partner ? " through the partner" : "") + (wrong ? " (wrong password)" : ""));
  loadStarts();
  KVXAuthMethod method =
      KVXAuthMethod::withKivoAuthenticate{u.email, std::nullopt, std::nullopt, wrong ? "nope" : u.password};
  if (partner) {
    partner_->willSignIn(u, wrong);
    method = KVXAuthMethod::withPartnerAuthenticateMethod{};
  }
  const int signIn = ++signIns_;
  app().auth()->signIn(
      method, [this, id, process = process_, signIn, signOuts = signOuts_](KVXAuthResponse, std::optional<KVXError> e) {
        completed(id, e);
        loadEnds(process, e.has_value());
        if (process != process_) return;
        if (!e && signOuts != signOuts_) fail("a sign-in that a sign-out overtook reported success");
        // A sign-in a sign-out overtook may end after the next one began: the
        // app's user is then the next one's, still under way.
        if (signIn != signIns_) return;
        signingIn_ = false;
        // Under the partner's sign-in the kit may still hold the user: a load
        // under way or to come signs the library in with its session.
        // The library's own session counts, stored or not (a token write may fail).
        if (e && sessionUser().empty()) appUser_ = mix_.partnerSignIn() ? partner_->user() : "";
      });
}

void World::signOutThen(std::function<void()> then) {
  if (signingOut_) return;
  signingOut_ = true;
  ++session_;
  ++signOuts_;
  sessionEnds();
  bluetoothGoesForSignOut();
  const auto id = track("signOut");
  app().auth()->signOut([this, id, process = process_, then](KVXAuthResponse, std::optional<KVXError> e) {
    completed(id, e);
    if (process != process_) return;
    signingOut_ = homeLoaded_ = false;
    notLoaded_ = "signed out";
    shownVersions_.clear();
    for (const auto& u : cloud_.users()) {
      checkSignedOut(u.id);
      checkMeshFolderSignedOut(u.id);
    }
    bluetoothBack();
    appUser_.clear();
    if (then) return then();
    // Aimed: a screen still open sends a device command right after.
    if (aim(30)) {
      log_.add("world: aimed: a device command while signed out");
      askDevices();
    }
  });
}

void World::reload() {
  // Under the partner's sign-in a load signs the library in with the kit's
  // session: a user the kit still holds after a failed sign-in, or after the
  // library ended its session, is the app's user again.
  if (mix_.partnerSignIn() && appUser_.empty()) appUser_ = partner_->user();
  const auto id = track("refreshUserData");
  loadStarts();
  app().refreshUserData([this, id, process = process_](std::optional<KVXError> e) {
    completed(id, e);
    lastReload_ = e;
    loadEnds(process, e.has_value());
  });
}

void World::loadStarts() {
  if (loading_++ == 0) changedWhileLoading_ = false;
}

void World::loadEnds(int process, bool failed) {
  if (process != process_ || ending_) return;
  --loading_;
  changeEvents_.clear();
  passedOver_.clear();
  unlisted_.clear();
  checkedUnlisted_.clear();
  unheardBeforeBaseline_.clear();
  if (!failed) failedSinceLoad_.clear();
  homeLoaded_ = !failed && !appUser_.empty() && !changedWhileLoading_;
  notLoaded_ = failed ? "the last load failed" : changedWhileLoading_ ? "the cloud changed while it loaded" : "";
  if (!failed) checkRestored();
}

void World::listGroups() { app().group()->getUserGroups(listDone(trackList("getUserGroups"))); }

void World::addGroup() {
  const std::string home = pickHome();
  app().group()->createGroup("Room", "", KVXGroupType::Room, home, recordDone(track("createGroup in " + home)));
}

void World::deleteGroup() {
  // A cached group, another user's, or one nobody has.
  std::string uuid = "group-unknown";
  const auto groups = app().cache().groupList();
  if (!groups.empty() && random_.chance(70)) {
    uuid = groups[random_.below(groups.size())]->uuid.value_or("");
  } else if (random_.chance(50)) {
    for (const auto& u : cloud_.users()) {
      for (const auto& g : cloud_.truthOf(u.id)) {
        if (g.rfind("group-", 0) == 0) uuid = g;
      }
    }
  }
  appChanges(uuid);
  const auto id = track("deletedGroup " + uuid, uuid);
  app().group()->deletedGroup(uuid, [this, id](bool ok, std::optional<KVXError> e) { completed(id, e, !ok); });
  if (!cloud_.ownerOf(uuid).empty()) aimSignOutDuring(uuid, false);
}

void World::askSettings() {
  std::string device = "light-unknown";
  const auto devices = app().cache().allDevices();
  for (const auto& d : devices) {
    if (d.uuid && d.uuid->rfind("light-", 0) == 0) device = *d.uuid;
  }
  const auto id = track("getDeviceSettings " + device);
  // The settings are the answer to this query's own request: an answer to
  // another (one with another transaction id) is not it.
  app().device()->getDeviceSettings(
      device, [this, id, before = settingsAnswers_, process = process_](std::optional<std::vector<KVXDeviceSetting>>,
                                                                        std::optional<KVXError> e) {
        if (!e && process == process_ && settingsAnswers_ == before) {
          fail("getDeviceSettings (call " + std::to_string(id) +
               ") ended well while no answer to a settings request with its own transaction id came");
        }
        completed(id, e);
      });
}

namespace {

// Leaves act() once the app's process died at a torn write.
struct ProcessDied {};

}  // namespace

test::TestFacade& World::app() {
  if (acting_ && store_->torn()) throw ProcessDied{};
  return *facade_;
}

void World::act() {
  acting_ = true;
  try {
    // A signed-out app mostly signs in first.
    if (appUser_.empty() && !signingIn_ && random_.chance(40)) {
      signIn();
    } else {
      // One of the run's actions, by its weight in the mix.
      unsigned total = 0;
      for (const auto& name : Mix::actions()) total += mix_.weight(name);
      auto roll = random_.below(total);
      for (const auto& name : Mix::actions()) {
        if (roll < mix_.weight(name)) {
          actNamed(name);
          break;
        }
        roll -= mix_.weight(name);
      }
    }
  } catch (const ProcessDied&) {
    log_.add("world: the app makes no further call: its process died at that write");
  }
  acting_ = false;
}

// ---- the world's side ----

void World::hubHeard(const std::string& topic, const std::vector<std::uint8_t>& payload) {
  if (killing_) return;
  hubPublishHeard(topic, payload);
  commandOverMqtt(payload);
  checkHomeTopic(topic);
  if (hubHearsDeviceAsk(topic, payload)) return;
  if (deviceHearsFirmware(topic, payload) || hubHearsLogAsk(topic, payload)) return;
  if (meshStatusAsked(topic, payload) || hubHearsSetting(topic, payload) || hubHearsActivation(topic, payload) ||
      speakerHears(topic, payload) || simulatorHears(topic, payload) || hubHearsZigbee(topic, payload))
    return;
  // "<endpoint>/<partner>/dev/<home>/<eid>/cmd" of a user's hub.
  const SimUser* owner = nullptr;
  for (const auto& u : cloud_.users()) {
    const std::string prefix =
        std::string(kMqttEndpoint) + "/" + kPartnerId + "/dev/" + u.home + "/" + kHubEid + "/cmd";
    if (topic == prefix) owner = &u;
  }
  if (!owner || payload.size() < 11) return;
  if (payload[0] != rawValue(KVXIotMessageCmdType::GET)) return hubHeardCommand(*owner, payload);
  // The eid block of the command, if any.
  std::vector<std::uint8_t> eid = {0x00, 0x09};
  for (std::size_t at = 11 + payload[10]; at + 2 <= payload.size(); at += 2 + payload[at + 1]) {
    if (payload[at] == 0x40 && payload[at + 1] == 2 && at + 4 <= payload.size())
      eid = {payload[at + 2], payload[at + 3]};
  }
  auto reply = hubReply(KVXIotMessageCmdType::NOTIFY_SUCESSS, payload);
  reply.insert(reply.end(), {0x42, 6, eid[0], eid[1], 0x00, 0x01, 0x00, 0x00});
  hubAnswers(*owner, std::move(reply));
}

std::vector<std::uint8_t> World::hubReply(KVXIotMessageCmdType type, const std::vector<std::uint8_t>& command) {
  // The command's section, extra and transaction id; the hub as the sender.
  return {rawValue(type),
          command[1],
          command[2],
          0,
          0,
          0,
          0,
          command[7],
          command[8],
          rawValue(KVXIotMessageSenderFrom::DEVICE),
          4,
          0x0A,
          0x0B,
          0x0C,
          0x0D};
}

void World::hubAnswers(const SimUser& owner, std::vector<std::uint8_t> reply, const std::string& stream) {
  int copies = 1;
  std::int64_t delay = static_cast<std::int64_t>(random_.below(500)) + std::exchange(holdNextAnswerMs_, 0);
  std::string note = "answers";
  const auto fault = hubFaults_ ? mix_.fault(random_, "hub") : std::string_view();
  if (fault == "silent")
    copies = 0, note = "never answers";
  else if (fault == "twice")
    copies = 2, note = "answers twice";
  else if (fault == "late")
    delay += 6000, note = "answers late";
  else if (fault == "other tid")
    reply[7] ^= 0xFF, note = "answers with another transaction id";
  log_.add("hub of " + owner.id + " " + note);
  const std::string to = std::string(kMqttEndpoint) + "/" + kPartnerId + "/usr/" + owner.id + "/" + stream;
  const bool settingsAnswer = reply[1] == 0x0F && reply[2] == 0x40 && fault != "other tid";
  for (int i = 0; i < copies; ++i) {
    queue_->postAfter(std::chrono::milliseconds(delay + i * 100), [this, to, reply, settingsAnswer] {
      broker_.inject(to, reply, 0, false);
      if (settingsAnswer) ++settingsAnswers_;
    });
  }
}

void World::forgeAimedEvent() {
  const SimUser* to = &random_.pick(cloud_.users());
  for (const auto& u : cloud_.users()) {
    if (u.id == appUser_ && random_.chance(80)) to = &u;
  }
  const auto held = cloud_.truthOf(to->id);
  const std::string uuid = random_.pick(std::vector<std::string>(held.begin(), held.end()));
  const bool home = uuid == to->home || uuid == to->cabin;
  const std::string kind = uuid.rfind("group-", 0) == 0      ? "EG"
                           : uuid.rfind("member-", 0) == 0   ? "EMG"
                           : uuid.rfind("smartcmd-", 0) == 0 ? "ESMC"
                           : uuid.rfind("scene-", 0) == 0    ? "ES"
                           : uuid.rfind("smart-", 0) == 0    ? "ESM"
                           : uuid.rfind("sched-", 0) == 0    ? "ESC"
                           : uuid.rfind("auto-", 0) == 0     ? "EA"
                           : uuid.rfind("trig-", 0) == 0     ? "ESTE"
                           : home                            ? "EL"
                                                             : "ED";
  const std::string code = kind + random_.pick(std::vector<std::string>{"C", "U", "D"});
  const bool own = random_.chance(40) && !cloud_.appInstallation().empty();
  const nlohmann::json event{{"event", code}, {"id", uuid}, {"fromid", own ? cloud_.appInstallation() : "other-app"}};
  // The app's installation id comes from the real time: the log names it "app".
  log_.add("cloud: aimed event to " + to->id + " " + code + " " + uuid + " from " + (own ? "app" : "other-app"));
  ++eventsNaming_[uuid];
  const std::string text = event.dump();
  broker_.inject(std::string(kMqttEndpoint) + "/" + kPartnerId + "/usr/" + to->id + "/evt",
                 std::vector<std::uint8_t>(text.begin(), text.end()), 1, false);
}

void World::forgeEvent() {
  if (random_.chance(50)) return forgeAimedEvent();
  static const std::vector<std::string> kinds = {"EGC", "EGU", "EGD", "EDC", "EDU", "EDD", "ELU"};
  const SimUser& to = random_.pick(cloud_.users());
  std::vector<std::string> ids = {"group-unknown", "light-unknown"};
  for (const auto& u : cloud_.users()) {
    for (const auto& uuid : cloud_.truthOf(u.id)) ids.push_back(uuid);
  }
  const nlohmann::json event{
      {"event", random_.pick(kinds)}, {"id", random_.pick(ids)}, {"fromid", random_.chance(50) ? "other-app" : ""}};
  const std::string text = event.dump();
  log_.add("cloud: event to " + to.id + " " + text);
  broker_.inject(std::string(kMqttEndpoint) + "/" + kPartnerId + "/usr/" + to.id + "/evt",
                 std::vector<std::uint8_t>(text.begin(), text.end()), 1, false);
}

std::set<std::string>& World::listsAnswered() {
  if (const auto now = http_->session(); now != listsAnsweredIn_) {
    listsAnswered_.clear();
    listsAnsweredIn_ = now;
  }
  return listsAnswered_;
}

void World::deliverAnswer(const std::string& route, bool failed, bool earlierSession,
                          const std::function<void()>& deliver) {
  // Only an answer to a request of this session can be its first list.
  if (!failed && !killing_ && !earlierSession) {
    listsAnswered().insert(route.rfind("GET partner/schedule/getByOwner/", 0) == 0 ? "GET partner/schedule/getAll"
                                                                                   : route);
  }
  if (!failed || killing_) return deliver();
  const std::string before = fingerprint();
  deliver();
  const std::string after = fingerprint();
  if (before == after) return;
  // A refused refresh of a session that kept no refresh token (its write
  // failed or tore) ends the session as a sign-out does: nothing is left.
  const bool ended = route == "POST api/v1/authen/exchangetoken" && storedUser().empty() && !facade_->accessToken();
  if (ended && after == "(empty)") {
    if (!sessionEndExcused("the refused refresh ended the session")) return;
    ++session_;  // what the library still had to do in it stops, as at a sign-out
    homeLoaded_ = false;
    notLoaded_ = "the session ended";
    return;
  }
  fail("the failed answer of " + route + " changed the cache: " + before + " -> " + after);
}

void World::advance(std::int64_t ms) {
  queue_->runReady();
  queue_->advance(std::chrono::milliseconds(ms));
  log_.nowMs += ms;
}

// ---- invariants ----

void World::fail(const std::string& what) {
  if (broken_) return;
  log_.add("BROKEN: " + what);
  broken_ = RunResult{false, log_.step, what, mix_.faultsText() + "\n" + mix_.actionsText(), log_.tail(kLastEvents)};
}

std::string World::storedUser(const char* key) const {
  const auto token = store_->string(key);
  return token ? cloud_.holderOf(*token) : std::string();
}

std::string World::sessionUser() const {
  const auto token = facade_->accessToken();
  return token ? cloud_.holderOf(*token) : storedUser();
}

std::set<std::string> World::cachedUuids() const {
  std::set<std::string> out;
  const auto& cache = facade_->cache();
  for (const auto& l : cache.locationList()) {
    if (l && l->uuid) out.insert(*l->uuid);
  }
  for (const auto& g : cache.groupList()) {
    if (g && g->uuid) out.insert(*g->uuid);
  }
  for (const auto& d : cache.allDevices()) {
    if (d.uuid) out.insert(*d.uuid);
  }
  for (const auto& s : cache.scenarioList()) {
    if (s.uuid) out.insert(*s.uuid);
  }
  for (const auto& s : cache.smartList()) {
    if (s.uuid) out.insert(*s.uuid);
  }
  for (const auto& uuid : uuidsIn(cache.allGroupMembers())) out.insert(uuid);
  for (const auto& uuid : uuidsIn(cache.smartCmdList())) out.insert(uuid);
  for (const auto& uuid : uuidsIn(cache.scheduleList())) out.insert(uuid);
  for (const auto& uuid : uuidsIn(cache.automationList())) out.insert(uuid);
  for (const auto& uuid : uuidsIn(cache.smartTriggerList())) out.insert(uuid);
  if (auto selected = cache.selectedLocation(); selected && selected->uuid) out.insert(*selected->uuid);
  return out;
}

std::string World::fingerprint() const {
  // What the cache shows of every kind, the selection and the linkings the
  // world's cloud keeps empty (a failed answer must not fill them either).
  std::string out;
  for (const auto& labelled : cachedLabelled()) out += labelled + " ";
  for (const auto& l : facade_->cache().userLinkings()) {
    if (!l.uuid) continue;
    // Its token by the order the cloud issued it in (never the token itself).
    const auto token = l.info ? l.info->accessToken : std::nullopt;
    const auto issue = token ? cloud_.linkingTokenIssue(*token) : std::nullopt;
    out += "linking:" + *l.uuid + (token ? "@" + (issue ? std::to_string(issue->second) : "?") : "") + " ";
  }
  if (!selectedHome().empty()) out += "selected:" + selectedHome();
  return out.empty() ? "(empty)" : out;
}

bool World::sessionEndExcused(const std::string& what) {
  if (!store_->lost(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY) && !store_->lost(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY)) {
    fail(what + " though every write of its tokens landed: it kept its refresh token");
    return false;
  }
  log_.add("world: " + what + ": a write of its tokens was lost");
  return true;
}

void World::checkSignedOut(const std::string& userId) {
  const SimUser* u = nullptr;
  for (const auto& x : cloud_.users()) {
    if (x.id == userId) u = &x;
  }
  for (const auto& [key, value] : store_->all()) {
    for (const auto& secret : cloud_.secretsOf(userId)) {
      if (value.find(secret) != std::string::npos)
        fail("after sign-out the store keeps a secret of " + userId + " under " + key);
    }
    for (const auto& home : u ? CloudModel::homesOf(*u) : std::vector<std::string>{}) {
      if (value.find(home) != std::string::npos)
        fail("after sign-out the store keeps " + userId + "'s home under " + key);
    }
  }
  for (const auto& [path, contents] : mesh_->files()) {
    for (const auto& secret : cloud_.secretsOf(userId)) {
      if (contents.find(secret) != std::string::npos)
        fail("after sign-out the mesh folder keeps a key of " + userId + " in " + path.string());
    }
  }
  if (facade_->accessToken()) fail("after sign-out the facade keeps an access token");
  if (const auto n = facade_->cache().syncInfo().lstRecords.size(); n > 0)
    fail("after sign-out the sync baseline keeps " + std::to_string(n) + " records");
}

void World::checkStep() {
  if (auto repeated = mesh_->check()) fail(*repeated);
  checkHomeNetwork();
  for (; logChecked_ < libraryLog_.size(); ++logChecked_) {
    for (const auto& secret : cloud_.secrets()) {
      if (libraryLog_[logChecked_].find(secret) != std::string::npos) {
        fail("a log line carries a secret: " + libraryLog_[logChecked_].substr(0, 200));
      }
    }
    if (libraryLog_[logChecked_].find(cameraPassword_) != std::string::npos) {
      fail("a log line carries the camera's password: " + libraryLog_[logChecked_].substr(0, 200));
    }
  }
  const std::string stored = storedUser();
  if (!stored.empty() && stored != appUser_) {
    fail("the store holds the tokens of " + stored + " while the app's user is '" + appUser_ + "'");
  }
  // A sign-in whose access token was not stored fails and may leave its
  // refresh token behind; never one of another user beside the app's.
  const std::string refresh = storedUser(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY);
  if (!refresh.empty() && !appUser_.empty() && refresh != appUser_) {
    fail("the store holds the refresh token of " + refresh + " while the app's user is '" + appUser_ + "'");
  }
  const std::string owner = stored.empty() ? appUser_ : stored;
  for (const auto& uuid : cachedUuids()) {
    const std::string of = cloud_.ownerOf(uuid);
    if (of != owner) fail("the cache holds " + uuid + " of '" + of + "' while the user is '" + owner + "'");
  }
  checkVersions();
  checkListsHoldEachOnce();
  checkViews();
  checkSubscriptions();
  checkRemoved();
  checkSelection();
  checkAccount();
  checkLinkings(false);
  checkLinkingTokens();
  checkSyncBaseline();
  if (selectedHome() != selectedBefore_) {
    log_.add(selectedHome().empty() ? "library: no home is selected" : "library: " + selectedHome() + " is selected");
  }
  selectedBefore_ = selectedHome();
}

void World::removed(const std::string& uuid) {
  // Also while a load is under way: its first lists leave out what was
  // deleted after they were asked for.
  if (loading_ > 0) log_.add("world: seen: a delete completed while a load is under way");
  removedNow_.insert(uuid);
}

void World::checkRemoved() {
  // A delete the cloud took and the library reported done leaves nothing
  // behind (the cloud never hands the uuid out again).
  const std::string owner = storedUser().empty() ? appUser_ : storedUser();
  auto cached = cachedUuids();
  // A deleted home stays selected until another is; it must leave the list.
  if (const auto selected = selectedHome(); !selected.empty()) {
    const auto homes = uuidsIn(facade_->cache().locationList());
    if (std::find(homes.begin(), homes.end(), selected) == homes.end()) cached.erase(selected);
  }
  for (const auto& uuid : removedNow_) {
    if (!cached.count(uuid) || cloud_.truthOf(owner).count(uuid)) continue;
    fail("a completed delete left " + uuid + " in the cache");
  }
  removedNow_.clear();
}

void World::checkListsHoldEachOnce() {
  // The cloud lists each record once: a second copy in a cached list is the
  // library's own (an answer and an event of one create both added, say).
  const auto& cache = facade_->cache();
  const auto once = [this](const char* list, const std::vector<std::string>& uuids) {
    std::set<std::string> seen;
    for (const auto& uuid : uuids) {
      if (!seen.insert(uuid).second) fail("the cached " + std::string(list) + " hold " + uuid + " twice");
    }
  };
  once("homes", uuidsIn(cache.locationList()));
  once("groups", uuidsIn(cache.groupList()));
  once("devices", uuidsIn(cache.allDevices()));
  once("scenarios", uuidsIn(cache.scenarioList()));
  once("smarts", uuidsIn(cache.smartList()));
  once("group members", uuidsIn(cache.allGroupMembers()));
  once("smart commands", uuidsIn(cache.smartCmdList()));
  once("schedules", uuidsIn(cache.scheduleList()));
  once("automations", uuidsIn(cache.automationList()));
  once("smart triggers", uuidsIn(cache.smartTriggerList()));
  once("linkings", uuidsIn(cache.userLinkings()));
}

void World::checkVersions() {
  if (const auto user = storedUser(); user != shownTo_) {
    shownVersions_.clear();
    shownTo_ = user;
  }
  if (shownTo_.empty()) return;
  // What the cache shows of each entity ("" for nothing), also of those it
  // showed before and no longer does.
  std::map<std::string, std::string> shown;
  for (const auto& item : cachedLabelled()) shown[item.substr(0, item.find('='))] = item;
  for (const auto& [uuid, version] : shownVersions_) shown.try_emplace(uuid);
  for (const auto& [uuid, state] : shown) {
    const auto it = shownVersions_.find(uuid);
    if (it != shownVersions_.end() && it->second.state == state) continue;
    // The cloud may come back to a state it held (a write that carried an
    // older label, a device moved back): the cache then shows the oldest
    // version so from the one it showed last on. An answer of that earlier
    // version stored while the later one was made is in order; the records
    // carry no version that would tell the two apart.
    const int version = cloud_.versionOf(uuid, state, it == shownVersions_.end() ? 0 : it->second.version);
    if (version < 0) continue;  // never so in the cloud: the ownership and comparisons judge it
    auto& newest = shownVersions_[uuid];
    // The first list of a kind after a sign-in too: it keeps what the
    // answers and removals that came while it was asked for told the cache.
    if (version < newest.version) {
      fail("the cache went back to an older " + uuid + ": it shows version " + std::to_string(version) + " (" +
           (state.empty() ? "absent" : state) + ") after version " + std::to_string(newest.version));
    }
    newest.version = version;
    newest.state = state;
  }
}

void World::setFaults(bool on) {
  http_->faults = broker_.faults = hubFaults_ = mesh_->faults = sarn_->faults = lan_->faults = storeFaults_ = on;
}

void World::goQuiet() {
  setFaults(false);
  mesh_->stepFolder();  // the mesh folder takes writes again
  if (meshAddStopped_) resumeMeshAdd();
  if (!broker_.up()) broker_.restart();
  radioQuiet();
  for (int i = 0; i < 10 && !broken_; ++i) advance(30000);
  settleAccounts();
  checkRadioQuiet();
  checkHomeNetworkQuiet();
  if (!selectedHome().empty() && !lan_->listeningPort()) {
    fail(selectedHome() + " is selected but nothing listens for its hubs once the world is quiet");
  }
  for (const auto& c : calls_) {
    if (!c.abandoned && c.calls == 0) {
      fail("the completion of " + c.name + " (step " + std::to_string(c.step) + ") never ran");
    }
  }
  checkConversionsQuiet();
}

void World::quiesce() {
  log_.add("world: faults off for a while");
  goQuiet();
  if (!broken_) checkHubBindings();
  if (!broken_ && !appUser_.empty() && storedUser() == appUser_) checkOwnSync();
  if (!broken_ && !appUser_.empty() && storedUser() == appUser_) refreshQuietly();
  checkStep();
  setFaults(true);
  log_.add("world: faults on again");
}

void World::endSignedIn() {
  if (storedUser().empty() && !facade_->accessToken()) {
    // The library ended the session itself (a refresh refused while it kept
    // no refresh token). A session whose tokens could not be stored goes on
    // in this process. Under the partner's sign-in the app's user may be
    // the kit's, whose load never signed the library in.
    if (!appUser_.empty() && !mix_.partnerSignIn() && !sessionEndExcused("the session of " + appUser_ + " ended"))
      return;
    appUser_.clear();
    homeLoaded_ = false;
  }
  if (!appUser_.empty()) return;
  if (!configured_) {
    // The app tries its set-up again before it signs in.
    configure();
    for (int i = 0; i < 2 && !broken_; ++i) advance(30000);
    if (!configured_) return fail("the library's set-up failed with the faults off");
  }
  signInAs(random_.pick(cloud_.users()), false);
  for (int i = 0; i < 4 && !broken_; ++i) advance(30000);
  if (broken_) return;
  if (appUser_.empty() || storedUser() != appUser_) return fail("a sign-in with the faults off failed");
  compareWithTruth("after a sign-in with the faults off");
}

void World::checkOwnSync() {
  // The library follows the cloud by itself: the change events it heard and
  // the sync of a return to the foreground must bring the cache to the
  // cloud's truth for the user, once it loaded the home.
  if (homeLoaded_) {
    // Meanwhile the user changes things from another phone.
    for (int i = 0; i < 3; ++i) {
      cloud_.changeFromAnotherPhone(appUser_);
      advance(5000);
    }
    // The first sync run of a process only stores its baseline: without
    // one, a change whose event the library never heard waits for a reload.
    const bool baseline = !facade_->cache().syncInfo().lstRecords.empty();
    std::set<std::string> listed;
    for (const auto& r : facade_->cache().syncInfo().lstRecords) {
      for (const auto& id : {r.entityId, r.uuid}) {
        if (id) listed.insert(*id);
      }
    }
    const auto missed =
        std::count_if(changeEvents_.begin(), changeEvents_.end(), [](const auto& e) { return !*e.heard; });
    log_.add("app: applicationWillEnterForeground");
    facade_->applicationWillEnterForeground();
    for (int i = 0; i < 4 && !broken_; ++i) advance(30000);
    if (!homeLoaded_) {
      // A refused refresh ended the session meanwhile: nothing is left to compare.
      log_.add("world: the library's own sync is not checked: " + notLoaded_);
    } else if (!baseline && missed > 0) {
      log_.add("world: the library's own sync is not checked: it heard no event of " + std::to_string(missed) +
               " change(s) and its sync run only stored its first baseline");
      for (const auto& e : changeEvents_) {
        if (!*e.heard) unheardBeforeBaseline_.insert(e.id);
      }
    } else {
      // Smarts, their commands and group members follow only by their events: the sync run
      // fetches none, so one whose event was missed or whose fetch failed
      // waits for a reload.
      mayStay_ = mayStayUnheard(listed);
      mayKeep_ = staleByTolerance();
      compareWithTruth("after the library's own sync", false);
      mayStay_.clear();
      mayKeep_.clear();
    }
  } else {
    log_.add("world: the library's own sync is not checked: " + notLoaded_);
  }
}

std::function<void(bool)> World::watchBaseline(std::function<void(bool)> answered) {
  // The cloud answers as the fetch is sent: the changes unheard by then are
  // in the records.
  std::vector<ChangeEvent> unheard;
  for (const auto& e : changeEvents_) {
    if (!*e.heard) unheard.push_back(e);
  }
  // A run starts once the one before stored its records: those stored now
  // are what this one compares with.
  std::map<std::string, PassedOver> passed;
  // What the run's records name: those it compares with, and those the
  // cloud answers with (it holds them now).
  auto named = cloud_.truthOf(appUser_);
  for (const auto& r : facade_->cache().syncInfo().lstRecords) {
    if (r.uuid) named.insert(*r.uuid);
    const auto from = r.updatedAt ? CloudModel::timeOfDate(*r.updatedAt) : std::nullopt;
    if (!r.uuid || !from) continue;
    const auto to = cloud_.changedAt(*r.uuid);
    if (to > *from && to - *from <= kSyncRefetchAfterMs) passed[*r.uuid] = PassedOver{*from, to};
  }
  const bool baseline = !facade_->cache().syncInfo().lstRecords.empty();
  return [this, unheard, passed, baseline, named, answered = std::move(answered), process = process_](bool failed) {
    if (answered) answered(failed);
    if (failed || process != process_) return;
    if (baseline) {
      for (const auto& [id, stretch] : passed) passedOver_[id].push_back(stretch);
      // The run is about to sort the cache against its records.
      for (const auto& id : cachedUuids()) {
        if (named.count(id)) continue;
        auto& heard = unlisted_[id];
        for (const auto& e : changeEvents_) {
          if (e.id == id && !e.own && *e.heard) heard.insert(e.seq);
        }
      }
    }
    if (!facade_->cache().syncInfo().lstRecords.empty()) return;
    for (const auto& e : unheard) {
      if (!*e.heard && unheardBeforeBaseline_.insert(e.id).second)
        log_.add("world: " + e.id + " changed unheard before the sync's first baseline");
    }
  };
}

std::map<std::string, World::MayKeep> World::staleByTolerance() const {
  std::map<std::string, MayKeep> out;
  for (const auto& [id, stretches] : passedOver_) {
    // The stretches that end at the entity's last change, joined where one
    // starts at the change time the one before it ended at.
    std::optional<std::int64_t> from;
    auto until = cloud_.changedAt(id);
    for (auto s = stretches.rbegin(); s != stretches.rend(); ++s) {
      if (s->to != until) continue;
      from = s->from;
      until = s->from;
    }
    if (!from) continue;
    std::vector<const ChangeEvent*> since;
    for (const auto& e : changeEvents_) {
      if (e.id != id || e.at <= *from) continue;
      if (*e.heard) since.clear();  // the library heard this one: what it holds is at least as new
      if (!*e.heard) since.push_back(&e);
    }
    if (since.empty() || since.back()->at != cloud_.changedAt(id)) continue;
    auto& keep = out[id];
    keep.from = *from;
    keep.to = since.back()->at;
    for (const auto* e : since) keep.states.insert(e->before);
  }
  return out;
}

std::set<std::string> World::mayStayUnheard(const std::set<std::string>& listed) const {
  std::map<std::string, bool> unheard;  // no change event heard since the last load
  std::set<std::string> heardSinceChecked;
  for (const auto& e : changeEvents_) {
    auto [it, fresh] = unheard.emplace(e.id, true);
    it->second = it->second && !*e.heard;
    const auto checked = checkedUnlisted_.find(e.id);
    if (checked != checkedUnlisted_.end() && *e.heard && !checked->second.count(e.seq)) heardSinceChecked.insert(e.id);
  }
  for (auto& [id, none] : unheard) {
    if (checkedUnlisted_.count(id) && !heardSinceChecked.count(id)) none = true;
  }
  const auto held = cloud_.truthOf(appUser_);
  std::set<std::string> out;
  for (const auto& [id, none] : unheard) {
    if (none && !listed.count(id) && !held.count(id)) out.insert(id);
  }
  return out;
}

void World::checkQuiet() {
  log_.add("world: faults off, the world goes quiet");
  goQuiet();
  if (!broken_) checkHubBindings();
  if (!broken_) endSignedIn();
  if (broken_ || appUser_.empty() || storedUser() != appUser_) return checkStep();
  if (!homeLoaded_) {
    // The library follows the cloud by itself once it loaded the home: a
    // load with the faults off first, so that its own sync is judged.
    log_.add("world: the app reloads before its own sync is judged: " + notLoaded_);
    reload();
    for (int i = 0; i < 4 && !broken_; ++i) advance(30000);
    if (broken_) return;
  }
  checkOwnSync();
  // The app reloads; the cache must then be the cloud's truth for the user.
  const bool refreshable = !storedUser(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY).empty();
  lastReload_ = KVXError::custom("not run", KVXErrorCode::unknow);
  reload();
  for (int i = 0; i < 4 && !broken_; ++i) advance(30000);
  if (lastReload_ && !broken_ && !refreshable && storedUser().empty()) {
    // A session that kept no refresh token (its write failed) ends at its
    // first refused access token, as a sign-out does; the app signs in again.
    if (!sessionEndExcused("the reload ended a session that kept no refresh token")) return;
    for (const auto& u : cloud_.users()) checkSignedOut(u.id);
    appUser_.clear();
    return checkQuiet();
  }
  if (lastReload_) return fail("a reload with the faults off failed: " + errorText(lastReload_));
  compareWithTruth("after a reload");
  checkLinkings(true);
  checkStep();
}

namespace {

// A cached record as the cloud's labelled truth writes it ("uuid=label");
// none for one without a uuid.
std::optional<std::string> labelled(const std::optional<std::string>& uuid, const std::string& label) {
  return uuid ? std::optional<std::string>(*uuid + "=" + label) : std::nullopt;
}
std::optional<std::string> itemOf(const std::shared_ptr<KVXLocation>& l) {
  return l ? labelled(l->uuid, l->label.value_or("")) : std::nullopt;
}
std::optional<std::string> itemOf(const std::shared_ptr<KVXGroup>& g) {
  return g ? labelled(g->uuid, g->label.value_or("")) : std::nullopt;
}
std::optional<std::string> itemOf(const KVXDevice& d) {
  return labelled(d.uuid, CloudModel::deviceLabel(d.label.value_or(""), d.groupID.value_or("")));
}
std::optional<std::string> itemOf(const KVXScenario& s) { return labelled(s.uuid, s.label.value_or("")); }
std::optional<std::string> itemOf(const KVXSmart& s) { return labelled(s.uuid, s.label.value_or("")); }
std::optional<std::string> itemOf(const KVXGroupMember& m) {
  return labelled(m.uuid, CloudModel::memberLabel(m.groupID.value_or(""), m.deviceID.value_or(""),
                                                  m.elms.value_or(std::vector<std::int64_t>{})));
}
std::optional<std::string> itemOf(const KVXSmartCmd& c) {
  std::map<std::string, std::vector<std::int64_t>> words;
  for (const auto& [element, value] : c.cmds.value_or(std::map<std::string, KVXSmartCmdValue>{})) {
    words[element] = value.cmd.value_or(std::vector<std::int64_t>{});
  }
  return labelled(c.uuid, CloudModel::smartCmdLabel(c.smartID.value_or(""), c.targetID.value_or(""), words));
}
// Schedules, automations and smart triggers.
template <class Kept>
std::optional<std::string> itemOf(const Kept& r) {
  return r.uuid ? labelled(r.uuid, CloudModel::keptLabel(*r.uuid, nlohmann::json::parse(r.toJson().dump())))
                : std::nullopt;
}

template <class List>
void addItems(std::set<std::string>& out, const List& list, const std::string& view = "") {
  for (const auto& record : list) {
    if (const auto item = itemOf(record)) out.insert(view.empty() ? *item : view + " holds " + *item);
  }
}

// The uuids a compared item names: "<uuid>", "<uuid>=<label>", or a view's
// "<view> holds <uuid>=<label>" (the view's and the item's).
std::vector<std::string> idsIn(const std::string& item) {
  const auto holds = item.find(" holds ");
  if (holds == std::string::npos) return {item.substr(0, item.find('='))};
  const auto rest = item.substr(holds + 7);
  return {item.substr(0, holds), rest.substr(0, rest.find('='))};
}

}  // namespace

std::set<std::string> World::cachedLabelled() const {
  std::set<std::string> out;
  const auto& cache = facade_->cache();
  for (const auto& uuid : cachedUuids()) out.insert(uuid);
  // Homes, devices, groups, scenarios and smarts by what they are called.
  std::set<std::string> items;
  addItems(items, cache.locationList());
  addItems(items, cache.allDevices());
  addItems(items, cache.groupList());
  addItems(items, cache.scenarioList());
  addItems(items, cache.smartList());
  addItems(items, cache.allGroupMembers());
  addItems(items, cache.smartCmdList());
  addItems(items, cache.scheduleList());
  addItems(items, cache.automationList());
  addItems(items, cache.smartTriggerList());
  for (const auto& item : items) {
    out.erase(item.substr(0, item.find('=')));
    out.insert(item);
  }
  return out;
}

std::set<std::string> World::cachedViews() const {
  std::set<std::string> out;
  const auto& cache = facade_->cache();
  for (const auto& l : cache.locationList()) {
    if (!l || !l->uuid) continue;
    addItems(out, l->groups(), *l->uuid);
    addItems(out, l->allDevicesInLocation(), *l->uuid);
    addItems(out, l->allScenarioInLocation(), *l->uuid);
    addItems(out, l->allSmartInLocation(), *l->uuid);
    addItems(out, l->allScheduleInLocation(), *l->uuid);
    addItems(out, l->allAutomationsInLocation(), *l->uuid);
  }
  for (const auto& g : cache.groupList()) {
    if (!g || !g->uuid) continue;
    addItems(out, g->devices(), *g->uuid);
    if (const auto members = g->groupMembers()) addItems(out, *members, *g->uuid);
  }
  for (const auto& s : cache.smartList()) {
    if (!s.uuid) continue;
    addItems(out, s.cmds.value_or(std::vector<KVXSmartCmd>{}), *s.uuid);
    addItems(out, s.triggers.value_or(std::vector<KVXSmartTrigger>{}), *s.uuid);
  }
  return out;
}

void World::compareWithTruth(const std::string& when, bool everything) {
  if (broken_) return;
  // The flat lists and the views by home, group and smart alike.
  auto truth = cloud_.labelledTruthOf(appUser_);
  truth.merge(cloud_.viewsOf(appUser_));
  auto cached = cachedLabelled();
  cached.merge(cachedViews());
  // Whether an item names `id`, as itself or as the view holding it.
  const auto naming = [](const std::string& id) {
    return [id](const std::string& x) {
      const auto ids = idsIn(x);
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
  };
  // A deleted home stays selected until another is (the cache keeps the
  // selection when its home goes); the rest must still match.
  if (const auto selected = selectedHome(); cached.count(selected) && !cloud_.truthOf(appUser_).count(selected)) {
    log_.add("world: " + selected + " stays selected after its deletion");
    cached.erase(selected);
  }
  for (const auto& id : unheardBeforeBaseline_) {
    if (std::erase_if(truth, naming(id)) + std::erase_if(cached, naming(id)) > 0) {
      log_.add("world: " + id + " is left out: its change came before the sync's first baseline, unheard");
    }
  }
  for (const auto& id : mayStay_) {
    if (std::erase_if(cached, naming(id)) > 0) {
      log_.add("world: " + id + " stays in the cache: checked once by the sync, gone with no event heard");
    }
  }
  for (const auto& [id, keep] : mayKeep_) {
    const auto held = std::find_if(cached.begin(), cached.end(),
                                   [&](const std::string& x) { return x == id || x.rfind(id + "=", 0) == 0; });
    if (!keep.states.count(held == cached.end() ? std::string() : *held)) continue;
    std::erase_if(truth, naming(id));
    std::erase_if(cached, naming(id));
    log_.add("world: " + id + " keeps an earlier state: its last change (t=" + std::to_string(keep.to) +
             "ms) came unheard " + std::to_string(keep.to - keep.from) +
             "ms after the change time the sync compared with");
  }
  if (!everything) {
    // Smarts, their commands and triggers and the automations are left out:
    // the sync run fetches none of them.
    const auto onlyByEvents = [](const std::string& x) {
      const auto ids = idsIn(x);
      return std::any_of(ids.begin(), ids.end(), [](const std::string& id) {
        return id.rfind("smart", 0) == 0 || id.rfind("trig-", 0) == 0 || id.rfind("auto-", 0) == 0;
      });
    };
    if (std::erase_if(truth, onlyByEvents) + std::erase_if(cached, onlyByEvents) > 0) {
      log_.add("world: not compared: smarts, smart commands, triggers and automations " + when +
               ": they follow only by their events");
    }
    // Group members follow by their events too: a member is judged unless
    // an event of its change went unheard since the last load, or a request
    // naming it failed (its fetch after the event), each said by name.
    std::set<std::string> unsettled;
    for (const auto& e : changeEvents_) {
      if (!*e.heard && e.id.rfind("member-", 0) == 0) unsettled.insert(e.id);
    }
    for (const auto& id : failedSinceLoad_) {
      if (id.rfind("member-", 0) == 0) unsettled.insert(id);
    }
    // A failed bind names the member by its group and device ("<member>=<group>/<device>/<elements>").
    for (const auto* items : {&truth, &cached}) {
      for (const auto& item : *items) {
        const auto eq = item.find('=');
        if (item.rfind("member-", 0) != 0 || eq == std::string::npos) continue;
        const auto group = item.substr(eq + 1, item.find('/', eq) - eq - 1);
        const auto rest = item.substr(item.find('/', eq) + 1);
        if (failedSinceLoad_.count(group) && failedSinceLoad_.count(rest.substr(0, rest.find('/')))) {
          unsettled.insert(item.substr(0, eq));
        }
      }
    }
    for (const auto& id : unsettled) {
      if (std::erase_if(truth, naming(id)) + std::erase_if(cached, naming(id)) > 0) {
        log_.add("world: " + id + " is left out " + when + ": its change went unheard or its fetch failed");
      }
    }
  }
  if (cached == truth) return log_.add("world: compared " + when);
  // Only what differs, so a long list names its fault.
  std::string t, c;
  for (const auto& x : truth) {
    if (!cached.count(x)) t += x + " ";
  }
  for (const auto& x : cached) {
    if (!truth.count(x)) c += x + " ";
  }
  fail(when + " the cache holds {" + c + "} where the cloud holds {" + t + "}");
}

RunResult World::run(int steps) {
  for (int s = 1; s <= steps && !broken_; ++s) {
    log_.step = s;
    mesh_->stepFolder();
    act();
    if (!store_->torn()) aimForegroundUnderFaults();
    advance(static_cast<std::int64_t>(random_.below(2500)));
    if (store_->torn()) {
      log_.add("world: the process died right after that write");
      restart();
    }
    checkStep();
    // A few pauses of the faults in a run, the last well before its end.
    if (s % std::clamp(steps / 4, 10, 200) == 0 && s + 5 < steps && !broken_) quiesce();
  }
  log_.step = steps + 1;
  if (!broken_) checkQuiet();
  if (broken_) return *broken_;
  return RunResult{true, steps, "", "", log_.tail(kLastEvents)};
}

}  // namespace dizodi::sim
