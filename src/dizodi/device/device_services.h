#pragma once
// The device service: the user's devices over the cloud (list, one device,
// registering, updating, renaming, deleting), control and setting commands to
// devices, rooms and whole homes, the device reload and the Bluetooth
// permission; what hubs report (state, event and settings subscriptions,
// settings queries, sensor logs, hub and Zigbee dongle status), firmware
// checks and updates, Zigbee pairing and activation codes. The operations of
// the other device families (Bluetooth Mesh, Wi-Fi+BLE, cameras, infrared
// remotes) join the interface in their places.
//
// Completions are optional and run once, on the library queue (the status
// collections once per answer and once at their time-out). Commands are
// fire-and-forget: a command whose target cannot be resolved, or whose values
// do not fit the frame, is dropped with one log line. Every wait for a hub's
// answer is an exchange of its own (hub/hub_exchange.h): waits never end one
// another or the app's subscriptions.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/account/user.h"
#include "dizodi/ble/mesh_scanned_device.h"
#include "dizodi/core/clock.h"
#include "dizodi/core/error.h"
#include "dizodi/core/service_context.h"
#include "dizodi/frames/cmd_value.h"
#include "dizodi/frames/command_values.h"
#include "dizodi/frames/device_state.h"
#include "dizodi/hub/messages/device_setting_response.h"
#include "dizodi/hub/messages/hub_status_messages.h"
#include "dizodi/model/device.h"
#include "dizodi/model/device_log.h"
#include "dizodi/model/device_setting.h"
#include "dizodi/model/product_catalogue.h"
#include "dizodi/platform/ble/bluetooth_adapter.h"

class KVXGroup;
struct KVXWifiInfo;
class KVXLocation;
enum class KVXWifiConnectionErrorType;

// The app's listener for the Bluetooth Mesh adding flow.
class KVXMeshDelegate {
 public:
  virtual ~KVXMeshDelegate() = default;
  // The app hands two optional texts of device information back through the handler.
  virtual void didProvisioningSuccess(std::function<void(std::optional<std::string>, std::optional<std::string>)>
                                          setDeviceInfoHandler) = 0;
  virtual void didUpdateProgessing(std::int64_t percent) = 0;
  virtual void didFinishAddMeshDevice(std::optional<KVXDevice> response, std::optional<KVXError> error) = 0;
};

// The app's listener for the delegate form of the Wi-Fi+BLE setup.
class KVXSarnDelegate {
 public:
  virtual ~KVXSarnDelegate() = default;
  virtual void didConnectDeviceSuccess(std::function<void(std::optional<std::string>, std::optional<std::string>)>
                                           setDeviceInfoHandler) = 0;
  // The app returns the chosen network's name and password through the handler.
  virtual void didScannedWifiInfo(const std::vector<KVXWifiInfo>& networks,
                                  std::function<void(std::string, std::string)> wifiSelectionHandler) = 0;
  virtual void didUpdateProgessing(std::int64_t percent) = 0;
  virtual void didFailedToConnectWifi(std::optional<std::string> first, std::optional<std::string> second,
                                      KVXWifiConnectionErrorType type) = 0;
  virtual void didFinishAddSarnDevice(std::optional<KVXDevice> response, std::optional<KVXError> error) = 0;
};

using KVXBluetoothStateHandler = std::function<void(dizodi::platform::BluetoothState)>;

namespace dizodi::device {
// Who a subscription or status collection belongs to: any object, compared by
// identity and held weakly; null stands for the service's shared default.
using Observer = std::shared_ptr<const void>;
// A received message handed to the app: a KVXDeviceState or a
// KVXOtaProgressInfoResponse (tell them apart with dynamic_pointer_cast).
using MessageHandler = std::function<void(std::shared_ptr<const KVXIotMessage>, std::optional<KVXError>)>;
// The firmware check's answer: whether the device runs the latest firmware of
// its revision, the version it runs, and the latest version.
struct FirmwareCheck {
  std::optional<bool> isLastestVersion;
  std::optional<std::string> currentVersion;
  std::optional<std::string> latestVersion;
};
}  // namespace dizodi::device

class KVXiDeviceServices {
 public:
  virtual ~KVXiDeviceServices() = default;

  // ---- delegates (empty at start; the service keeps what the app stores) ----
  virtual std::shared_ptr<KVXMeshDelegate> meshDelegate() const = 0;
  virtual void setMeshDelegate(std::shared_ptr<KVXMeshDelegate> delegate) = 0;
  virtual std::shared_ptr<KVXSarnDelegate> sarnDelegate() const = 0;
  virtual void setSarnDelegate(std::shared_ptr<KVXSarnDelegate> delegate) = 0;

  // ---- device records ----
  virtual void getAllDevices(KVXCompletion<std::vector<KVXDevice>> completion) = 0;
  virtual void getDeviceWith(const std::string& uuid, KVXCompletion<KVXDevice> completion) = 0;
  virtual void addDevices(const std::vector<KVXDevice>& devices, KVXCompletion<std::vector<KVXDevice>> completion) = 0;
  virtual void checkFirmwareIsLatestWith(const std::string& deviceId,
                                         KVXCompletion<dizodi::device::FirmwareCheck> completion) = 0;
  virtual void requestUpdateFirmwareForDeviceWith(const std::string& deviceId, KVXCompletion<bool> completion) = 0;
  virtual void requestUpdateFirmwareForDeviceWith(const std::string& deviceId, const std::string& firmware,
                                                  KVXCompletion<bool> completion) = 0;
  virtual void reloadDeviceList(KVXCompletion<bool> completion) = 0;
  virtual void getDeviceSettings(const std::string& deviceId,
                                 KVXCompletion<std::vector<KVXDeviceSetting>> completion) = 0;
  virtual void sendDeviceSettingMessage(const KVXDevice& device, std::shared_ptr<KVXCmdValue> value) = 0;
  virtual void generateZumboxActiveCode(const std::string& locationId, KVXCompletion<KVXActiveCode> didGetCodeCompletion,
                                        KVXCompletion<KVXDevice> didAddDeviceCompletion) = 0;
  virtual void removeZumboxActiveCode(const std::string& code, KVXCompletion<bool> completion) = 0;
  virtual void getHubsStatus(const std::vector<KVXDevice>& hubs, dizodi::device::Observer observer, std::int64_t timeout,
                             KVXCompletion<KVXNetworkStatusMessage> completion) = 0;
  virtual void requestBluetoothPermission(KVXBluetoothStateHandler statusChangedHandler) = 0;
  virtual void getZigbeeDongleStatus(const KVXLocation& at, dizodi::device::Observer observer, std::int64_t timeout,
                                     KVXCompletion<KVXUsbZigbeeStatus> completion) = 0;
  virtual void startScanZigbeeDevice(KVXProductType deviceType, const KVXDevice& gateWay, std::int64_t timeout,
                                     KVXCompletion<std::vector<KVXMeshScannedDevice>> completion) = 0;
  virtual void stopScanZigbeeDevice(const KVXDevice& gateWay) = 0;
  virtual void addZigbeeDevice(const KVXMeshScannedDevice& device, const KVXDevice& toHub,
                               std::function<void(std::int64_t)> didUpdateProgessing,
                               KVXCompletion<KVXDevice> completion) = 0;
  // (Bluetooth Mesh scanning, locating, adding and firmware update join here)

  // ---- control commands ----
  virtual void sendControlDeviceMessageWith(const std::string& targetId, std::shared_ptr<KVXCmdValue> value,
                                            const std::vector<std::int64_t>& elements) = 0;
  virtual void sendControlGroupMessageWith(const std::string& targetId, KVXProductCategoryType productType,
                                           std::shared_ptr<KVXCmdValue> value) = 0;
  virtual void sendControlLocationMessageWith(const std::string& targetId, KVXProductCategoryType productType,
                                              std::shared_ptr<KVXCmdValue> value) = 0;
  virtual void sendRemoteSimulatorControlMessage(const KVXDevice& device,
                                                 std::shared_ptr<KVXValueSimulateRemoteDevice> value) = 0;

  // ---- updating and deleting ----
  virtual void updateDevice(const KVXDevice& device, KVXCompletion<KVXDevice> completion) = 0;
  virtual void updateDevice(const std::string& deviceId, const std::optional<std::string>& label,
                            const std::optional<std::map<std::string, std::string>>& elementLabels,
                            KVXCompletion<KVXDevice> completion) = 0;
  virtual void deleteDeviceWith(const std::string& deviceId, KVXCompletion<KVXDevice> completion) = 0;
  virtual void setGroupForDeviceWith(const std::string& deviceId, const std::string& groupId,
                                     KVXCompletion<KVXDevice> completion) = 0;

  // ---- subscriptions, state requests and the sensor log ----
  virtual void subscribeStateChangeOfDeviceWith(const std::string& deviceUUID, dizodi::device::Observer observer,
                                                KVXCompletion<KVXDeviceState> statusChangedHandler) = 0;
  virtual void subscribeStateChangeOf(const std::vector<KVXDevice>& devices, dizodi::device::Observer observer,
                                      KVXCompletion<KVXDeviceState> statusChangedHandler) = 0;
  virtual void unSubscribeDeviceStateChangeOf(dizodi::device::Observer observer) = 0;
  virtual void requestStateOfDeviceWith(const std::string& deviceUUID) = 0;
  virtual void requestStateAndSettingOf(const KVXDevice& device) = 0;
  virtual void subscribeSettingsOf(const KVXDevice& device, dizodi::device::Observer observer,
                                   KVXCompletion<KVXDeviceSettingResponse> statusChangedHandler) = 0;
  virtual void subscribeStateChangeAndSettingsOf(const KVXDevice& device, dizodi::device::Observer observer,
                                                 KVXCompletion<KVXDeviceState> statusChangedHandler,
                                                 KVXCompletion<KVXDeviceSettingResponse> settingsResponseHandler) = 0;
  virtual void subscribeEventChangeOfDeviceWith(const std::string& deviceUUID, dizodi::device::Observer observer,
                                                dizodi::device::MessageHandler statusChangedHandler) = 0;
  virtual void getSensorLogOf(const std::string& deviceUUID, dizodi::SystemTime dayToGetLog,
                              std::optional<std::int64_t> timeOut, KVXCompletion<std::vector<KVXLog>> completion) = 0;
  // (cameras, infrared remotes and the Wi-Fi+BLE devices join here)

  virtual void generateDeviceActiveCode(const std::string& locationId, const std::optional<std::string>& verifyId,
                                        KVXCompletion<KVXActiveCode> didGetCodeCompletion,
                                        KVXCompletion<KVXDevice> didAddDeviceCompletion) = 0;
};

namespace dizodi::device {

// The voice-assistant resync after a device changed. `request` runs for a
// changed record only while `active` says the facade holds its sync service.
struct AssistantSync {
  std::function<bool()> active;
  std::function<void(const KVXDevice&)> request;
};

// The new labels applied to a device's element infos: an element with a new
// label keeps its other fields and loses its devType; ids without an entry,
// and a device without element infos, change nothing.
void mergeElementLabels(const std::map<std::string, std::string>& labels,
                        std::optional<std::map<std::string, KVXDeviceElementInfo>>& elementInfos);

// The product ids whose devices get the default motor productInfos, read from
// the loaded catalogue: Zigbee_Motor, BM_Motor, Motor_Curtain, Sarn_Motor_Controller.
std::vector<std::string> motorProductIds();

}  // namespace dizodi::device

class KVXDeviceServices : public KVXiDeviceServices {
 public:
  explicit KVXDeviceServices(dizodi::ServiceContext context) : context_(std::move(context)) {}

  // How resyncs are asked for (the facade sets it; before that none is).
  void setAssistantSync(dizodi::device::AssistantSync sync);

  std::shared_ptr<KVXMeshDelegate> meshDelegate() const override;
  void setMeshDelegate(std::shared_ptr<KVXMeshDelegate> delegate) override;
  std::shared_ptr<KVXSarnDelegate> sarnDelegate() const override;
  void setSarnDelegate(std::shared_ptr<KVXSarnDelegate> delegate) override;

  // Stores the list (each record with its product model, motors with default
  // productInfos) and completes with the list as the cloud sent it. A failed
  // request keeps the cached list and completes with (empty list, the error).
  void getAllDevices(KVXCompletion<std::vector<KVXDevice>> completion) override;
  // The record with its product model; the cache is not touched.
  void getDeviceWith(const std::string& uuid, KVXCompletion<KVXDevice> completion) override;
  // Registers the records; caches what the cloud returns (with product
  // models), completes, then per returned record asks for a resync and
  // announces it on its root device's topic.
  void addDevices(const std::vector<KVXDevice>& devices, KVXCompletion<std::vector<KVXDevice>> completion) override;
  // Runs the cache's device reload: (false, none) after a refill, (true, the
  // error) after a failed fetch.
  void reloadDeviceList(KVXCompletion<bool> completion) override;
  void sendDeviceSettingMessage(const KVXDevice& device, std::shared_ptr<KVXCmdValue> value) override;
  // Watches the Bluetooth adapter's state (a later call replaces the handler);
  // without a Bluetooth backend the handler receives `unsupported` once.
  void requestBluetoothPermission(KVXBluetoothStateHandler statusChangedHandler) override;

  void sendControlDeviceMessageWith(const std::string& targetId, std::shared_ptr<KVXCmdValue> value,
                                    const std::vector<std::int64_t>& elements) override;
  void sendControlGroupMessageWith(const std::string& targetId, KVXProductCategoryType productType,
                                   std::shared_ptr<KVXCmdValue> value) override;
  void sendControlLocationMessageWith(const std::string& targetId, KVXProductCategoryType productType,
                                      std::shared_ptr<KVXCmdValue> value) override;
  void sendRemoteSimulatorControlMessage(const KVXDevice& device,
                                         std::shared_ptr<KVXValueSimulateRemoteDevice> value) override;

  // Sends the record as it is; on success caches it (not the answer), then
  // completes with the answer, then asks for a resync.
  void updateDevice(const KVXDevice& device, KVXCompletion<KVXDevice> completion) override;
  // Renames a cached device and its elements; completes with the cached
  // record after the answer (with the error when it failed).
  void updateDevice(const std::string& deviceId, const std::optional<std::string>& label,
                    const std::optional<std::map<std::string, std::string>>& elementLabels,
                    KVXCompletion<KVXDevice> completion) override;
  // Deletes a cached device: on success announces the removal to its hub,
  // drops it and its automations from the cache, completes, then asks for a
  // resync.
  void deleteDeviceWith(const std::string& deviceId, KVXCompletion<KVXDevice> completion) override;
  // Moves a cached device to a cached group (device_services_groups.cpp):
  // lights and switches are moved on their root hub first (5.0 s for its
  // answer); then the moved record (new groupID, its own uuid as rootUuid when
  // it had none, no createdAt, updatedAt or learned IR commands, cid 0) goes to
  // the cloud; on success the cache takes it before the completion runs, and a
  // resync is asked for. "Group Id not match" is checked before the device.
  void setGroupForDeviceWith(const std::string& deviceId, const std::string& groupId,
                             KVXCompletion<KVXDevice> completion) override;

  // The whole-record update under another name (the state the app edited).
  void sendDeviceState(const KVXDevice& device, KVXCompletion<KVXDevice> completion);

  // ---- firmware (device_services_firmware.cpp) ----
  // Whether a cached Wi-Fi+BLE device (with a firmware version on record)
  // runs the latest firmware of its revision: asks the device, then the
  // cloud. A failed cloud answer gives ((none, current, none), its error).
  void checkFirmwareIsLatestWith(const std::string& deviceId,
                                 KVXCompletion<dizodi::device::FirmwareCheck> completion) override;
  // An update within the device's current revision: the device is asked for
  // its version, then handed the OTA address of "rev<revision>". A failed or
  // empty version query completes (none, an error) and sends no OTA address.
  void requestUpdateFirmwareForDeviceWith(const std::string& deviceId, KVXCompletion<bool> completion) override;
  // An update to a named firmware of the device's revision
  // ("rev<revision>/<firmware>"); another revision gives "your request
  // revision is not match".
  void requestUpdateFirmwareForDeviceWith(const std::string& deviceId, const std::string& firmware,
                                          KVXCompletion<bool> completion) override;
  // Hands a cached device its OTA address on its command topic and waits 5 s
  // for its answer: (true, none) accepted, (false, none) refused, (none,
  // "Timeout for request status") without an answer; (false, "Cannot find
  // the device") without a cached record with product id and eid; (none, the
  // refusal) for an address the frame cannot carry.
  void publishOtaInfo(const std::string& deviceId, const std::optional<std::string>& firmwarePath,
                      KVXCompletion<bool> completion);
  // Asks a cached device which firmware it runs: (version or none, none)
  // after its answer, (none, "Timeout for request status") after 5 s, (none,
  // "Cannot find root device") for an uncached id. Queries do not disturb
  // each other.
  static void getDeviceFirmwareVersion(const dizodi::ServiceContext& context, const std::string& deviceId,
                                       KVXCompletion<std::string> completion);

  // ---- settings, sensor log and hub status (device_services_hub.cpp) ----
  // The settings a cached device reports through its root hub; (none,
  // "Timeout for request status") after 5 s without its reply.
  void getDeviceSettings(const std::string& deviceId,
                         KVXCompletion<std::vector<KVXDeviceSetting>> completion) override;
  // One day's log of a cached sensor: once, with the entries of its first
  // reply (pages highest first), or with "Timeout for request status" after
  // `timeOut` seconds (6 when absent or under 1).
  void getSensorLogOf(const std::string& deviceUUID, dizodi::SystemTime dayToGetLog,
                      std::optional<std::int64_t> timeOut, KVXCompletion<std::vector<KVXLog>> completion) override;
  // Collects the status of the given hubs for `timeout` seconds: once per
  // answer of one of them (a Wi-Fi+BLE hub's next address is its home's),
  // then once with "Timeout for request status". Answers stop when the
  // observer (when given) is released; the time-out still comes.
  void getHubsStatus(const std::vector<KVXDevice>& hubs, dizodi::device::Observer observer, std::int64_t timeout,
                     KVXCompletion<KVXNetworkStatusMessage> completion) override;

  // ---- Zigbee (device_services_zigbee.cpp) ----
  // Collects the Zigbee dongle status notifications for `timeout` seconds, as
  // the hub status does.
  void getZigbeeDongleStatus(const KVXLocation& at, dizodi::device::Observer observer, std::int64_t timeout,
                             KVXCompletion<KVXUsbZigbeeStatus> completion) override;
  // Puts the hub into pairing mode for the type and completes once: with the
  // first report whose first device has that type, with "Pairing mode not
  // available", or with "Timeout for request status" after `timeout` (0 to
  // 255) seconds.
  void startScanZigbeeDevice(KVXProductType deviceType, const KVXDevice& gateWay, std::int64_t timeout,
                             KVXCompletion<std::vector<KVXMeshScannedDevice>> completion) override;
  // Tells the hub to leave pairing mode; a start waiting on that hub ends
  // with "Pairing mode not available".
  void stopScanZigbeeDevice(const KVXDevice& gateWay) override;
  // Registers a paired device under the hub (progress 10, 50, 70), tells the
  // hub which devices joined, and completes with the first record the cloud
  // returned.
  void addZigbeeDevice(const KVXMeshScannedDevice& device, const KVXDevice& toHub,
                       std::function<void(std::int64_t)> didUpdateProgessing,
                       KVXCompletion<KVXDevice> completion) override;

  // ---- activation codes (device_services_codes.cpp) ----
  // The TV-box code of a home; the device completion follows once the cloud
  // announces a device of that home (or after 120 s, "Timeout for request
  // status").
  void generateZumboxActiveCode(const std::string& locationId, KVXCompletion<KVXActiveCode> didGetCodeCompletion,
                                KVXCompletion<KVXDevice> didAddDeviceCompletion) override;
  void removeZumboxActiveCode(const std::string& code, KVXCompletion<bool> completion) override;
  // As the TV-box code, for other devices (the verification id given, else
  // the configured one).
  void generateDeviceActiveCode(const std::string& locationId, const std::optional<std::string>& verifyId,
                                KVXCompletion<KVXActiveCode> didGetCodeCompletion,
                                KVXCompletion<KVXDevice> didAddDeviceCompletion) override;

  // ---- subscriptions (device_services_subscriptions.cpp) ----
  // Each registers one entry on the all-notify stream under the observer
  // (null: the service's shared default), replacing that observer's earlier
  // entry; the service's own waits never touch these entries. A report is
  // the device's when its uuid matches (ignoring case), else when its eid
  // does: reports carry no hub id, so devices of two hubs sharing an eid
  // both match.
  //
  // States of a cached device: those holding its element's state.
  void subscribeStateChangeOfDeviceWith(const std::string& deviceUUID, dizodi::device::Observer observer,
                                        KVXCompletion<KVXDeviceState> statusChangedHandler) override;
  // States of any of the devices' eids.
  void subscribeStateChangeOf(const std::vector<KVXDevice>& devices, dizodi::device::Observer observer,
                              KVXCompletion<KVXDeviceState> statusChangedHandler) override;
  // Removes the observer's entries from the four streams; the report topic is
  // unsubscribed once no state subscription is left.
  void unSubscribeDeviceStateChangeOf(dizodi::device::Observer observer) override;
  // Asks the device's hub for a state report (with settings).
  void requestStateOfDeviceWith(const std::string& deviceUUID) override;
  void requestStateAndSettingOf(const KVXDevice& device) override;
  void subscribeSettingsOf(const KVXDevice& device, dizodi::device::Observer observer,
                           KVXCompletion<KVXDeviceSettingResponse> statusChangedHandler) override;
  void subscribeStateChangeAndSettingsOf(const KVXDevice& device, dizodi::device::Observer observer,
                                         KVXCompletion<KVXDeviceState> statusChangedHandler,
                                         KVXCompletion<KVXDeviceSettingResponse> settingsResponseHandler) override;
  // States of a cached device and its OTA progress reports.
  void subscribeEventChangeOfDeviceWith(const std::string& deviceUUID, dizodi::device::Observer observer,
                                        dizodi::device::MessageHandler statusChangedHandler) override;
  // Waits for the device's first sensor-log reply under the observer (null:
  // the shared default); the handler gets its entries. The entry ends after
  // that reply.
  void subscribeDeviceLog(const KVXDevice& device, dizodi::device::Observer observer,
                          KVXCompletion<std::vector<KVXLog>> handler);

 protected:
  // The move of `device` to `group` on its root hub: (true, none) when the hub
  // confirmed; (false, "Cannot find root device") when the root is not cached;
  // (false, the refusal) when the frame cannot carry the values.
  void bindDeviceToGroup(const KVXDevice& device, const KVXGroup& group,
                         std::function<void(bool, std::optional<KVXError>)> completion);

  dizodi::ServiceContext context_;

 private:
  // What the service's waits share; library queue only.
  struct PairingStart {
    std::uint64_t id = 0;
    std::string hub;              // the hub's uuid
    std::function<void()> abort;  // ends the start with "Pairing mode not available"
  };
  struct Waits {
    // Observers whose all-notify entry is a state subscription.
    std::vector<std::weak_ptr<const void>> stateObservers;
    std::vector<PairingStart> pairingStarts;
    std::uint64_t nextPairingId = 0;
  };

  // The resync to ask for after a change (does nothing while inactive).
  std::function<void(const KVXDevice&)> resync() const;
  // The given observer, else the shared default.
  dizodi::device::Observer observerOr(const dizodi::device::Observer& observer) const {
    return observer ? observer : defaultObserver_;
  }

  // The observer of subscriptions made without one.
  const std::shared_ptr<const int> defaultObserver_ = std::make_shared<const int>(0);
  const std::shared_ptr<Waits> waits_ = std::make_shared<Waits>();

  mutable std::mutex mutex_;  // guards the fields below
  std::shared_ptr<KVXMeshDelegate> meshDelegate_;
  std::shared_ptr<KVXSarnDelegate> sarnDelegate_;
  dizodi::device::AssistantSync assistantSync_;
};
