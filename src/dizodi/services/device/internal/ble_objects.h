#pragma once
// The device service's Bluetooth objects: the shared central's holder, the
// mesh scan service and the Wi-Fi+BLE setup object, made on first use from
// the Bluetooth adapter installed then, and the 3-second pick timer of the
// single-device scan. Touched on the library queue only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "dizodi/core/internal/service_gone.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/records/ble/ble_instance.h"
#include "dizodi/cache/session_scope.h"
#include "dizodi/services/ble/sarn_ble_helper.h"
#include "dizodi/services/ble/sarn_certificate_update.h"
#include "dizodi/services/ble/scan_service.h"
#include "dizodi/services/mesh/mesh_network_helper.h"

class KVXDataManager;
class KVXDeviceControlHelper;

namespace dizodi::device {

// A single-device scan's 3-second pick timer: its pending tick, the number
// of its run (a newer call starts a new run) and whether it still picks.
struct PickTimer {
  static constexpr auto kInterval = std::chrono::seconds(3);
  platform::TimerHandle tick;
  std::uint64_t run = 0;
  bool picking = false;
  void stop() {
    picking = false;
    tick.cancel();
  }
};

class BleObjects {
 public:
  explicit BleObjects(ble::SarnLinks links) : links_(std::move(links)) {}

  // The library queue the objects run on.
  const std::shared_ptr<platform::Scheduler>& queue() const { return links_.queue; }

  const std::shared_ptr<KVXBleInstance>& ble();
  const std::shared_ptr<KVXBLEScanService>& scanService();
  // The setup object of the moment (KVXSarnBleHelper's shared instance).
  const std::shared_ptr<KVXSarnBleHelper>& sarn();
  // The Bluetooth certificate updater (one run at a time).
  const std::shared_ptr<KVXSarnBleUpdateCertificateHelper>& certificateUpdater();
  // The mesh network helper (made on first use with `control`).
  const std::shared_ptr<KVXMeshNetworkHelper>& meshHelper(const std::shared_ptr<KVXDeviceControlHelper>& control);
  // The mesh network helper if one was made (null otherwise).
  const std::shared_ptr<KVXMeshNetworkHelper>& existingMeshHelper() const { return meshHelper_; }
  // The pick timer of the mesh single-device scans.
  PickTimer meshPick;
  // Cancels the setup (one under way ends with its error) and puts a fresh
  // setup object in its place.
  void replaceSarn();
  // Stops the mesh and Wi-Fi+BLE scans (a completion that no session holds
  // still comes at its time-out; one held by its session ends with `error`,
  // later on the queue) and ends the setup, the Bluetooth certificate update
  // and the mesh adds under way, if any, once with `error`; a locate under
  // way ends once (its didFinishLocating, later on the queue).
  void endRuns(const KVXError& error);
  // At the end of the session they began in: the certificate update over
  // Bluetooth ends with `error`, a firmware run as failed (a scan for the node
  // with `error`), a locate once, the mesh and Wi-Fi+BLE scans with `error`
  // (they stop); nothing of them is written afterwards.
  void endSessionRuns(const KVXError& error);

  // The mesh adds waiting for their hub's answer, by number (the helper
  // holds an add from then on).
  std::map<std::uint64_t, dizodi::Completion<KVXDevice>> meshAddsAwaitingHub;
  std::uint64_t meshAddRuns = 0;
  // The session the Bluetooth runs under way (mesh adds, a locate, a
  // firmware run, a certificate update) began in and the watch on its end
  // (see watchBluetoothRunsSession).
  std::optional<dizodi::detail::SessionScope> meshAddsSession;
  dizodi::detail::SessionScope::Watch meshAddsSessionWatch;
  // The scans under way in that session: each one's end (while its
  // completion is still held, `alive`), run once with the session's error.
  struct SessionScan {
    std::weak_ptr<const void> alive;
    std::function<void(const KVXError&)> end;
  };
  std::vector<SessionScan> sessionScans;

  // The delegate form: the asker of the device information (the service's
  // sarnDelegate behind it) and the closure the setup stored for the app's
  // choice of network.
  std::shared_ptr<KVXSarnBleHelperDelegate> deviceInfoAsker;
  KVXSarnBleHelper::WifiSelectionHandler wifiSelectionHandler;

  // The pick timer of the Wi-Fi+BLE single-device scan.
  PickTimer sarnPick;

 private:
  ble::SarnLinks links_;
  std::shared_ptr<KVXBleInstance> ble_;
  std::shared_ptr<KVXBLEScanService> scanService_;
  std::shared_ptr<KVXSarnBleHelper> sarn_;
  std::shared_ptr<KVXSarnBleUpdateCertificateHelper> certificateUpdater_;
  std::shared_ptr<KVXMeshNetworkHelper> meshHelper_;
};

using dizodi::detail::endGone;
using dizodi::detail::serviceGone;

// The Bluetooth runs of `parts` end with the session they began in
// (`session`, the one now on). At a sign-out the mesh adds' steps stop at
// once (the engine closes, nothing is provisioned after it, an answer of the
// hub starts nothing) and each ends once with "You are not logged in", later
// on the queue, once everything of the user is forgotten; a locate, a
// firmware run and a certificate update over Bluetooth end there too
// (BleObjects::endSessionRuns). One watch for each session in which such a
// run starts.
void watchBluetoothRunsSession(const std::shared_ptr<BleObjects>& parts, const detail::SessionScope& session);

// A scan's completion, held by the session the scan begins in (the one now
// on): at that session's end the scan stops and the completion gets "You
// are not logged in" once, later on the queue; what the scan reports
// afterwards is dropped (BleObjects::endSessionRuns).
template <class T>
dizodi::Completion<T> endingWithSession(const std::shared_ptr<BleObjects>& parts, const detail::SessionScope& session,
                                        dizodi::Completion<T> completion) {
  if (!completion) return completion;
  watchBluetoothRunsSession(parts, session);
  auto slot = std::make_shared<dizodi::Completion<T>>(std::move(completion));
  std::erase_if(parts->sessionScans, [](const BleObjects::SessionScan& scan) { return scan.alive.expired(); });
  parts->sessionScans.push_back({slot, [weak = std::weak_ptr(slot), queue = parts->queue()](const KVXError& error) {
                                   auto held = weak.lock();
                                   if (!held || !*held) return;
                                   queue->post([c = std::exchange(*held, nullptr), error] { c(std::nullopt, error); });
                                 }});
  return [slot](std::optional<T> value, std::optional<KVXError> error) {
    if (auto c = std::exchange(*slot, nullptr)) c(std::move(value), std::move(error));
  };
}

// Runs `task` on the library queue with the parts, while they exist. Always
// posted: an app calling from inside one of the parts' callbacks does not
// re-enter them. A task taking a pointer runs also once the parts are gone,
// with none: a call with a completion ends it then, once.
template <class F>
void withBleObjects(const std::shared_ptr<BleObjects>& parts, F task) {
  parts->queue()->post([weak = std::weak_ptr(parts), task = std::move(task)]() mutable {
    auto p = weak.lock();
    if constexpr (std::is_invocable_v<F&, BleObjects*>) {
      task(p.get());
    } else if (p) {
      task(*p);
    }
  });
}

}  // namespace dizodi::device
