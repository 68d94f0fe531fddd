/*
 * Runs three kinds of work on mesh nodes: adding one, making one identify itself and updating its
 * firmware. An add starts in addDevice, which puts an engine in `mesh`; didProvisionNode turns the
 * finished node into a record, registerDevice sends it to the cloud and publishDeviceJoinedSync
 * tells the hub before completing. Locates use the same `mesh` slot as adds, so starting one can
 * replace the other, while firmware runs have their own slot, meshOTAHelper. Completions are
 * wrapped to fire once, because several paths (result, failure, cancellation, timeout) may hold
 * the same one.
 */
#include "dizodi/services/mesh/mesh_network_helper.h"

#include <utility>

#include "dizodi/core/result.h"
#include "dizodi/platform/log.h"
#include "dizodi/platform/mesh/unprovisioned_device.h"
#include "dizodi/messages/join_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/device_control_helper.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/services/mesh/mesh_device_record.h"

namespace pmesh = dizodi::platform::mesh;

namespace {

void helperLog(std::string_view line) { dizodi::logLine(std::string("DIZodi mesh helper: ").append(line)); }

// The code tells the stages apart: failures up to provisioning keep the default, failed
// registrations pass addDeviceFailed.
KVXError tryAgainLater(KVXErrorCode code = KVXErrorCode::unknow) {
  return KVXError::custom("An error occurred, please try again later", code);
}

// Closes an engine that is being let go; it reports nothing more, but a
// locate whose light is still connected hears once that it ended (later, on
// `queue`), as it would from its closed bearer.
void retire(const std::shared_ptr<KVXMeshEngine>& engine, dizodi::platform::Scheduler& queue) {
  if (!engine) return;
  // Taken out of the engine before closeAll, so closing cannot call it too. Engines that are not
  // locating, or whose bearer is not open, lose it without a call.
  auto locating = std::exchange(engine->didClosedBearerHandler, nullptr);
  if (locating && engine->action == KVXMeshEngineAction::LocateDevice && engine->bearer && engine->bearer->isOpen()) {
    queue.post(std::move(locating));
  }
  // The callbacks go before closeAll, so one fired by the closing finds nobody listening.
  engine->delegate.reset();
  engine->didUpdateProgessing = nullptr;
  engine->didStartedLocatingDeviceHandler = nullptr;
  engine->didSendResetNodeMessage = nullptr;
  engine->closeAll();
}

// Two scanned devices are the same locate target when their unprovisioned
// handles carry the same UUID (two absent handles count as equal).
bool sameHandle(const KVXMeshScannedDevice& a, const KVXMeshScannedDevice& b) {
  if (!a.device || !b.device) return !a.device && !b.device;
  return a.device->uuid() == b.device->uuid();
}

using dizodi::detail::once;

}  // namespace

KVXMeshNetworkHelper::KVXMeshNetworkHelper(std::shared_ptr<KVXBleInstance> ble,
                                           std::shared_ptr<KVXBLEScanService> scanner,
                                           dizodi::mesh::MeshHelperLinks links)
    : bleService(std::move(scanner)), ble_(std::move(ble)), links_(std::move(links)) {}

// Leaves didFinishAddDeviceToMeshCompletion as it is, without calling it. Code that ends an add
// must deal with that completion itself.
void KVXMeshNetworkHelper::closeMeshEngine() {
  retire(mesh, *links_.queue);
  mesh.reset();
}

// ---- adding ----

void KVXMeshNetworkHelper::addDevice(const KVXMeshScannedDevice& device, const KVXDevice& toHub,
                                     std::weak_ptr<KVXMeshEngineDelegate> delegate,
                                     std::function<void(std::int64_t)> progress,
                                     dizodi::Completion<KVXDevice> completion,
                                     std::optional<dizodi::detail::SessionMark> session) {
  // Must come before closeMeshEngine: it acts only while `mesh` is set, so after closing, the
  // older add would never hear that it was cancelled.
  endAddOfEngine();
  addSession_ = std::move(session);
  // Kept because didProvisionNode receives only the node and needs both to build the record.
  hub = toHub;
  selectedScannedDevice = device;
  closeMeshEngine();
  // The engine gets its own copy below, which retire clears. This one outlives the engine and is
  // used for the 90 and 96 of the registration.
  didUpdateProgessing = progress;
  mesh = KVXMeshEngine::make(device, toHub, KVXMeshEngineAction::Provision, meshAppKeyIndexes(device.productType),
                             std::move(progress));
  mesh->delegate = std::move(delegate);
  didFinishAddDeviceToMeshCompletion = once(std::move(completion));
  if (mesh->networkAvailable) {
    if (mesh->bearer && mesh->bearer->isOpen()) {
      mesh->identify();
    } else {
      mesh->openBearer();
    }
    return;
  }
  helperLog("the hub's mesh network or the device's provisioning is not available");
  if (didFinishAddDeviceToMeshCompletion) didFinishAddDeviceToMeshCompletion(std::nullopt, tryAgainLater());
}

void KVXMeshNetworkHelper::endAddOfEngine() {
  // An add whose node is still being set up ends here, once, before its
  // engine goes.
  if (mesh && didFinishAddDeviceToMeshCompletion) {
    // The member is emptied before the call, so a completion that starts another add does not meet
    // itself here again.
    std::exchange(didFinishAddDeviceToMeshCompletion, nullptr)(
        std::nullopt, KVXError::custom("The add was cancelled", KVXErrorCode::unknow));
  }
}

// takeAdds has emptied the helper's state before the first completion runs, so an add started from
// within one of them is not ended by this loop.
void KVXMeshNetworkHelper::endAdd(const KVXError& error) {
  // Each completion is called at most once: one ended here stays silent when
  // its registration answers.
  for (auto& completion : takeAdds()) completion(std::nullopt, error);
}

std::vector<dizodi::Completion<KVXDevice>> KVXMeshNetworkHelper::takeAdds() {
  std::vector<dizodi::Completion<KVXDevice>> taken;
  // Emptying the map is also what marks these runs as ended: registerDevice's closures look their
  // run number up in it to decide on progress and on sending again.
  for (auto& [run, registering] : std::exchange(registering_, {})) taken.push_back(std::move(registering));
  // The member is not cleared when registration begins, so the same add may be in the list twice.
  // The once wrapper makes the second call silent.
  if (auto completion = std::exchange(didFinishAddDeviceToMeshCompletion, nullptr)) {
    closeMeshEngine();
    taken.push_back(std::move(completion));
  }
  return taken;
}

std::optional<KVXDevice> KVXMeshNetworkHelper::createDevice(const pmesh::Node& node, const KVXDevice& onHub,
                                                            const KVXMeshScannedDevice& scanned) const {
  // Partner info and endpoint are optional here and stay empty when their link is absent. The
  // cache is required, since the product list comes from it.
  dizodi::mesh::DeviceRecordSources sources;
  if (links_.cache) sources.partnerInfo = links_.cache->partnerInfo();
  if (links_.control && links_.control->mqtt) sources.mqttEndpoint = links_.control->mqtt->mqttEndpoint();
  if (!links_.cache) return std::nullopt;
  return dizodi::mesh::createDevice(node, onHub, scanned, links_.cache->productList(), sources);
}

void KVXMeshNetworkHelper::didProvisionNode(const std::optional<pmesh::Node>& node) {
  auto fail = [this] {
    if (didFinishAddDeviceToMeshCompletion) didFinishAddDeviceToMeshCompletion(std::nullopt, tryAgainLater());
  };
  if (!node || !hub || !hub->locationID || !selectedScannedDevice) return fail();
  auto record = createDevice(*node, *hub, *selectedScannedDevice);
  if (!record) {
    // No product model for the device: nothing to register.
    helperLog("no product model for the device");
    // Closed before the completion runs; in the other order, an add started from that completion
    // would lose its new engine here.
    closeMeshEngine();
    return fail();
  }
  registerDevice(*record, *hub, didFinishAddDeviceToMeshCompletion);
}

void KVXMeshNetworkHelper::registerDevice(const KVXDevice& device, const KVXDevice& onHub,
                                          dizodi::Completion<KVXDevice> completion) {
  // The node is configured by now, so the engine is not needed while the cloud answers, and `mesh`
  // is free for other work.
  closeMeshEngine();
  if (!links_.addDevices) {
    if (completion) completion(std::nullopt, tryAgainLater(KVXErrorCode::addDeviceFailed));
    return;
  }
  // Numbers start at 1 and are not reused, so overlapping registrations stay apart: the answer to
  // run 1 erases entry 1 and leaves run 2 waiting.
  const auto run = ++registrations_;
  registering_.emplace(run, completion);
  // The hub and the progress closure are captured by copy, because a newer add may replace both
  // members before the answer comes. The weak pointer keeps a pending request from holding the
  // helper alive.
  links_.addDevices(
      {device},
      [weak = weak_from_this(), completion = std::move(completion), onHub, run, progress = didUpdateProgessing](
          std::optional<std::vector<KVXDevice>> devices, std::optional<KVXError> error) {
        auto self = weak.lock();
        if (!self) return;  // endAdd ended it
        // Progress is this add's, and only while it is under way: one that
        // endAdd ended hears nothing more.
        const auto ownProgress = self->registering_.erase(run) ? progress : nullptr;
        // Reported for any answer, errors included; 96 follows only once a record has come back.
        if (ownProgress) ownProgress(90);
        if (error) {
          if (!completion) return;
          // A user who left hears that alone, as every request of theirs answers.
          if (error->kind() == KVXError::Kind::unAuthenticated) return completion(std::nullopt, std::move(error));
          // The message is kept but the code is replaced, so callers can recognise a failed
          // registration by addDeviceFailed whatever the request's own code was.
          completion(std::nullopt, KVXError::custom(error->message(), KVXErrorCode::addDeviceFailed));
          return;
        }
        // An answer without records counts as a failure, as there is nothing to announce or
        // return.
        if (!devices || devices->empty()) {
          if (completion) completion(std::nullopt, tryAgainLater(KVXErrorCode::addDeviceFailed));
          return;
        }
        // An add that endAdd ended also gets here if the cloud registered its device: the hub is
        // told, but the completion stays silent and ownProgress is empty.
        self->publishDeviceJoinedSync(onHub, *devices, completion, ownProgress);
      },
      // An add endAdd ended is not registered again after a token refresh;
      // one whose user left is not registered at all.
      dizodi::detail::RequestCall(
          [weak = weak_from_this(), run] {
            const auto self = weak.lock();
            return !self || !self->registering_.count(run);
          },
          addSession_));
}

void KVXMeshNetworkHelper::publishDeviceJoinedSync(const KVXDevice& onHub, const std::vector<KVXDevice>& devices,
                                                   dizodi::Completion<KVXDevice> completion,
                                                   const std::function<void(std::int64_t)>& progress) {
  std::vector<std::string> ids;
  // A record without a uuid still takes its place in the list, as an empty string.
  for (const auto& d : devices) ids.push_back(d.uuid.value_or(""));
  auto message = KVXSyncMessage::make(ids);
  auto topic = links_.control ? links_.control->commandTopic({"dev", onHub.uuid.value_or(""), "cmd"}) : std::nullopt;
  // A topic exists only when links_.control does, so this test also guards the dereference below.
  if (message.ok() && topic) {
    links_.control->publish(*topic, message->payloadData);
  } else {
    // A line without a reason means that the topic was missing, not the frame.
    helperLog("device-joined sync not sent" + (message.ok() ? std::string() : ": " + message.error().description()));
  }
  if (progress) progress(96);
  if (completion) {
    // With no records the completion gets neither a record nor an error; registerDevice rules that
    // case out beforehand.
    completion(devices.empty() ? std::nullopt : std::optional<KVXDevice>(devices.front()), std::nullopt);
  }
}

// ---- locating ----

void KVXMeshNetworkHelper::locateDevice(const KVXMeshScannedDevice& device, const KVXDevice& onHub,
                                        std::function<void()> didStartLocating,
                                        std::function<void()> didFinishLocating) {
  hub = onHub;
  selectedScannedDevice = device;
  // Only the device is compared, not the engine's action, so locating the device being added keeps
  // that engine and its add goes on. An engine without a network manager is replaced even for the
  // same device.
  const bool keep = mesh && mesh->target && sameHandle(*mesh->target, device) && mesh->meshNetworkManager;
  if (!keep) {
    endAddOfEngine();
    closeMeshEngine();
    mesh = KVXMeshEngine::make(device, onHub, KVXMeshEngineAction::LocateDevice, meshAppKeyIndexes(device.productType),
                               nullptr);
    mesh->didStartedLocatingDeviceHandler = std::move(didStartLocating);
    // Copied, not moved, because the branch without a network still needs it.
    mesh->didClosedBearerHandler = didFinishLocating;
  }
  if (!mesh->networkAvailable) {
    helperLog("locate: the hub's mesh network is not available");
    // Posted rather than called, so the caller hears the end only after this method has returned.
    if (didFinishLocating) links_.queue->post(std::move(didFinishLocating));
    return;
  }
  if (mesh->bearer && mesh->bearer->isOpen()) {
    mesh->identify();
  } else {
    mesh->openBearer();
  }
}

// ---- firmware ----

KVXError KVXMeshNetworkHelper::cancelledUpdate() {
  return KVXError::custom("The update was cancelled", KVXErrorCode::unknow);
}

void KVXMeshNetworkHelper::replaceUpdater(std::shared_ptr<KVXMeshOTA> updater,
                                          std::function<void(const KVXError&)> abandon, const KVXError& why) {
  // The order matters: the new abandon closure and updater are in place before the old run is
  // told, so its completion sees the new state. A run that already finished is told too, but its
  // once-only completion ignores it.
  auto previous = std::exchange(abandonUpdate_, std::move(abandon));
  if (meshOTAHelper) meshOTAHelper->close();
  meshOTAHelper = std::move(updater);
  if (previous) previous(why);
}

void KVXMeshNetworkHelper::scanOTADevice(const KVXMeshScannedDevice& device, const KVXDevice& root,
                                         std::function<void(std::int64_t)> progress,
                                         dizodi::Completion<std::shared_ptr<Peripheral>> completion) {
  // Shared by the found, no-network, timeout and replaced paths; whichever comes first decides the
  // result.
  auto done = once(std::move(completion));
  replaceUpdater(
      KVXMeshOTA::make(
          ble_, root, device.peripheral, KVXMeshEngineAction::LocateDevice, std::nullopt,
          [done](std::shared_ptr<Peripheral> p) { done(std::move(p), std::nullopt); }, std::move(progress), nullptr),
      [done](const KVXError& why) { done(std::nullopt, why); });
  if (!meshOTAHelper->hasNetwork()) {
    meshOTAHelper->close();
    done(std::nullopt, KVXError::custom("createMeshNetwork failed", KVXErrorCode::unknow));
    return;
  }
  // Set before start, so the run cannot time out without a handler.
  meshOTAHelper->didTimeOut = [done] {
    done(std::nullopt, KVXError::custom("Timeout for request status", KVXErrorCode::unknow));
  };
  meshOTAHelper->start();
}

void KVXMeshNetworkHelper::startOTA(const KVXDevice& root, std::shared_ptr<Peripheral> peripheral,
                                    std::vector<std::uint8_t> otaData, std::function<void(std::int64_t)> progress,
                                    std::function<void(bool)> completion) {
  // One outcome, whether the run reports it or is ended.
  auto pending = std::make_shared<std::function<void(bool)>>(std::move(completion));
  // Emptied before reporting: if the completion starts another run, replaceUpdater calls this
  // closure again with false, and finds nothing to call.
  auto done = [pending](bool ok) {
    if (auto report = std::exchange(*pending, nullptr)) report(ok);
  };
  replaceUpdater(KVXMeshOTA::make(ble_, root, std::move(peripheral), KVXMeshEngineAction::OTA, std::move(otaData),
                                  nullptr, std::move(progress), done),
                 [done](const KVXError&) { done(false); });
  meshOTAHelper->start();
}

// Leaves both the updater and abandonUpdate_ empty, so a second cancel calls nobody.
void KVXMeshNetworkHelper::cancelOTA() { replaceUpdater(nullptr, nullptr); }

void KVXMeshNetworkHelper::cancelOTA(const KVXError& error) { replaceUpdater(nullptr, nullptr, error); }
