#pragma once
// The state of the one Bluetooth Mesh operation in progress (an add, a locate
// or a firmware run): the hub, the scanned device, the mesh engine, the
// firmware updater, the scanner and the caller's closures. Adding a node:
// the engine provisions and configures it, the node becomes a device record,
// the record is registered with the cloud and the hub hears a device-joined
// sync frame. Locating runs on an engine made for LocateDevice; finding a
// node to update and updating it run on a KVXMeshOTA.
//
// Library queue only. One helper per device service (the facade's is the
// process's). Every closure it is given is called on the library queue.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/rest/request_call.h"
#include "dizodi/records/ble/ble_instance.h"
#include "dizodi/records/ble/mesh_scanned_device.h"
#include "dizodi/records/device/device.h"
#include "dizodi/mesh/mesh_engine.h"
#include "dizodi/mesh/mesh_ota.h"
#include "dizodi/services/ble/scan_service.h"

class KVXDataManager;
class KVXDeviceControlHelper;

namespace dizodi::mesh {

// What the helper works with.
struct MeshHelperLinks {
  KVXDataManager* cache = nullptr;
  // Publishes announcements to hubs (and knows the MQTT endpoint).
  std::shared_ptr<KVXDeviceControlHelper> control;
  // The device service's registration of new records.
  // The third argument is the add's call: whether it has ended meanwhile
  // (then the request is not sent again after a token refresh) and the
  // session it began in (once that has ended, nothing is sent).
  std::function<void(const std::vector<KVXDevice>&, dizodi::Completion<std::vector<KVXDevice>>,
                     dizodi::detail::RequestCall)>
      addDevices;
  // The library queue the helper runs on.
  std::shared_ptr<platform::Scheduler> queue;
};

}  // namespace dizodi::mesh

class KVXMeshNetworkHelper : public std::enable_shared_from_this<KVXMeshNetworkHelper> {
 public:
  using Peripheral = dizodi::platform::ble::Peripheral;

  KVXMeshNetworkHelper(std::shared_ptr<KVXBleInstance> ble, std::shared_ptr<KVXBLEScanService> scanner,
                       dizodi::mesh::MeshHelperLinks links);

  std::shared_ptr<KVXBLEScanService> bleService;
  std::shared_ptr<KVXMeshEngine> mesh;
  std::shared_ptr<KVXMeshOTA> meshOTAHelper;
  std::function<void(std::int64_t)> didUpdateProgessing;
  dizodi::Completion<KVXDevice> didFinishAddDeviceToMeshCompletion;
  std::optional<KVXDevice> hub;
  std::optional<KVXMeshScannedDevice> selectedScannedDevice;

  // Makes the device identify itself (attention 5 s). The same device keeps
  // its engine and that engine's closures; another device gets a new engine
  // (the old one closed first, calling nothing). Without a network from the
  // hub's keys didFinishLocating is called once and nothing else happens.
  void locateDevice(const KVXMeshScannedDevice& device, const KVXDevice& hub, std::function<void()> didStartLocating,
                    std::function<void()> didFinishLocating);
  // Closes the engine's bearers and connection and drops it; a dropped
  // engine reports nothing more.
  void closeMeshEngine();
  // Starts provisioning `device` into the hub's network. The completion is
  // called at most once: the registered record, or an error; an engine error
  // goes to the delegate (which then ends the add). A delegate that is null
  // leaves the engine without one. `session` is the session the add began
  // in: once it has ended the device is not registered, and the completion
  // gets KVXError::unAuthenticated().
  void addDevice(const KVXMeshScannedDevice& device, const KVXDevice& toHub,
                 std::weak_ptr<KVXMeshEngineDelegate> delegate, std::function<void(std::int64_t)> progress,
                 dizodi::Completion<KVXDevice> completion,
                 std::optional<dizodi::detail::SessionMark> session = std::nullopt);
  // Ends the add under way, if any, once with `error`; its engine is closed
  // first. Adds whose device the cloud is still registering (another add may
  // have taken their place) end with it.
  void endAdd(const KVXError& error);
  // Takes those same adds without ending them: the engine of the one under
  // way is closed (nothing of it runs after), and the caller ends each
  // completion returned, once.
  std::vector<dizodi::Completion<KVXDevice>> takeAdds();
  // Ends the add whose engine is at work, if any, once with "The add was
  // cancelled" (before a newer add or a locate takes the engine's place).
  void endAddOfEngine();
  // The configured node from the engine: record, registration, announcement.
  void didProvisionNode(const std::optional<dizodi::platform::mesh::Node>& node);
  // The node's record (nothing when no product model matches the device).
  std::optional<KVXDevice> createDevice(const dizodi::platform::mesh::Node& node, const KVXDevice& hub,
                                        const KVXMeshScannedDevice& scanned) const;
  // Closes the engine, then registers the record with the cloud.
  void registerDevice(const KVXDevice& device, const KVXDevice& hub, dizodi::Completion<KVXDevice> completion);
  // One device-joined sync frame with the records' uuids on the hub's
  // command topic (QoS 0, not retained, not awaited), progress 96 to
  // `progress`, then the completion with the first record. A frame or topic
  // that cannot be built is not sent (logged); 96 and the completion follow
  // all the same.
  void publishDeviceJoinedSync(const KVXDevice& hub, const std::vector<KVXDevice>& devices,
                               dizodi::Completion<KVXDevice> completion,
                               const std::function<void(std::int64_t)>& progress);
  // ... with 96 to the add under way (didUpdateProgessing).
  void publishDeviceJoinedSync(const KVXDevice& joinedTo, const std::vector<KVXDevice>& devices,
                               dizodi::Completion<KVXDevice> completion) {
    publishDeviceJoinedSync(joinedTo, devices, std::move(completion), didUpdateProgessing);
  }

  // Finds and joins the node to update (the updater in LocateDevice mode):
  // the completion gets the peripheral after the start and end messages, or
  // an error ("createMeshNetwork failed" at once without a network from the
  // hub's keys, "Timeout for request status" without a start message 30 s on).
  void scanOTADevice(const KVXMeshScannedDevice& device, const KVXDevice& hub,
                     std::function<void(std::int64_t)> progress,
                     dizodi::Completion<std::shared_ptr<Peripheral>> completion);
  // Sends the image to the node; the completion gets true or false, once.
  void startOTA(const KVXDevice& root, std::shared_ptr<Peripheral> peripheral, std::vector<std::uint8_t> otaData,
                std::function<void(std::int64_t)> progress, std::function<void(bool)> completion);
  // Ends the firmware run under way: its completion hears it once, as
  // failed (a scan for the node with `error`, "The update was cancelled" by
  // default), and nothing of it runs after.
  void cancelOTA();
  void cancelOTA(const KVXError& error);

 private:
  // Puts `updater` in place of the run under way, which ends as cancelOTA()
  // ends it; `abandon` is how the new run's completion hears such an end.
  void replaceUpdater(std::shared_ptr<KVXMeshOTA> updater, std::function<void(const KVXError&)> abandon,
                      const KVXError& why = cancelledUpdate());
  static KVXError cancelledUpdate();
  std::function<void(const KVXError&)> abandonUpdate_;

  std::shared_ptr<KVXBleInstance> ble_;
  dizodi::mesh::MeshHelperLinks links_;
  // The completions of the adds whose registration is under way, by run.
  std::map<std::uint64_t, dizodi::Completion<KVXDevice>> registering_;
  std::uint64_t registrations_ = 0;
  // The session the add under way began in.
  std::optional<dizodi::detail::SessionMark> addSession_;
};
