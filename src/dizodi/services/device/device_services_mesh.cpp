// The device service's Bluetooth Mesh operations: scans, locating, adding a
// node to a hub (with pause, resume and cancel) and firmware updates, on the
// mesh network helper; and the engine's reports passed on to meshDelegate.
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "dizodi/core/result.h"
#include "dizodi/platform/internal/library_queue.h"
#include "dizodi/platform/mesh/mesh_stack.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/device/internal/mesh_light.h"
#include "dizodi/records/home/group.h"
#include "dizodi/records/home/location.h"
#include "dizodi/messages/hub_status_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/ble/scan_rules.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/device/internal/ble_objects.h"
#include "dizodi/services/device/internal/device_service_state.h"
#include "dizodi/services/mesh/mesh_network_helper.h"

namespace {

using dizodi::device::BleObjects;
using dizodi::device::endGone;
using dizodi::device::endingWithSession;
using dizodi::device::isMeshLight;
using dizodi::device::withBleObjects;
using Peripheral = dizodi::platform::ble::Peripheral;

// How long addMeshDevice gives the hub to report its status before the add fails.
constexpr std::int64_t kHubStatusSeconds = 5;
// The time limit of the proxy scan that opens scanOTADeviceWith; the helper's own scan afterwards
// is not covered by it.
constexpr std::int64_t kOtaScanSeconds = 60;

// Whether there is a mesh stack and a Bluetooth central to run it on.
bool meshBackend(BleObjects& parts) { return dizodi::platform::mesh::meshStack() && parts.ble()->centralManager(); }

KVXError bluetoothUnavailable(BleObjects& parts) {
  return dizodi::ble::bluetoothUnavailableError(dizodi::ble::stateOf(parts.ble()->centralManager()));
}

// The pick rule: among devices stronger than the best so far (than -150
// without one), a mesh light or one at -59 dBm or better becomes the best.
std::optional<KVXMeshScannedDevice> pickMeshDevice(const std::vector<KVXMeshScannedDevice>& devices) {
  std::optional<KVXMeshScannedDevice> best;
  for (const auto& d : devices) {
    // The bar rises only when a device is picked. Take a non-light at -70, a light at -80 and a
    // non-light at -55: the first passes -150 but is too weak to be picked, the second becomes the
    // best, and the third beats -80 and reaches -59, so it wins. Equal strength keeps the earlier
    // device, and a device without a reading is skipped, so the best one has a reading to compare
    // with.
    if (!d.rssi || *d.rssi <= (best ? *best->rssi : -150)) continue;
    dizodi::ble::bleLog("rssi " + std::to_string(*d.rssi));
    if (isMeshLight(d.productType) || *d.rssi >= -59) best = d;
  }
  return best;
}

using dizodi::detail::once;

// Ticks every 3 seconds while `run` is the mesh pick run.
void scheduleMeshPick(const std::shared_ptr<BleObjects>& parts, std::uint64_t run,
                      dizodi::Completion<KVXMeshScannedDevice> report) {
  // Each tick is a single delayed call that arms the next one. The weak pointer lets the parts go
  // away while a tick is pending.
  parts->meshPick.tick = parts->queue()->postAfter(
      dizodi::device::PickTimer::kInterval, [weak = std::weak_ptr(parts), run, report = std::move(report)]() mutable {
        auto p = weak.lock();
        // A tick left over from a stopped or replaced run ends here without reporting. Its caller
        // is answered by the end of the scan, in startPickScan.
        if (!p || !p->meshPick.picking || p->meshPick.run != run) return;
        if (auto device = pickMeshDevice(p->scanService()->devices)) {
          p->meshPick.stop();
          p->scanService()->stopScan();
          report(std::move(*device), std::nullopt);
          return;
        }
        // Nothing suitable yet, so the same run looks again at the next interval. The scan's time
        // limit is what finally ends the waiting.
        scheduleMeshPick(p, run, std::move(report));
      });
}

// A single-device scan with the scanner's current kind and filter.
void startPickScan(const std::shared_ptr<BleObjects>& parts, std::int64_t timeout,
                   dizodi::Completion<KVXMeshScannedDevice> completion) {
  auto& pick = parts->meshPick;
  pick.stop();
  pick.picking = true;
  // The picking flag alone is not enough: a newer scan sets it again, and an old tick or scan
  // callback would take the new run for its own. The fresh number makes those see that they are
  // out of date.
  const auto run = ++pick.run;
  // Shared by the tick, which reports a pick, and by the scan's end, which reports an error or the
  // time-out. Whichever comes first is the result.
  auto report = once(std::move(completion));
  scheduleMeshPick(parts, run, report);
  // No device handler is passed, because the tick reads the scanner's device list itself.
  parts->scanService()->startScan(timeout, nullptr,
                                  [weak = std::weak_ptr(parts), run, report](
                                      std::optional<std::vector<KVXMeshScannedDevice>>, std::optional<KVXError> error) {
                                    auto p = weak.lock();
                                    const bool current = p && p->meshPick.picking && p->meshPick.run == run;
                                    // The error goes to this call's caller in any case, but the
                                    // pick timer is stopped only if it still belongs to this run.
                                    // Otherwise a late error would halt a newer scan.
                                    if (error) {
                                      if (current) p->meshPick.stop();
                                      report(std::nullopt, std::move(error));
                                      return;
                                    }
                                    if (current) {
                                      dizodi::ble::bleLog("Timeout");
                                      p->scanService()->stopScan();
                                      p->meshPick.stop();
                                    }
                                    // Also after a stop or a newer single-device scan: this call ends once.
                                    report(std::nullopt, KVXError::custom("Timeout", KVXErrorCode::requestTimeOut));
                                  });
}

// The device's root record in the selected location (its own uuid without rootUuid).
std::optional<KVXDevice> rootDevice(const KVXDataManager& cache, const KVXDevice& device) {
  // Without a selected location there is no answer, even if the device is known elsewhere in the
  // cache. Callers treat an empty result as "no root": scanOTADeviceWith falls back to the picked
  // peripheral and startOTAFor gives up.
  auto location = cache.selectedLocation();
  if (!location) return std::nullopt;
  const auto& wanted = device.rootUuid ? device.rootUuid : device.uuid;
  for (const KVXDevice& d : location->allDevicesInLocation()) {
    if (d.uuid == wanted) return d;
  }
  return std::nullopt;
}

// The engine's reports: progress and the device-information question go to
// meshDelegate, the end to the helper (a node) or to the add's end (an error).
class MeshEngineReports : public KVXMeshEngineDelegate {
 public:
  // Keeps plain references to the service and its cache. The life mark is there for answers from
  // the app that arrive after both are gone.
  MeshEngineReports(KVXDeviceServices& service, KVXDataManager& cache,
                    std::shared_ptr<dizodi::platform::Scheduler> queue, dizodi::detail::ServiceMark life)
      : service_(service), cache_(cache), queue_(std::move(queue)), life_(std::move(life)) {}

  void didFinishConfigNode(const std::optional<dizodi::platform::mesh::Node>& node,
                           const std::optional<KVXError>& error) override {
    auto helper = service_.meshHelper();
    // A configured node is not yet the end of the add: the helper carries on from here. Only
    // failures are reported as an end below.
    if (node && !error) {
      helper->didProvisionNode(node);
      return;
    }
    // The engine's message is kept but its code becomes unknow. A report with neither node nor
    // error gets the general text.
    auto reported =
        KVXError::custom(error ? error->message() : "An error occurred, please try again later", KVXErrorCode::unknow);
    // The completion of a running add also informs meshDelegate, through the end built in
    // addMeshDevice. The delegate is therefore called directly only when no such completion is
    // set, or it would hear of the failure twice.
    if (helper->didFinishAddDeviceToMeshCompletion) {
      helper->didFinishAddDeviceToMeshCompletion(std::nullopt, std::move(reported));
    } else if (auto d = service_.meshDelegate()) {
      d->didFinishAddMeshDevice(std::nullopt, std::move(reported));
    }
  }

  void didUpdateProgessing(std::int64_t percent) override {
    if (auto d = service_.meshDelegate()) d->didUpdateProgessing(percent);
  }

  void didProvisioningSuccess(std::function<void(std::optional<std::int64_t>)> groupAddressHandler) override {
    auto d = service_.meshDelegate();
    if (!d) {
      // Nobody to ask: the group the device was scanned with.
      groupAddressHandler(std::nullopt);
      return;
    }
    // The app holds a callback it could call more than once. All copies of it share this flag, and
    // the first answer is the one that counts.
    auto asked = std::make_shared<bool>(false);
    d->didProvisioningSuccess([this, asked, handler = std::move(groupAddressHandler)](
                                  std::optional<std::string> label, std::optional<std::string> groupId) {
      dizodi::detail::runOnQueue(
          *queue_, [this, life = life_, asked, handler, label = std::move(label), groupId = std::move(groupId)] {
            // The app may answer after the service (and these reports) went.
            if (life.gone() || std::exchange(*asked, true)) return;
            auto helper = service_.meshHelper();
            std::shared_ptr<KVXGroup> group;
            // An id that no cached group has leaves the group null, and the handler then gets no
            // address, just as when there is no delegate to ask.
            for (const auto& g : cache_.groupList()) {
              if (g && g->uuid == groupId) {
                group = g;
                break;
              }
            }
            // The two fields differ: a missing label keeps the one the scanned device had, whereas
            // the group is overwritten even by null.
            if (auto& scanned = helper->selectedScannedDevice) {
              if (label) scanned->deviceLabel = label;
              scanned->group = group;
            }
            handler(group ? group->elementID : std::nullopt);
          });
    });
  }

 private:
  KVXDeviceServices& service_;
  KVXDataManager& cache_;
  std::shared_ptr<dizodi::platform::Scheduler> queue_;
  // The service's: these reports go with it.
  dizodi::detail::ServiceMark life_;
};

}  // namespace

namespace dizodi::device {

// Ties the Bluetooth runs to the user session that started them. When the session ends, runs are
// stopped and the adds still open, whether waiting for a hub or already with the helper, end with
// the session's error. Calling it before each run is cheap, as one live watch serves them all.
void watchBluetoothRunsSession(const std::shared_ptr<BleObjects>& parts, const dizodi::detail::SessionScope& session) {
  // A watch on a session that is still running is kept. After that session has ended, the next run
  // installs a new one.
  if (parts->meshAddsSessionWatch && parts->meshAddsSession && !parts->meshAddsSession->ended()) return;
  parts->meshAddsSession = session;
  // The watch is stored in the parts themselves, so the callback refers to them weakly in order
  // not to keep them alive.
  parts->meshAddsSessionWatch = session.whenEnded([weak = std::weak_ptr(parts)] {
    auto p = weak.lock();
    if (!p) return;
    p->endSessionRuns(dizodi::detail::SessionScope::endedError());
    std::vector<dizodi::Completion<KVXDevice>> ending;
    // The map is emptied before any completion runs. A hub answer arriving later no longer finds
    // its run and starts nothing.
    for (auto& [run, finish] : std::exchange(p->meshAddsAwaitingHub, {})) ending.push_back(std::move(finish));
    // Looks at a helper that already exists and does not create one merely to find it without
    // adds.
    if (const auto& helper = p->existingMeshHelper()) {
      for (auto& completion : helper->takeAdds()) ending.push_back(std::move(completion));
    }
    if (ending.empty()) return;
    // The completions are posted rather than called here, so app code does not run in the middle
    // of the session's end.
    p->queue()->post([ending = std::move(ending)] {
      for (const auto& end : ending) end(std::nullopt, dizodi::detail::SessionScope::endedError());
    });
  });
}

}  // namespace dizodi::device

std::shared_ptr<KVXMeshNetworkHelper> KVXDeviceServices::meshHelper() {
  return state_->bleObjects->meshHelper(context_.hub.control);
}

// Built at first use and then reused, so the engine and the helper are given the same delegate
// object for the life of the service.
std::shared_ptr<KVXMeshEngineDelegate> KVXDeviceServices::meshEngineReports() {
  if (!meshEngineReports_)
    meshEngineReports_ = std::make_shared<MeshEngineReports>(*this, context_.cache, context_.queue, life_.mark());
  return meshEngineReports_;
}

// ---- scans ----

void KVXDeviceServices::scanAvailableBleDevices(std::optional<KVXProductType> deviceType, std::int64_t timeout,
                                                KVXBLEScanService::DevicesHandler didDetectedDevicesHandler,
                                                dizodi::Completion<std::vector<KVXMeshScannedDevice>> completion) {
  const auto serviceCall = life_.call();
  // The work may find the parts gone, which arrives as a null pointer and ends the call. With a
  // non-null pointer the parts are alive, so locking the weak pointer inside gives them back;
  // capturing them strongly would prolong their life instead.
  withBleObjects(state_->bleObjects, [this, parts = std::weak_ptr(state_->bleObjects), deviceType, timeout,
                                      handler = std::move(didDetectedDevicesHandler),
                                      completion = std::move(completion)](BleObjects* p) mutable {
    if (!p) return endGone(completion);
    // The filter belongs to the shared scanner and stays until it is set again, so it is written
    // for each scan, even when no type is given.
    p->scanService()->setProductType(deviceType);
    p->scanService()->startScan(
        timeout, std::move(handler),
        endingWithSession(parts.lock(), dizodi::detail::SessionScope(context_), std::move(completion)));
  });
}

void KVXDeviceServices::scanAvailableBleDevice(std::int64_t timeout,
                                               dizodi::Completion<KVXMeshScannedDevice> completion) {
  const auto serviceCall = life_.call();
  withBleObjects(state_->bleObjects, [this, parts = std::weak_ptr(state_->bleObjects), timeout,
                                      completion = std::move(completion)](BleObjects* p) mutable {
    if (!p) return endGone(completion);
    // Kind and filter are set before startPickScan, which scans with whatever the scanner holds at
    // that moment. Clearing the product type removes the filter a previous scan may have left.
    p->scanService()->scanType.value = KVXBleDeviceScanType::unprovision{};
    p->scanService()->setProductType(std::nullopt);
    startPickScan(parts.lock(), timeout,
                  endingWithSession(parts.lock(), dizodi::detail::SessionScope(context_), std::move(completion)));
  });
}

void KVXDeviceServices::scanMeshBleDeviceWith(std::optional<std::string> productId, std::int64_t timeout,
                                              dizodi::Completion<KVXMeshScannedDevice> completion) {
  const auto serviceCall = life_.call();
  withBleObjects(state_->bleObjects, [this, parts = std::weak_ptr(state_->bleObjects), productId = std::move(productId),
                                      timeout, completion = std::move(completion)](BleObjects* p) mutable {
    if (!p) return endGone(completion);
    // The running scan is stopped before its kind changes from under it. The proxy kind carries
    // the product id to look for.
    p->scanService()->stopScan();
    p->scanService()->scanType.value = KVXBleDeviceScanType::proxy{std::move(productId)};
    p->scanService()->setProductType(std::nullopt);
    startPickScan(parts.lock(), timeout,
                  endingWithSession(parts.lock(), dizodi::detail::SessionScope(context_), std::move(completion)));
  });
}

void KVXDeviceServices::stopScanBleDevice() {
  withBleObjects(state_->bleObjects, [](BleObjects& p) {
    p.scanService()->stopScan();
    p.scanService()->setProductType(std::nullopt);
    // Ends the pick as well, so that a pending tick does not go on choosing from the device list
    // of a stopped scan.
    p.meshPick.stop();
  });
}

// ---- locating ----

void KVXDeviceServices::locateMeshDevice(const KVXMeshScannedDevice& device, const KVXDevice& hub,
                                         std::function<void()> didStartLocating,
                                         std::function<void()> didFinishLocating) {
  withBleObjects(state_->bleObjects, [this, device, hub, started = std::move(didStartLocating),
                                      finished = std::move(didFinishLocating)](BleObjects* p) mutable {
    // There is no error parameter to use here, so the reason is logged and the finish handler
    // alone is called; the start handler stays silent.
    if (!p || !meshBackend(*p)) {
      if (p) dizodi::ble::bleLog(bluetoothUnavailable(*p).message());
      if (finished) finished();
      return;
    }
    // Registered before the helper begins, so the end of the session also reaches this run.
    dizodi::device::watchBluetoothRunsSession(state_->bleObjects, dizodi::detail::SessionScope(context_));
    meshHelper()->locateDevice(device, hub, std::move(started), std::move(finished));
  });
}

void KVXDeviceServices::stopLocateDevice() {
  withBleObjects(state_->bleObjects, [this](BleObjects&) {
    auto engine = meshHelper()->mesh;
    if (!engine) return;
    // Closes the two connections but leaves the engine in place. With no engine there is nothing
    // to stop.
    if (engine->bearer) engine->bearer->close();
    if (engine->proxy) engine->proxy->close();
  });
}

// ---- adding ----

void KVXDeviceServices::addMeshDevice(const KVXMeshScannedDevice& device, const KVXDevice& toHub,
                                      std::function<void(std::int64_t)> didUpdateProgessing,
                                      dizodi::Completion<KVXDevice> completion) {
  // The add goes through three holders. First its end sits in meshAddsAwaitingHub while the hub is
  // asked for its status, then the hub's answer hands it to the helper, and finally the helper or
  // the engine's reports call it. At each stage a session end can find it and finish it.
  const auto serviceCall = life_.call();
  withBleObjects(state_->bleObjects, [this, parts = std::weak_ptr(state_->bleObjects), device, toHub,
                                      progress = std::move(didUpdateProgessing),
                                      completion = std::move(completion)](BleObjects* present) mutable {
    if (!present) return endGone(completion);
    BleObjects& p = *present;
    // The end of this add, once: meshDelegate, then the completion.
    auto finish = once<KVXDevice>(
        [this, completion = std::move(completion)](std::optional<KVXDevice> d, std::optional<KVXError> e) {
          // The delegate gets the values before they are moved into the completion; the other way
          // round it would see emptied ones.
          if (auto md = meshDelegate()) md->didFinishAddMeshDevice(d, e);
          if (completion) completion(std::move(d), std::move(e));
        });
    // This refusal and the next come before the add is entered in the map or the session is
    // watched, so there is nothing to take back.
    if (!meshBackend(p)) return finish(std::nullopt, bluetoothUnavailable(p));
    // A product type without application key indexes is turned down here, before the hub is asked
    // anything.
    if (meshAppKeyIndexes(device.productType).empty()) {
      return finish(std::nullopt, KVXError::custom("Product Id unsupported", KVXErrorCode::bleDeviceUnSupportForAdd));
    }
    auto helper = meshHelper();
    // An engine left from earlier work gets the delegate now. If there is none yet, addDevice is
    // passed the same object further down.
    if (helper->mesh) helper->mesh->delegate = meshEngineReports();
    // The status callback can come several times, for instance with another hub's status. This
    // flag makes the first error or the first matching answer decide.
    auto started = std::make_shared<bool>(false);
    // The registration after the steps on the hub and on Bluetooth belongs
    // to the user who started the add.
    const dizodi::detail::SessionScope scope(context_);
    const auto& session = scope.mark();
    dizodi::device::watchBluetoothRunsSession(parts.lock(), scope);
    // Until its hub answers, the add ends with the parts (or the session).
    const auto run = ++p.meshAddRuns;
    p.meshAddsAwaitingHub.emplace(run, finish);
    getHubsStatus({toHub}, helper->mesh, kHubStatusSeconds,
                  [this, parts, run, started, session, device, hub = toHub, progress = std::move(progress), finish](
                      std::optional<KVXNetworkStatusMessage> status, std::optional<KVXError> error) mutable {
                    auto q = parts.lock();
                    // An add ended meanwhile (its parts or its session gone) starts nothing.
                    if (*started || !q || !q->meshAddsAwaitingHub.count(run)) return;
                    if (error) {
                      // Taken out before the end is called, so that the session watch cannot find
                      // the same add again.
                      q->meshAddsAwaitingHub.erase(run);
                      // No answer of the hub in time.
                      *started = true;
                      finish(std::nullopt, std::move(error));
                      return;
                    }
                    // An answer from another hub, or an empty one, changes nothing: the entry
                    // stays and the wait continues.
                    if (!status || status->uuid != hub.uuid) return;
                    *started = true;
                    q->meshAddsAwaitingHub.erase(run);
                    // The hub's next free address goes to the engine through the record.
                    if (!hub.meshStatus) hub.meshStatus = std::make_shared<KVXNetworkStatusMessage>();
                    // An answer with next address 12 stores 12 and marks the hub available. One
                    // without an address keeps the stored number but marks the hub unavailable, so
                    // the flag has to be read along with the address.
                    if (status->nextAddress) hub.meshStatus->nextAddress = status->nextAddress;
                    hub.meshStatus->isAvailable = status->nextAddress.has_value();
                    // From here the helper holds the end of the add, and the session watch reaches
                    // it through takeAdds instead of the map. The session passed along is the one
                    // from the start of the add, not the one current when the hub answers.
                    meshHelper()->addDevice(device, hub, meshEngineReports(), progress, finish, session);
                  });
  });
}

void KVXDeviceServices::stopMeshAddProcess() {
  withBleObjects(state_->bleObjects, [this](BleObjects&) {
    auto engine = meshHelper()->mesh;
    // A second stop is ignored. Otherwise STOP itself would be saved as the backup status and a
    // resume would have no step to return to.
    if (!engine || engine->status == KVAddDeviceStatus::STOP) return;
    engine->backupStatus = engine->status;
    engine->status = KVAddDeviceStatus::STOP;
  });
}

void KVXDeviceServices::resumeMeshAddProcess() {
  withBleObjects(state_->bleObjects, [this](BleObjects&) {
    auto engine = meshHelper()->mesh;
    // Resuming makes sense only after a stop; in any other state the backup status may be out of
    // date and the configuration is already running.
    if (!engine || engine->status != KVAddDeviceStatus::STOP) return;
    // The saved status is put back before the configuration is started again, so that it continues
    // from the step at which it was stopped.
    engine->status = engine->backupStatus;
    engine->runConfiguration();
  });
}

// Cancelling takes two steps: the node is told to reset, and the add ends when that message has
// been sent. Until then the engine stays open, because the message travels over its connection.
void KVXDeviceServices::cancelMeshAddProcess() {
  withBleObjects(state_->bleObjects, [this](BleObjects&) {
    auto helper = meshHelper();
    auto engine = helper->mesh;
    if (!engine) return;
    // Set before resetNode so that the notice cannot be missed. The helper owns the engine and the
    // engine keeps this handler, so a strong pointer to the helper would hold both in a cycle.
    engine->didSendResetNodeMessage = [weak = std::weak_ptr(helper)] {
      auto h = weak.lock();
      // If the engine has been closed in the meantime there is nothing left to cancel, and no
      // second end is reported.
      if (!h || !h->mesh) return;
      h->closeMeshEngine();
      // The add ends here: its delegate and completion hear it once.
      if (h->didFinishAddDeviceToMeshCompletion) {
        h->didFinishAddDeviceToMeshCompletion(std::nullopt,
                                              KVXError::custom("The add was cancelled", KVXErrorCode::unknow));
      }
    };
    engine->resetNode();
  });
}

// ---- firmware ----

void KVXDeviceServices::scanOTADeviceWith(const KVXDevice& device,
                                          std::function<void(std::int64_t)> didUpdateProgessing,
                                          dizodi::Completion<std::shared_ptr<Peripheral>> completion) {
  // Finds the device to update in two steps: a proxy scan picks a nearby node of the same product,
  // and the helper then uses that node and the root record to look for the update peripheral.
  // Missing Bluetooth ends it before either step.
  const auto serviceCall = life_.call();
  withBleObjects(state_->bleObjects, [this, device, progress = std::move(didUpdateProgessing),
                                      completion = once(std::move(completion))](BleObjects* p) mutable {
    if (!p) return endGone(completion);
    if (!meshBackend(*p)) return completion(std::nullopt, bluetoothUnavailable(*p));
    // Goes through the public scan, so a scan in progress is stopped and the scanner's kind and
    // filter are replaced.
    scanMeshBleDeviceWith(device.productID, kOtaScanSeconds,
                          [this, device, progress, completion](std::optional<KVXMeshScannedDevice> picked,
                                                               std::optional<KVXError> error) {
                            if (!picked) return completion(std::nullopt, std::move(error));
                            auto root = rootDevice(context_.cache, device);
                            // Without a root record in the selected location the helper's step is
                            // skipped, and the picked node's own peripheral is the result.
                            if (!root) return completion(picked->peripheral, std::nullopt);
                            // Reported between the two steps, after the pick and before the helper
                            // starts its own search.
                            if (progress) progress(-3);
                            dizodi::device::watchBluetoothRunsSession(state_->bleObjects,
                                                                      dizodi::detail::SessionScope(context_));
                            meshHelper()->scanOTADevice(*picked, *root, progress, completion);
                          });
  });
}

void KVXDeviceServices::startOTAFor(const KVXDevice& device, std::shared_ptr<Peripheral> with,
                                    std::vector<std::uint8_t> otaData,
                                    std::function<void(std::int64_t)> didUpdateProgessing,
                                    std::function<void(bool)> completion) {
  const auto serviceCall = life_.call();
  withBleObjects(state_->bleObjects, [this, device, with = std::move(with), otaData = std::move(otaData),
                                      progress = std::move(didUpdateProgessing),
                                      completion = std::move(completion)](BleObjects* p) mutable {
    // Missing parts, missing Bluetooth and a device without a root record in the selected location
    // all lead to the same false, as the completion has no room for a reason.
    auto root = p && meshBackend(*p) ? rootDevice(context_.cache, device) : std::nullopt;
    if (!root) {
      if (completion) completion(false);
      return;
    }
    // Watched before the update starts, so that the end of the session also ends a transfer in
    // progress.
    dizodi::device::watchBluetoothRunsSession(state_->bleObjects, dizodi::detail::SessionScope(context_));
    meshHelper()->startOTA(*root, std::move(with), std::move(otaData), std::move(progress), std::move(completion));
  });
}

void KVXDeviceServices::cancelOTAProgress() {
  withBleObjects(state_->bleObjects, [this](BleObjects& p) {
    // The first three steps end the search phase and the last one the update itself, so a cancel
    // works whichever of the two is running.
    p.scanService()->stopScan();
    p.scanService()->setProductType(std::nullopt);
    p.meshPick.stop();
    meshHelper()->cancelOTA();
  });
}
