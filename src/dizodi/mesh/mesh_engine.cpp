// The engine's network, bearers and provisioning; the configuration chain is
// in mesh_engine_chain.cpp.
#include "dizodi/mesh/mesh_engine.h"

#include <string>

#include "dizodi/platform/log.h"
#include "dizodi/platform/mesh/unprovisioned_device.h"
#include "dizodi/records/device/internal/mesh_light.h"
#include "dizodi/messages/hub_status_messages.h"
#include "dizodi/mesh/delayed_step.h"
#include "dizodi/mesh/internal/engine_support.h"
#include "dizodi/mesh/mesh_network_builder.h"

namespace pmesh = dizodi::platform::mesh;

namespace {
using dizodi::mesh::before;
using dizodi::mesh::meshLog;
}  // namespace

// The mesh light test comes first, so a type it accepts gets {0, 2} even if the switch below lists
// it too. A type without a case of its own falls to the default and gets {0, 1, 3}.
std::vector<std::int64_t> meshAppKeyIndexes(std::optional<KVXProductType> type) {
  if (!type) return {};
  if (dizodi::device::isMeshLight(type)) return {0, 2};
  switch (*type) {
    case KVXProductType::BM_Switch:
    case KVXProductType::BM_Switching:
    case KVXProductType::BM_SwitchScene:
    case KVXProductType::BM_Dimmer_Switch_Scene:
      return {0, 3};
    case KVXProductType::BM_Plug:
      return {0, 4};
    case KVXProductType::BM_Motor:
    case KVXProductType::BM_DoorSensor:
    case KVXProductType::Motor_Curtain:
    case KVXProductType::Motor_Gate:
    case KVXProductType::BM_MotionLightSensor:
    case KVXProductType::BM_SmokeSensor:
    case KVXProductType::BM_Temp_Hum_Sensor:
      return {0};
    default:
      return {0, 1, 3};
  }
}

// Does not return null: without a mesh stack, or when the target lacks its peripheral or device,
// the engine comes back with networkAvailable false and no bearers.
std::shared_ptr<KVXMeshEngine> KVXMeshEngine::make(std::optional<KVXMeshScannedDevice> target,
                                                   std::optional<KVXDevice> hub, KVXMeshEngineAction action,
                                                   std::vector<std::int64_t> appKeyIndexes,
                                                   std::function<void(std::int64_t)> didUpdateProgessing) {
  // The constructor is private, so std::make_shared cannot be used. The shared_ptr has to own the
  // engine before the steps below, since they call shared_from_this().
  std::shared_ptr<KVXMeshEngine> engine(new KVXMeshEngine(std::move(target), std::move(hub), action,
                                                          std::move(appKeyIndexes), std::move(didUpdateProgessing)));
  auto stack = pmesh::meshStack();
  const bool usable = stack && engine->target && engine->target->peripheral && engine->target->device;
  if (!usable) {
    engine->networkAvailable = false;
    return engine;
  }
  engine->proxy = stack->makeProxyBearer(engine->target->peripheral);
  engine->bearer = stack->makePbGattBearer(engine->target->peripheral);
  if (engine->bearer) engine->bearer->setDelegate(engine);
  // The order matters: the provisioning manager is taken from the network manager and works over
  // the PB-GATT bearer, so both must exist first. If the network cannot be built, the second call
  // finds no manager and leaves networkAvailable false.
  engine->createMeshNetwork(engine->hub);
  engine->createProvisioningManager();
  return engine;
}

KVXMeshEngine::KVXMeshEngine(std::optional<KVXMeshScannedDevice> target, std::optional<KVXDevice> hub,
                             KVXMeshEngineAction action, std::vector<std::int64_t> appKeyIndexes,
                             std::function<void(std::int64_t)> didUpdateProgessing)
    : action(action),
      didUpdateProgessing(std::move(didUpdateProgessing)),
      target(std::move(target)),
      hub(std::move(hub)),
      appKeyIndexes(std::move(appKeyIndexes)) {
  // `this->` picks the field; the parameter of the same name has been moved from. Without a hub
  // address src keeps its default of 1.
  if (this->hub && this->hub->srcAddr) src = *this->hub->srcAddr;
}

KVXMeshEngine::~KVXMeshEngine() {
  meshLog("deinit KVXMeshEngine");
  for (auto& t : timers_) t.cancel();
  closeAll();
}

void KVXMeshEngine::closeAll() {
  if (bearer) bearer->close();
  if (proxy) proxy->close();
  if (connection) connection->close();
}

// The value is stored before anyone is told, so a callback that reads progressValue() sees the new
// one.
void KVXMeshEngine::setProgressValue(std::int64_t value) {
  progressValue_ = value;
  if (didUpdateProgessing) didUpdateProgessing(value);
  if (auto d = delegate.lock()) d->didUpdateProgessing(value);
}

// `below` limits the value before the step, not after it: with (6, 8) a progress of 2 becomes 8,
// one of 7 would become 13, and one of 8 stays.
void KVXMeshEngine::raiseProgress(std::int64_t by, std::int64_t below) {
  if (progressValue_ < below) setProgressValue(progressValue_ + by);
}

// Only the first result counts. The flag is set before the delegate is called, so a link closed
// from inside that call finds the add finished and starts no reconnect.
void KVXMeshEngine::finish(const std::optional<Node>& result, const std::optional<KVXError>& error) {
  if (finished_) return;
  finished_ = true;
  if (auto d = delegate.lock()) d->didFinishConfigNode(result, error);
}

// Ends the operation but closes no link; that is left to closeAll().
void KVXMeshEngine::fail(std::string message, KVXErrorCode code) {
  meshLog("add failed: " + message);
  finish(std::nullopt, KVXError::custom(std::move(message), code));
}

// The handle is kept so that the destructor can cancel the step. The engine must be owned by a
// shared_ptr, or weak_from_this() is empty.
void KVXMeshEngine::later(double seconds, std::function<void(KVXMeshEngine&)> step) {
  timers_.push_back(dizodi::mesh::runLater<KVXMeshEngine>(weak_from_this(), seconds, std::move(step)));
}

// ---- the network ----

void KVXMeshEngine::createMeshNetwork(const std::optional<KVXDevice>& hubDevice) {
  meshNetworkManager = dizodi::mesh::buildMeshNetwork(hubDevice, shared_from_this());
  if (!meshNetworkManager) {
    networkAvailable = false;
    // During make() no delegate is set yet, so there the failure shows in networkAvailable alone
    // and the engine does not count as finished.
    if (delegate.lock()) fail("createMeshNetwork failed");
    return;
  }
  setupNetworkConnection();
  // INT64_MAX sets no limit, so the 2 is added at each successful build: a new engine goes from 0
  // to 2.
  raiseProgress(2, INT64_MAX);
}

// Can be called again: an earlier connection is closed before it is replaced. Delegates and
// transmitter are set before open(), so that nothing it reports finds them missing.
void KVXMeshEngine::setupNetworkConnection() {
  if (connection) connection->close();
  meshNetworkManager->clearLocalElements();
  connection = KVXNetworkConnection::make(meshNetworkManager);
  KVXNetworkConnection::storeConnectionMode(false);
  connection->setDataDelegate(meshNetworkManager);
  connection->setLogger(shared_from_this());
  // The engine hears when the proxy link of the configuration is lost.
  connection->setDelegate(shared_from_this());
  meshNetworkManager->setTransmitter(connection);
  connection->open();
}

void KVXMeshEngine::createProvisioningManager() {
  if (!meshNetworkManager || !target || !target->device || !bearer) {
    networkAvailable = false;
    return;
  }
  provisioningManager = meshNetworkManager->provisioningManager(*target->device, bearer);
  if (!provisioningManager) {
    networkAvailable = false;
    return;
  }
  provisioningManager->setDelegate(shared_from_this());
}

// ---- bearers and provisioning ----

void KVXMeshEngine::openBearer() {
  if (!bearer || !proxy) return;
  std::shared_ptr<pmesh::GattBearer> chosen = bearer;
  // A paused add opens the link of the step it paused at.
  if (!before(effectiveStatus(), KVAddDeviceStatus::GETCOMPOSITION_DATA)) {
    chosen = proxy;
    if (connection) connection->use(proxy);
  }
  // With the link already up there is no opening to wait for, so the chain is run directly.
  if (chosen->isOpen()) {
    runConfiguration();
    return;
  }
  // make() sets the delegate on the PB-GATT bearer only; the proxy gets it here, before it can
  // report anything.
  chosen->setDelegate(shared_from_this());
  chosen->open();
}

void KVXMeshEngine::bearerDidConnect(pmesh::Bearer&) { meshLog("Discovering services..."); }

void KVXMeshEngine::bearerDidDiscoverServices(pmesh::Bearer&) { meshLog("Initializing..."); }

void KVXMeshEngine::bearerDidOpen(pmesh::Bearer& opened) {
  // The connection reports the proxy the engine opened itself.
  if (connection && &opened == connection.get()) return;
  meshLog("bearerDidOpen...");
  if (provisionedHandled_ && proxy && &opened == proxy.get()) {
    // A reconnect during the configuration resumes at the current step.
    if (connection) connection->use(proxy);
    runConfiguration();
    return;
  }
  switch (status) {
    case KVAddDeviceStatus::GETCOMPOSITION_DATA:
    case KVAddDeviceStatus::GETDEFAULT_TTL:
    case KVAddDeviceStatus::BIND_APPKEYTONODE:
    case KVAddDeviceStatus::SETNETWORKTRANSMIT:
      if (connection) connection->use(proxy);
      runConfiguration();
      break;
    default:
      // The usual path of a fresh PB-GATT link: status is still NONE, and identify() starts the
      // exchange with the device.
      meshLog("provisioned not ok");
      identify();
  }
}

// Accepted, it continues in provisioningStateChanged once the capabilities arrive. Refused, it
// closes the links, and bearerDidClose decides whether to reopen or to end.
void KVXMeshEngine::identify() {
  if (!provisioningManager) return;
  if (auto invited = provisioningManager->identify(5); !invited.ok()) {
    meshLog("identify refused: " + invited.error().description());
    if (bearer) bearer->close();
    if (proxy) proxy->close();
  }
}

// Only capabilitiesReceived leads on to the checks below. On complete the links are closed on
// purpose: the close of the PB-GATT link is what makes bearerDidClose call afterProvisioned().
void KVXMeshEngine::provisioningStateChanged(pmesh::ProvisioningState state, const std::optional<std::string>& error) {
  using S = pmesh::ProvisioningState;
  switch (state) {
    case S::failed:
      meshLog("provisioningState: " + error.value_or("failed"));
      return;
    case S::complete:
      if (bearer) bearer->close();
      if (proxy) proxy->close();
      return;
    case S::capabilitiesReceived:
      break;
    default:
      return;
  }
  // A locate needs no more than the device answering the invitation, so it stops before an address
  // is set or anything is provisioned.
  if (action == KVXMeshEngineAction::LocateDevice) {
    if (didStartedLocatingDeviceHandler) didStartedLocatingDeviceHandler();
    return;
  }
  if (provisioningManager->state() == S::complete) {
    meshLog("ok");
    return;
  }
  // This local hides the engine's own `status`. An address from the hub replaces the one the
  // manager would use; without it the manager's own is checked further down.
  const auto& status = hub ? hub->meshStatus : nullptr;
  if (status && status->nextAddress) {
    const auto next = *status->nextAddress;
    const auto invalid = "Invalid unicast address " + std::to_string(next);
    // Checked before the cast: 70000 cut to 16 bits would become 4464 and pass for an ordinary
    // address.
    if (next < 0 || next > 0xFFFF) {
      fail(invalid, KVXErrorCode::meshInvalidUnicastAddress);
      return;
    }
    provisioningManager->setUnicastAddress(static_cast<pmesh::Address>(next));
    if (provisioningManager->isUnicastAddressValid() != true) {
      // Takes the refused address back, so that it does not stay set in the manager.
      provisioningManager->setUnicastAddress(std::nullopt);
      fail(invalid, KVXErrorCode::meshInvalidUnicastAddress);
      return;
    }
  }
  if (provisioningManager->isDeviceSupported() != true) {
    // The engine would wait for nothing: say so once.
    fail("The device is not supported", KVXErrorCode::bleDeviceUnSupportForAdd);
    return;
  }
  if (provisioningManager->isUnicastAddressValid() != true) {
    const auto chosen = provisioningManager->unicastAddress();
    fail("Invalid unicast address " + (chosen ? std::to_string(*chosen) : std::string()),
         KVXErrorCode::meshInvalidUnicastAddress);
    return;
  }
  // Normally lifts 2 to 8. When a reopened link brings the capabilities again, 8 is no longer
  // below 8 and nothing is added twice.
  raiseProgress(6, 8);
  startProvisioning();
}

void KVXMeshEngine::startProvisioning() {
  if (!provisioningManager || !provisioningManager->capabilities()) return;
  meshLog("start provisioning");
  if (auto started = provisioningManager->provisionWithoutOob(); !started.ok()) {
    meshLog("start provisioning error: " + started.error().description());
    if (bearer) bearer->close();
    if (proxy) proxy->close();
  }
}

void KVXMeshEngine::bearerDidClose(pmesh::Bearer& closed, const std::optional<std::string>&) {
  meshLog("bearer didClose...");
  // Links closed after the result was delivered must not start a reconnect or a second ending.
  if (finished_) return;
  if (provisionedHandled_) {
    // After provisioning only the proxy side matters; a late close of the PB-GATT link is ignored.
    if ((proxy && &closed == proxy.get()) || (connection && &closed == connection.get())) proxyDidClose();
    return;
  }
  // Until the node is provisioned only the PB-GATT link speaks for the add or
  // the locate: a proxy link the connection took meanwhile (or one that ended
  // before) is not theirs, and its close ends nothing.
  if (!bearer || &closed != bearer.get()) return;
  if (!provisioningManager || provisioningManager->state() != pmesh::ProvisioningState::complete) {
    // A paused add counts as the step it paused at: its closed link is
    // reopened or ends the add, never left waiting for a resume.
    if (provisioningManager && before(effectiveStatus(), KVAddDeviceStatus::ADD) &&
        action == KVXMeshEngineAction::Provision) {
      // With kMaxReopens at 3, the first three closes each reopen the link and the fourth ends the
      // add.
      if (reopens_ >= kMaxReopens) {
        fail("An error occurred, please try again later");
        return;
      }
      ++reopens_;
      openBearer();
    } else if (didClosedBearerHandler) {
      didClosedBearerHandler();
    }
    return;
  }
  if (provisionedHandled_) return;
  // Set before the next step, so that later closes are treated as those of the configuration and
  // afterProvisioned() runs once.
  provisionedHandled_ = true;
  afterProvisioned();
}

void KVXMeshEngine::afterProvisioned() {
  meshLog("bearer didClose: - Provisioning complete.");
  if (auto saved = meshNetworkManager->save(); !saved.ok()) {
    fail(saved.error().description());
    return;
  }
  node = meshNetworkManager->node(target->device->uuid());
  if (!node) {
    fail("An error occurred, please try again later");
    return;
  }
  if (!meshNetworkManager->localProvisionerHasConfigurationCapabilities()) return;
  meshNetworkManager->setDelegate(shared_from_this());
  meshLog("node " + std::to_string(node->unicastAddress));
  // A node whose composition is already known skips that step. Either value also makes
  // openBearer() choose the proxy when the timer below fires.
  status = node->compositionDataReceived ? KVAddDeviceStatus::GETDEFAULT_TTL : KVAddDeviceStatus::GETCOMPOSITION_DATA;
  meshLog("prepare to reconnect");
  later(3.0, [](KVXMeshEngine& self) {
    meshLog("start reconnect");
    self.openBearer();
  });
}

void KVXMeshEngine::proxyDidClose() {
  // The link to the node went during the configuration: reconnect as after
  // the provisioning, within the tries of a failed send; then the add ends.
  if (reconnectPending_) return;
  // The count starts at 1 and is shared with failed sends: if none failed, two losses are
  // reconnected (1 to 2, 2 to 3) and the third ends the add.
  if (attemptSendMessageCount < 3 && before(effectiveStatus(), KVAddDeviceStatus::ADD) && provisioningManager &&
      meshNetworkManager && meshNetworkManager->hasNetwork() && networkAvailable) {
    ++attemptSendMessageCount;
    reconnectPending_ = true;
    meshLog("prepare to reconnect");
    later(3.0, [](KVXMeshEngine& self) {
      // Cleared before the link is opened, so that a close during this attempt counts as a new
      // loss.
      self.reconnectPending_ = false;
      // The add may have ended during the 3 seconds; its link must not be opened again.
      if (self.finished_) return;
      meshLog("start reconnect");
      self.openBearer();
    });
    return;
  }
  fail("An error occurred, please try again later", KVXErrorCode::meshNodeDisconnected);
}

void KVXMeshEngine::log(std::string_view category, int level, std::string_view message) {
  // The stack's lines name no key (the seam's rule); they go out as they are.
  meshLog(std::string(category) + " [" + std::to_string(level) + "] " + std::string(message));
}
