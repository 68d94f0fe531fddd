// The device service's Wi-Fi+BLE operations: scanning for the maker's
// devices, their setup and the certificate updates.
#include <utility>

#include "dizodi/platform/scheduler.h"
#include "dizodi/records/ble/sarn_certificates.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/cache/session_scope.h"
#include "dizodi/services/ble/scan_rules.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/device/internal/device_service_state.h"

namespace dizodi::device {

// Built on the first call and kept. The other accessors follow the same pattern and take this
// one's result, so whichever is asked first also creates the Bluetooth instance, and all of them
// share it. The result is a reference to the member: a caller that must keep the object past a
// replacement needs its own copy of the shared pointer.
const std::shared_ptr<KVXBleInstance>& BleObjects::ble() {
  if (!ble_) ble_ = std::make_shared<KVXBleInstance>(platform::bluetoothAdapter());
  return ble_;
}

const std::shared_ptr<KVXBLEScanService>& BleObjects::scanService() {
  if (!scanService_) scanService_ = std::make_shared<KVXBLEScanService>(ble(), *links_.cache, links_.queue);
  return scanService_;
}

const std::shared_ptr<KVXSarnBleHelper>& BleObjects::sarn() {
  if (!sarn_) sarn_ = std::make_shared<KVXSarnBleHelper>(ble(), links_);
  return sarn_;
}

const std::shared_ptr<KVXSarnBleUpdateCertificateHelper>& BleObjects::certificateUpdater() {
  if (!certificateUpdater_) {
    certificateUpdater_ = std::make_shared<KVXSarnBleUpdateCertificateHelper>(ble(), *links_.cache, links_.queue);
  }
  return certificateUpdater_;
}

// `control` counts on the call that builds the helper. Later calls return the existing helper and
// ignore the argument, so a different control helper passed then has no effect.
const std::shared_ptr<KVXMeshNetworkHelper>& BleObjects::meshHelper(
    const std::shared_ptr<KVXDeviceControlHelper>& control) {
  if (!meshHelper_) {
    meshHelper_ = std::make_shared<KVXMeshNetworkHelper>(
        ble(), scanService(), mesh::MeshHelperLinks{links_.cache, control, links_.addDevices, links_.queue});
  }
  return meshHelper_;
}

// Cancels by putting a new helper in place of the old one. Nothing set on the old object, such as
// its delegate, product filter or device list, is copied over, so the next setup starts from a
// fresh state. A helper is created here even if there was none to cancel.
void BleObjects::replaceSarn() {
  if (sarn_) {
    sarn_->cancelConfig();
    sarn_->stopScan();
  }
  // A closure handed to the app earlier looks this member up when it is called. Clearing it makes
  // a late choice of network do nothing instead of reaching the cancelled setup.
  wifiSelectionHandler = nullptr;
  sarn_ = std::make_shared<KVXSarnBleHelper>(ble(), links_);
}

// Ends everything under way, whatever session it belongs to, the setup and the mesh adds included.
// It tests the members directly instead of going through the accessors, so ending the runs does
// not build helpers that were not in use.
void BleObjects::endRuns(const KVXError& error) {
  // A scan lives on to its time-out, but hands out nothing more; a scan's
  // completion held by its session ends now, once.
  if (scanService_) scanService_->stopScan();
  if (sarn_) sarn_->stopScan();
  sarnPick.stop();
  // The list is taken out of the member before the completions run. A completion that begins
  // another scan then adds to a new, empty list, not to the one being walked.
  for (auto& scan : std::exchange(sessionScans, {})) scan.end(error);
  if (sarn_) sarn_->cancelConfig(error);
  if (certificateUpdater_) certificateUpdater_->cancelUpdate(error);
  // Emptied before the calls for the same reason as the scans above. Each add still waiting for
  // its hub ends with no device and the error.
  for (auto& [run, finish] : std::exchange(meshAddsAwaitingHub, {})) finish(std::nullopt, error);
  if (meshHelper_) {
    meshHelper_->endAdd(error);
    meshHelper_->cancelOTA();        // an update under way ends once, as failed
    meshHelper_->closeMeshEngine();  // a locate under way ends once
  }
}

// The narrower counterpart of endRuns: it ends session scans, a certificate update, a mesh
// firmware update and a locate. A setup in progress and pending mesh adds are left alone.
void BleObjects::endSessionRuns(const KVXError& error) {
  // Entries whose `alive` token has expired need no ending, so they are dropped first. If that
  // empties the list, the stops below are skipped, and a scan not recorded here runs on
  // undisturbed.
  std::erase_if(sessionScans, [](const SessionScan& scan) { return scan.alive.expired(); });
  if (!sessionScans.empty()) {
    if (scanService_) scanService_->stopScan();
    meshPick.stop();
    if (sarn_) sarn_->stopScan();
    sarnPick.stop();
    // Comes after the stops: a completion may begin a new scan at once, and stopping afterwards
    // would take that one down as well.
    for (auto& scan : std::exchange(sessionScans, {})) scan.end(error);
  }
  if (certificateUpdater_) certificateUpdater_->cancelUpdate(error);
  if (meshHelper_) {
    meshHelper_->cancelOTA(error);
    meshHelper_->closeMeshEngine();  // a locate under way ends once
  }
}

}  // namespace dizodi::device

namespace {

using dizodi::device::BleObjects;

// The strongest device with an RSSI above -150 (the earlier of equals).
std::optional<KVXMeshScannedDevice> strongest(const std::vector<KVXMeshScannedDevice>& devices) {
  // Starting at -150 means that a device at or below that value does not count. For readings of
  // -70, -55, none and -55 the best goes from -150 to -70 to -55; the device without a reading is
  // skipped, and the last one loses because -55 is not greater than -55. The second device is
  // picked. If nothing qualifies, the result is empty.
  std::int64_t best = -150;
  std::optional<KVXMeshScannedDevice> picked;
  for (const auto& d : devices) {
    if (d.rssi && *d.rssi > best) {
      best = *d.rssi;
      picked = d;
      dizodi::ble::bleLog("strongest so far: " + std::to_string(best));
    }
  }
  return picked;
}

using dizodi::device::endGone;
using dizodi::device::endingWithSession;
using dizodi::device::withBleObjects;

// Ticks every 3 seconds while `run` is the pick run, offering the strongest
// device to `picked`.
void schedulePick(const std::shared_ptr<BleObjects>& parts, std::uint64_t run,
                  std::function<void(KVXMeshScannedDevice)> picked) {
  // A one-shot timer that posts its successor itself, so ticks do not pile up if one is late. It
  // holds the objects weakly, because a pending tick must not keep them alive.
  parts->sarnPick.tick = parts->queue()->postAfter(
      dizodi::device::PickTimer::kInterval, [weak = std::weak_ptr(parts), run, picked = std::move(picked)]() mutable {
        auto p = weak.lock();
        // The run number catches a tick that outlived its scan. If a tick was posted for run 4 and
        // a newer scan has made the number 5, `picking` is true again but 5 is not 4, so the old
        // tick returns without picking or posting another.
        if (!p || !p->sarnPick.picking || p->sarnPick.run != run) return;
        if (auto device = strongest(p->sarn()->devices)) {
          // The pick is ended before the scan is stopped, so the scan's own end finds no pick left
          // to time out.
          p->sarnPick.stop();
          p->sarn()->stopScan();
          // Called last, with the timer and the scan already stopped. The receiver can therefore
          // start a new scan from inside this call without this tick stopping it.
          picked(std::move(*device));
          return;
        }
        // No usable device yet: try again under the same run number. The callback can be moved on
        // because this tick has no further use for it, which is why the lambda is mutable.
        schedulePick(p, run, std::move(picked));
      });
}

}  // namespace

// One scan serves both callbacks. `completion` gets the first device as soon as a list has one,
// while the scan goes on; `didDetectedDevicesHandler` gets the full list when the scan ends.
void KVXDeviceServices::scanAvailableSarnDevices(
    std::optional<KVXProductType> deviceType, std::int64_t timeout,
    dizodi::Completion<std::vector<KVXMeshScannedDevice>> didDetectedDevicesHandler,
    dizodi::Completion<KVXMeshScannedDevice> completion) {
  const auto serviceCall = life_.call();
  withBleObjects(state_->bleObjects, [this, life = life_.mark(), owner = std::weak_ptr(state_->bleObjects), deviceType,
                                      timeout, handler = std::move(didDetectedDevicesHandler),
                                      completion = std::move(completion)](BleObjects* parts) mutable {
    // Queued: the service may have gone before it runs. Both completions end.
    if (!parts || life.gone()) {
      endGone(handler);
      return endGone(completion);
    }
    // Both completions end with the session the scan begins in.
    const dizodi::detail::SessionScope session(context_);
    // Both are wrapped with the same scope object, and before anything is handed to the scan, so
    // the callbacks built below hold the wrapped forms and not the app's bare ones.
    handler = endingWithSession(owner.lock(), session, std::move(handler));
    completion = endingWithSession(owner.lock(), session, std::move(completion));
    const auto& sarn = parts->sarn();
    // The helper is shared by successive scans, so both filter fields are written each time.
    // Leaving one out would let the filter of an earlier scan stay in place. Without a product
    // type the ids of the whole catalogue are used.
    sarn->productType = deviceType;
    sarn->allProductIds = deviceType ? getListProductIdOf(*deviceType) : dizodi::ble::allCatalogueProductIds();
    // `completion` hears once: of the first device found, or of the error.
    auto first = std::make_shared<dizodi::Completion<KVXMeshScannedDevice>>(std::move(completion));
    // The holder is emptied before the call, so a second report, even one made from inside the
    // first, finds nothing to call. Both scan callbacks share it through `first`. An empty
    // completion is accepted too.
    auto once = [first](std::optional<KVXMeshScannedDevice> d, std::optional<KVXError> e) {
      if (auto c = std::exchange(*first, nullptr)) c(std::move(d), std::move(e));
    };
    sarn->startScan(
        timeout,
        [once](std::optional<std::vector<KVXMeshScannedDevice>> list, std::optional<KVXError>) {
          // An empty list is passed over, so `completion` keeps waiting for a real device. It
          // receives the front of the list, not the strongest signal. Errors are left to the end
          // callback below.
          if (list && !list->empty()) once(list->front(), std::nullopt);
        },
        [once, handler = std::move(handler)](std::optional<std::vector<KVXMeshScannedDevice>> list,
                                             std::optional<KVXError> error) {
          if (error) {
            once(std::nullopt, error);
          } else {
            // The scan ended without an error. If a device was reported earlier, `once` is already
            // used up and this goes nowhere; otherwise "Timeout" is what `completion` hears.
            once(std::nullopt, KVXError::custom("Timeout", KVXErrorCode::requestTimeOut));
          }
          // The handler gets the scan's own list and error. The "Timeout" made above is for
          // `completion` alone, so a scan that runs its full time is not turned into a failure for
          // the handler.
          if (handler) handler(std::move(list), std::move(error));
        });
  });
}

// Two things can end this call: a timer tick that picks the strongest device, or the end of the
// scan. Both go through the same one-time report, so whichever comes first decides the result and
// the other is ignored.
void KVXDeviceServices::scanAvailableSarnDevice(std::int64_t timeout,
                                                dizodi::Completion<KVXMeshScannedDevice> completion) {
  const auto serviceCall = life_.call();
  withBleObjects(state_->bleObjects, [this, life = life_.mark(), owner = std::weak_ptr(state_->bleObjects), timeout,
                                      completion = std::move(completion)](BleObjects* p) mutable {
    // Queued: the service may have gone before it runs.
    if (!p || life.gone()) return endGone(completion);
    const auto parts = owner.lock();
    completion = endingWithSession(parts, dizodi::detail::SessionScope(context_), std::move(completion));
    const auto& sarn = p->sarn();
    // Clears a product type that an earlier filtered scan may have left on the shared helper; this
    // scan accepts the whole catalogue.
    sarn->productType = std::nullopt;
    sarn->allProductIds = dizodi::ble::allCatalogueProductIds();
    // A new pick scan ends the pick timer of an earlier one.
    p->sarnPick.stop();
    // Set after the stop above, which ends picking. Raising the run number then disowns callbacks
    // of earlier scans: if it was 2, this scan is run 3, and a tick or scan end that captured 2 no
    // longer matches.
    p->sarnPick.picking = true;
    const auto run = ++p->sarnPick.run;
    auto once = std::make_shared<dizodi::Completion<KVXMeshScannedDevice>>(std::move(completion));
    auto report = [once](std::optional<KVXMeshScannedDevice> d, std::optional<KVXError> e) {
      if (auto c = std::exchange(*once, nullptr)) c(std::move(d), std::move(e));
    };
    // Armed before the scan starts. If the scan fails at once, its end callback then finds a pick
    // it can stop; in the reverse order a timer would be armed for a scan that is already over.
    schedulePick(parts, run, [report](KVXMeshScannedDevice d) { report(std::move(d), std::nullopt); });
    // No list callback is passed, since the ticks read the helper's `devices` themselves.
    sarn->startScan(timeout, nullptr,
                    [weak = std::weak_ptr(parts), run, report](std::optional<std::vector<KVXMeshScannedDevice>>,
                                                               std::optional<KVXError> error) {
                      auto q = weak.lock();
                      // False once a device was picked, the app stopped the pick, a newer scan
                      // took over or the objects are gone. It decides whether this callback may
                      // touch the shared timer and scan, which by then can belong to another run.
                      // The completion is this scan's own, so it is reported to in every case.
                      const bool stillPicking = q && q->sarnPick.picking && q->sarnPick.run == run;
                      if (error) {
                        if (stillPicking) q->sarnPick.stop();
                        report(std::nullopt, std::move(error));
                        return;
                      }
                      // Nothing picked by the end of the scan (also when the app
                      // stopped it or a newer pick scan took over): "Timeout".
                      if (stillPicking) {
                        dizodi::ble::bleLog("Timeout");
                        q->sarn()->stopScan();
                        q->sarnPick.stop();
                      }
                      // Does nothing after a successful pick, because the tick has already used up
                      // the one-time report.
                      report(std::nullopt, KVXError::custom("Timeout", KVXErrorCode::requestTimeOut));
                    });
  });
}

// Does not call the completion itself; a pick scan still reports "Timeout" from its end callback.
// The timer has to be stopped as well as the scan, or the next tick could still pick from the
// devices listed so far.
void KVXDeviceServices::stopScanSarnDevice() {
  withBleObjects(state_->bleObjects, [](BleObjects& p) {
    p.sarn()->stopScan();
    p.sarnPick.stop();
  });
}

// ---- the setup ----

namespace {

// The delegate form's asker: the service's sarnDelegate behind the setup's delegate.
class DeviceInfoAsker : public KVXSarnBleHelperDelegate {
 public:
  // Keeps a plain reference, so the service must still exist whenever the setup calls this object.
  explicit DeviceInfoAsker(KVXDeviceServices& service) : service_(service) {}
  void didConnectDeviceSuccess(dizodi::SetDeviceInfoHandler handler) override {
    if (!service_.sarnDelegate()) {
      // The app dropped its delegate meanwhile: register without label or group.
      dizodi::ble::bleLog("no sarnDelegate to name the device: registering it unnamed");
      // The setup has to be answered even with nobody to ask. Two empty values let it carry on
      // with the registration.
      if (handler) handler(std::nullopt, std::nullopt);
      return;
    }
    service_.didConnectDeviceSuccess(std::move(handler));
  }

 private:
  KVXDeviceServices& service_;
};

// The closure handed to the app for its choice of network: on the queue, it
// calls the setup's own closure of the moment (none after a cancel).
KVXSarnBleHelper::WifiSelectionHandler selectionForwarder(const std::shared_ptr<BleObjects>& parts) {
  // Held weakly, so an app that stores this closure does not keep the Bluetooth objects alive with
  // it.
  return [weak = std::weak_ptr(parts)](std::string ssid, std::string password) {
    withBleObjects(weak.lock(), [ssid = std::move(ssid), password = std::move(password)](BleObjects& p) mutable {
      // The member is read when the app chooses, not when the closure is made. That way one
      // closure follows whatever setup is current.
      if (p.wifiSelectionHandler) p.wifiSelectionHandler(std::move(ssid), std::move(password));
    });
  };
}

}  // namespace

// The form with separate callbacks. `wifiSelectionHandler` is an output: it is filled in before
// this method returns, while the setup itself starts later on the queue.
void KVXDeviceServices::startConfigSarnDevice(
    const KVXMeshScannedDevice& device, std::function<void(std::int64_t)> didUpdateProgessing,
    std::function<void(const std::vector<KVXWifiInfo>&)> wifiScanCompletedHandler,
    std::function<void(std::string, std::string)>& wifiSelectionHandler,
    KVXSarnBleHelper::WifiErrorHandler wifiConnectErrorHandler,
    std::function<void(std::optional<KVXDevice>)> didCompletedHandler, std::function<void(KVXError)> didFailHandler) {
  const auto serviceCall = life_.call();
  wifiSelectionHandler = selectionForwarder(state_->bleObjects);
  withBleObjects(state_->bleObjects,
                 [device, progress = std::move(didUpdateProgessing), list = std::move(wifiScanCompletedHandler),
                  wifiError = std::move(wifiConnectErrorHandler), completed = std::move(didCompletedHandler),
                  failed = std::move(didFailHandler)](BleObjects* p) mutable {
                   // Folds the setup's single result into the app's two callbacks. On failure
                   // `failed` gets the error first and then `completed` is called with no device;
                   // on success `completed` alone is called, with the record. So `completed` marks
                   // the end either way.
                   auto finish = [completed = std::move(completed), failed = std::move(failed)](
                                     std::optional<KVXDevice> record, std::optional<KVXError> error) {
                     if (error && failed) failed(*error);
                     if (completed) completed(std::move(record));
                   };
                   // The setup cannot start without the objects, but the app still hears both
                   // callbacks, as for any other failure.
                   if (!p) return finish(std::nullopt, dizodi::device::serviceGone());
                   // The closure form names no device: it registers at once, whatever an
                   // earlier delegate-form setup left in place.
                   const auto& sarn = p->sarn();
                   sarn->delegate.reset();
                   // The closure given to the app above reads this same `wifiSelectionHandler`
                   // member, which is how its choice of network reaches the setup.
                   sarn->startConfig(device, std::move(progress), std::move(list), p->wifiSelectionHandler,
                                     std::move(wifiError), std::move(finish));
                 });
}

// The form that reports to `sarnDelegate`. The delegate is looked up when the queued work runs, so
// one set shortly after this call can still be found. If there is none, the setup is only logged
// as not started, as there is nobody to tell.
void KVXDeviceServices::startConfigSarnDevice(const KVXMeshScannedDevice& device) {
  withBleObjects(state_->bleObjects, [this, device](BleObjects& p) {
    const auto app = sarnDelegate();
    if (!app) {
      dizodi::ble::bleLog("the setup was not started: no sarnDelegate is set");
      return;
    }
    // The product must be in the cached list and have an id. This is checked before the helper is
    // touched, so an unsupported device is refused without disturbing the helper's delegate.
    const auto model = device.product(context_.cache.productList());
    if (!model || !model->productID) {
      dizodi::ble::bleLog("Product Id unsupported");
      app->didFinishAddSarnDevice(std::nullopt,
                                  KVXError::custom("Product Id unsupported", KVXErrorCode::bleDeviceUnSupportForAdd));
      return;
    }
    // One asker is enough for all setups, because it looks up the app's delegate each time it is
    // asked.
    if (!p.deviceInfoAsker) p.deviceInfoAsker = std::make_shared<DeviceInfoAsker>(*this);
    const auto& sarn = p.sarn();
    // Must be in place before startConfig, since it is what makes this form ask the app for a
    // label and group. The closure form clears it instead.
    sarn->delegate = p.deviceInfoAsker;
    // The reports go to the delegate of the moment, none once the service went.
    auto current = [this, life = life_.mark()] { return life.gone() ? decltype(sarnDelegate())() : sarnDelegate(); };
    auto progress = [current](std::int64_t percent) {
      if (auto d = current()) d->didUpdateProgessing(percent);
    };
    auto list = [current, weak = std::weak_ptr(state_->bleObjects)](const std::vector<KVXWifiInfo>& networks) {
      // Both are needed: the delegate to show the list and the objects to build the closure that
      // carries the choice back. Each list comes with a closure of its own.
      auto d = current();
      auto parts = weak.lock();
      if (d && parts) d->didScannedWifiInfo(networks, selectionForwarder(parts));
    };
    auto wifiError = [current](std::optional<std::string> ssid, std::optional<std::string> password,
                               KVXWifiConnectionErrorType type) {
      if (auto d = current()) d->didFailedToConnectWifi(std::move(ssid), std::move(password), type);
    };
    // Unlike the closure form, the record and the error arrive together in one call.
    auto finish = [current](std::optional<KVXDevice> record, std::optional<KVXError> error) {
      if (auto d = current()) d->didFinishAddSarnDevice(std::move(record), std::move(error));
    };
    sarn->startConfig(device, std::move(progress), std::move(list), p.wifiSelectionHandler, std::move(wifiError),
                      std::move(finish));
  });
}

// Without a delegate the handler is dropped unanswered, which is why DeviceInfoAsker checks for
// one before it calls this.
void KVXDeviceServices::didConnectDeviceSuccess(dizodi::SetDeviceInfoHandler setDeviceInfoHandler) {
  if (auto d = sarnDelegate()) d->didConnectDeviceSuccess(std::move(setDeviceInfoHandler));
}

void KVXDeviceServices::cancelSarnConfig() {
  withBleObjects(state_->bleObjects, [](BleObjects& p) { p.replaceSarn(); });
}

std::shared_ptr<KVXBleInstance> KVXDeviceServices::bleInstance() { return state_->bleObjects->ble(); }

std::shared_ptr<KVXBLEScanService> KVXDeviceServices::bleScanService() { return state_->bleObjects->scanService(); }

// ---- certificates ----

namespace {

// The cached device of `deviceId` and the certificate body to send (the one
// given, else the configured device CA), or the error to complete with (a
// given certificate that is no CA certificate is refused, not kept).
std::optional<std::pair<KVXDevice, std::string>> certificateTarget(const KVXDataManager& cache,
                                                                   const std::string& deviceId,
                                                                   const std::optional<std::string>& certificate,
                                                                   const dizodi::Completion<bool>& completion) {
  // An empty return means that `completion` has already been given the error, so callers just
  // return and must not complete again. The device is checked before the certificate: with both
  // wrong, the missing device is reported.
  auto device = cache.deviceWithUuid(deviceId);
  if (!device) {
    if (completion) {
      completion(std::nullopt, KVXError::custom("Cannot find root device", KVXErrorCode::deviceNotFoundOrDeleted));
    }
    return std::nullopt;
  }
  auto body = dizodi::ble::checkedCertificateBody(certificate ? certificate
                                                              : dizodi::ble::sarnCertificateSettings()->deviceHttpsCA);
  if (!body.ok()) {
    if (completion) completion(std::nullopt, body.error());
    return std::nullopt;
  }
  return std::make_pair(std::move(*device), std::move(body).value());
}

}  // namespace

void KVXDeviceServices::sendCertficateViaMqttToDeviceWith(const std::string& deviceId,
                                                          const std::optional<std::string>& certificate,
                                                          dizodi::Completion<bool> completion) {
  const auto serviceCall = life_.call();
  withBleObjects(state_->bleObjects, [this, life = life_.mark(), deviceId, certificate,
                                      completion = std::move(completion)](BleObjects* p) mutable {
    if (!p || life.gone()) return endGone(completion);
    // `completion` is lent here, not moved, because it is still needed for the send when the
    // target is good.
    auto target = certificateTarget(context_.cache, deviceId, certificate, completion);
    if (!target) return;
    // Every part goes in the session the update began in.
    dizodi::ble::sendCertificateViaMqtt(context_, dizodi::detail::SessionScope(context_), target->first,
                                        std::move(target->second), 1, std::move(completion));
  });
}

// The certificate is chosen in this order: the one passed in, the one kept from an earlier call,
// the configured device CA. After a call that gave certificate A, a later call without one sends
// A, to whichever device it names.
void KVXDeviceServices::sendCertficateViaBleToDeviceWith(const std::string& deviceId,
                                                         const std::optional<std::string>& certificate,
                                                         dizodi::Completion<bool> completion) {
  const auto serviceCall = life_.call();
  withBleObjects(state_->bleObjects, [this, life = life_.mark(), deviceId, certificate,
                                      completion = std::move(completion)](BleObjects* p) mutable {
    if (!p || life.gone()) return endGone(completion);
    const auto& updater = p->certificateUpdater();
    // A certificate given once is the one sent until another is given.
    auto target = certificateTarget(context_.cache, deviceId, certificate ? certificate : updater->givenCertificate(),
                                    completion);
    if (!target) return;
    // Kept after the checks above, so a refused certificate, or one sent to an unknown device,
    // does not replace the one already held.
    if (certificate) updater->keepGivenCertificate(*certificate);
    // Set up before the update starts, so there is no moment in which the update runs but the end
    // of the session would miss it.
    dizodi::device::watchBluetoothRunsSession(state_->bleObjects, dizodi::detail::SessionScope(context_));
    // Moving the certificate body out leaves the device in `first` intact, so its product id and
    // address can be read in the same call.
    updater->startUpdateCertificate(30, true, std::move(target->second), target->first.productID, target->first.mac,
                                    std::move(completion));
  });
}
