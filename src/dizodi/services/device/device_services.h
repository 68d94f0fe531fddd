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
#include <variant>
#include <vector>

#include "dizodi/core/clock.h"
#include "dizodi/core/error.h"
#include "dizodi/core/library_mutex.h"
#include "dizodi/core/service_context.h"
#include "dizodi/platform/ble/bluetooth_adapter.h"
#include "dizodi/frames/cmd_value.h"
#include "dizodi/frames/command_values.h"
#include "dizodi/frames/device_state.h"
#include "dizodi/rest/request_call.h"
#include "dizodi/records/account/user.h"
#include "dizodi/records/ble/mesh_scanned_device.h"
#include "dizodi/records/ble/wifi_info.h"
#include "dizodi/records/camera/camera_info.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/device/device_log.h"
#include "dizodi/records/device/device_setting.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/records/ir/ir_remote_info.h"
#include "dizodi/messages/device_setting_response.h"
#include "dizodi/messages/hub_status_messages.h"
#include "dizodi/messages/ir_remote_messages.h"
#include "dizodi/services/ble/ble_handlers.h"

class KVXBLEScanService;
class KVXBleInstance;
class KVXGroup;
class KVXMeshNetworkHelper;
class KVXMeshEngineDelegate;

namespace dizodi::detail {
class SessionScope;
}  // namespace dizodi::detail

namespace dizodi::ir {
struct RecordState;
// What learning mode delivers: a detected air conditioner or a learned fan code.
using LearningResult = std::variant<KVXIrRemoteInfo, std::shared_ptr<KVXIrFanRemoteInfoMessage>>;
}  // namespace dizodi::ir
class KVXLocation;

// The app's listener for the Bluetooth Mesh adding flow.
class KVXMeshDelegate {
 public:
  virtual ~KVXMeshDelegate() = default;
  // The app hands two optional texts of device information back through the handler.
  virtual void didProvisioningSuccess(
      std::function<void(std::optional<std::string>, std::optional<std::string>)> setDeviceInfoHandler) = 0;
  virtual void didUpdateProgessing(std::int64_t percent) = 0;
  virtual void didFinishAddMeshDevice(std::optional<KVXDevice> response, std::optional<KVXError> error) = 0;
};

// The app's listener for the delegate form of the Wi-Fi+BLE setup.
class KVXSarnDelegate {
 public:
  virtual ~KVXSarnDelegate() = default;
  virtual void didConnectDeviceSuccess(
      std::function<void(std::optional<std::string>, std::optional<std::string>)> setDeviceInfoHandler) = 0;
  // The app returns the chosen network's name and password through the handler.
  virtual void didScannedWifiInfo(const std::vector<KVXWifiInfo>& networks,
                                  std::function<void(std::string, std::string)> wifiSelectionHandler) = 0;
  virtual void didUpdateProgessing(std::int64_t percent) = 0;
  virtual void didFailedToConnectWifi(std::optional<std::string> first, std::optional<std::string> second,
                                      KVXWifiConnectionErrorType type) = 0;
  virtual void didFinishAddSarnDevice(std::optional<KVXDevice> response, std::optional<KVXError> error) = 0;
};

namespace dizodi {
using BluetoothStateHandler = std::function<void(dizodi::platform::BluetoothState)>;
}  // namespace dizodi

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
  virtual void getAllDevices(dizodi::Completion<std::vector<KVXDevice>> completion) = 0;
  virtual void getDeviceWith(const std::string& uuid, dizodi::Completion<KVXDevice> completion) = 0;
  virtual void addDevices(const std::vector<KVXDevice>& devices,
                          dizodi::Completion<std::vector<KVXDevice>> completion) = 0;
  virtual void checkFirmwareIsLatestWith(const std::string& deviceId,
                                         dizodi::Completion<dizodi::device::FirmwareCheck> completion) = 0;
  virtual void requestUpdateFirmwareForDeviceWith(const std::string& deviceId, dizodi::Completion<bool> completion) = 0;
  virtual void requestUpdateFirmwareForDeviceWith(const std::string& deviceId, const std::string& firmware,
                                                  dizodi::Completion<bool> completion) = 0;
  virtual void reloadDeviceList(dizodi::Completion<bool> completion) = 0;
  virtual void getDeviceSettings(const std::string& deviceId,
                                 dizodi::Completion<std::vector<KVXDeviceSetting>> completion) = 0;
  virtual void sendDeviceSettingMessage(const KVXDevice& device, std::shared_ptr<KVXCmdValue> value) = 0;
  virtual void generateZumboxActiveCode(const std::string& locationId,
                                        dizodi::Completion<KVXActiveCode> didGetCodeCompletion,
                                        dizodi::Completion<KVXDevice> didAddDeviceCompletion) = 0;
  virtual void removeZumboxActiveCode(const std::string& code, dizodi::Completion<bool> completion) = 0;
  virtual void getHubsStatus(const std::vector<KVXDevice>& hubs, dizodi::device::Observer observer,
                             std::int64_t timeout, dizodi::Completion<KVXNetworkStatusMessage> completion) = 0;
  virtual void requestBluetoothPermission(dizodi::BluetoothStateHandler statusChangedHandler) = 0;
  virtual void getZigbeeDongleStatus(const KVXLocation& at, dizodi::device::Observer observer, std::int64_t timeout,
                                     dizodi::Completion<KVXUsbZigbeeStatus> completion) = 0;
  virtual void startScanZigbeeDevice(KVXProductType deviceType, const KVXDevice& gateWay, std::int64_t timeout,
                                     dizodi::Completion<std::vector<KVXMeshScannedDevice>> completion) = 0;
  virtual void stopScanZigbeeDevice(const KVXDevice& gateWay) = 0;
  virtual void addZigbeeDevice(const KVXMeshScannedDevice& device, const KVXDevice& toHub,
                               std::function<void(std::int64_t)> didUpdateProgessing,
                               dizodi::Completion<KVXDevice> completion) = 0;

  // ---- Bluetooth Mesh (device/device_services_mesh.cpp) ----
  virtual void scanAvailableBleDevices(std::optional<KVXProductType> deviceType, std::int64_t timeout,
                                       dizodi::ble::DevicesHandler didDetectedDevicesHandler,
                                       dizodi::Completion<std::vector<KVXMeshScannedDevice>> completion) = 0;
  virtual void scanAvailableBleDevice(std::int64_t timeout, dizodi::Completion<KVXMeshScannedDevice> completion) = 0;
  virtual void scanMeshBleDeviceWith(std::optional<std::string> productId, std::int64_t timeout,
                                     dizodi::Completion<KVXMeshScannedDevice> completion) = 0;
  virtual void stopScanBleDevice() = 0;
  virtual void locateMeshDevice(const KVXMeshScannedDevice& device, const KVXDevice& hub,
                                std::function<void()> didStartLocating, std::function<void()> didFinishLocating) = 0;
  virtual void stopLocateDevice() = 0;
  virtual void addMeshDevice(const KVXMeshScannedDevice& device, const KVXDevice& toHub,
                             std::function<void(std::int64_t)> didUpdateProgessing,
                             dizodi::Completion<KVXDevice> completion) = 0;
  virtual void stopMeshAddProcess() = 0;
  virtual void resumeMeshAddProcess() = 0;
  virtual void cancelMeshAddProcess() = 0;
  virtual void scanOTADeviceWith(const KVXDevice& device, std::function<void(std::int64_t)> didUpdateProgessing,
                                 dizodi::Completion<std::shared_ptr<dizodi::platform::ble::Peripheral>> completion) = 0;
  virtual void startOTAFor(const KVXDevice& device, std::shared_ptr<dizodi::platform::ble::Peripheral> with,
                           std::vector<std::uint8_t> otaData, std::function<void(std::int64_t)> didUpdateProgessing,
                           std::function<void(bool)> completion) = 0;
  virtual void cancelOTAProgress() = 0;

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
  virtual void updateDevice(const KVXDevice& device, dizodi::Completion<KVXDevice> completion) = 0;
  virtual void updateDevice(const std::string& deviceId, const std::optional<std::string>& label,
                            const std::optional<std::map<std::string, std::string>>& elementLabels,
                            dizodi::Completion<KVXDevice> completion) = 0;
  virtual void deleteDeviceWith(const std::string& deviceId, dizodi::Completion<KVXDevice> completion) = 0;
  virtual void setGroupForDeviceWith(const std::string& deviceId, const std::string& groupId,
                                     dizodi::Completion<KVXDevice> completion) = 0;

  // ---- subscriptions, state requests and the sensor log ----
  virtual void subscribeStateChangeOfDeviceWith(const std::string& deviceUUID, dizodi::device::Observer observer,
                                                dizodi::Completion<KVXDeviceState> statusChangedHandler) = 0;
  virtual void subscribeStateChangeOf(const std::vector<KVXDevice>& devices, dizodi::device::Observer observer,
                                      dizodi::Completion<KVXDeviceState> statusChangedHandler) = 0;
  virtual void unSubscribeDeviceStateChangeOf(dizodi::device::Observer observer) = 0;
  virtual void requestStateOfDeviceWith(const std::string& deviceUUID) = 0;
  virtual void requestStateAndSettingOf(const KVXDevice& device) = 0;
  virtual void subscribeSettingsOf(const KVXDevice& device, dizodi::device::Observer observer,
                                   dizodi::Completion<KVXDeviceSettingResponse> statusChangedHandler) = 0;
  virtual void subscribeStateChangeAndSettingsOf(
      const KVXDevice& device, dizodi::device::Observer observer,
      dizodi::Completion<KVXDeviceState> statusChangedHandler,
      dizodi::Completion<KVXDeviceSettingResponse> settingsResponseHandler) = 0;
  virtual void subscribeEventChangeOfDeviceWith(const std::string& deviceUUID, dizodi::device::Observer observer,
                                                dizodi::device::MessageHandler statusChangedHandler) = 0;
  virtual void getSensorLogOf(const std::string& deviceUUID, dizodi::SystemTime dayToGetLog,
                              std::optional<std::int64_t> timeOut,
                              dizodi::Completion<std::vector<KVXLog>> completion) = 0;

  // ---- IP cameras ----
  // Reads a local camera's device information over its HTTP interface (plain
  // http, Digest authentication with these credentials).
  virtual void getCameraInfoWithType(KVXCameraManufacturer manufacturer, const std::string& ip,
                                     const std::string& httpPort, const std::string& username,
                                     const std::string& password,
                                     dizodi::Completion<std::shared_ptr<KVXCameraInfo>> completion) = 0;
  // The camera's RTSP stream address (carries the password: never log it).
  virtual std::optional<std::string> getCameraStreamUrlOf(KVXCameraManufacturer manufacturer, const std::string& with,
                                                          std::int64_t port, const std::string& username,
                                                          const std::string& password) = 0;
  // Adds the camera as a device of the selected home, reporting progress in percent.
  virtual void addCameraWith(std::shared_ptr<KVXCameraInfo> deviceInfo,
                             std::function<void(std::int64_t)> didUpdateProgessing,
                             dizodi::ErrorCompletion completion) = 0;

  // ---- infrared remotes ----
  virtual void getIRHubAvailable(const std::shared_ptr<const void>& observer, std::int64_t timeout,
                                 dizodi::Completion<KVXNetworkStatusMessage> completion) = 0;
  virtual void getListIrRemotesInfoOf(KVXManufacturer manufacturer, KVXProductCategoryType deviceType,
                                      dizodi::Completion<std::vector<KVXIrRemoteInfo>> completion) = 0;
  virtual void getIrRemoteInfoDetailOf(const KVXDevice& device, dizodi::Completion<KVXIrRemoteInfo> completion) = 0;
  virtual void getIrRemoteCommandDataOf(KVXManufacturer manufacturer, KVXProductCategoryType deviceType,
                                        std::int64_t remoteId,
                                        dizodi::Completion<std::vector<KVXIrRemoteCmdZipData>> completion) = 0;
  virtual void sendVerifyIrAcRemoteCommand(const KVXDevice& hub, std::optional<bool> isSetPowerOn,
                                           std::optional<KVXIrAcModeType> mode, std::optional<std::int64_t> temperature,
                                           std::optional<KVXIrAcFanType> fanSpeed,
                                           const KVXIrRemoteInfo& remoteInfo) = 0;
  virtual void sendVerifyIrTVCommand(const KVXDevice& hub, KVXIrRemoteCmdType commandValue,
                                     const KVXIrRemoteInfo& remoteInfo) = 0;
  virtual void addIrRemote(KVXIrProtocolCtlType protocolType, const KVXIrRemoteInfo& remoteInfo,
                           KVXManufacturer manufacturer, const std::string& label, KVXProductType productType,
                           const std::shared_ptr<KVXGroup>& group, const KVXDevice& toHub,
                           dizodi::Completion<KVXDevice> completion) = 0;
  virtual void setIRRemoteLearningModeFor(KVXProductCategoryType deviceType, const KVXDevice& hub,
                                          const std::shared_ptr<const void>& observer, bool isEnable,
                                          dizodi::Completion<dizodi::ir::LearningResult> completion) = 0;
  virtual void addIrFanRemote(const std::vector<std::shared_ptr<KVXIrFanRemoteInfoMessage>>& remoteInfos,
                              const std::string& label, const std::shared_ptr<KVXGroup>& group, const KVXDevice& toHub,
                              dizodi::Completion<KVXDevice> completion) = 0;
  virtual void getLearnedIrRemoteCommandDataOf(const KVXDevice& device,
                                               dizodi::Completion<std::vector<KVXIrRemoteCmdZipData>> completion) = 0;

  // ---- Wi-Fi+BLE devices (device/device_services_sarn.cpp) ----
  virtual void scanAvailableSarnDevices(std::optional<KVXProductType> deviceType, std::int64_t timeout,
                                        dizodi::Completion<std::vector<KVXMeshScannedDevice>> didDetectedDevicesHandler,
                                        dizodi::Completion<KVXMeshScannedDevice> completion) = 0;
  virtual void scanAvailableSarnDevice(std::int64_t timeout, dizodi::Completion<KVXMeshScannedDevice> completion) = 0;
  virtual void startConfigSarnDevice(const KVXMeshScannedDevice& device,
                                     std::function<void(std::int64_t)> didUpdateProgessing,
                                     std::function<void(const std::vector<KVXWifiInfo>&)> wifiScanCompletedHandler,
                                     std::function<void(std::string, std::string)>& wifiSelectionHandler,
                                     dizodi::ble::WifiErrorHandler wifiConnectErrorHandler,
                                     std::function<void(std::optional<KVXDevice>)> didCompletedHandler,
                                     std::function<void(KVXError)> didFailHandler = nullptr) = 0;
  virtual void startConfigSarnDevice(const KVXMeshScannedDevice& device) = 0;
  virtual void cancelSarnConfig() = 0;
  virtual void sendCertficateViaMqttToDeviceWith(const std::string& deviceId,
                                                 const std::optional<std::string>& certificate,
                                                 dizodi::Completion<bool> completion) = 0;
  virtual void sendCertficateViaBleToDeviceWith(const std::string& deviceId,
                                                const std::optional<std::string>& certificate,
                                                dizodi::Completion<bool> completion) = 0;

  virtual void generateDeviceActiveCode(const std::string& locationId, const std::optional<std::string>& verifyId,
                                        dizodi::Completion<KVXActiveCode> didGetCodeCompletion,
                                        dizodi::Completion<KVXDevice> didAddDeviceCompletion) = 0;
};

namespace dizodi::device {

struct ServiceState;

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
  explicit KVXDeviceServices(dizodi::ServiceContext context);
  // Released on the library queue, it ends a Wi-Fi+BLE setup or Bluetooth
  // certificate update under way once with "The library instance of this
  // service is gone".
  ~KVXDeviceServices() override;

  // How resyncs are asked for (the facade sets it; before that none is).
  void setAssistantSync(dizodi::device::AssistantSync sync);

  std::shared_ptr<KVXMeshDelegate> meshDelegate() const override;
  void setMeshDelegate(std::shared_ptr<KVXMeshDelegate> delegate) override;
  std::shared_ptr<KVXSarnDelegate> sarnDelegate() const override;
  void setSarnDelegate(std::shared_ptr<KVXSarnDelegate> delegate) override;

  // Stores the list (each record with its product model, motors with default
  // productInfos) and completes with the list as the cloud sent it. A failed
  // request keeps the cached list and completes with (empty list, the error).
  void getAllDevices(dizodi::Completion<std::vector<KVXDevice>> completion) override;
  // The record with its product model; the cache is not touched.
  void getDeviceWith(const std::string& uuid, dizodi::Completion<KVXDevice> completion) override;
  // Registers the records; caches what the cloud returns (with product
  // models), completes, then per returned record asks for a resync and
  // announces it on its root device's topic.
  void addDevices(const std::vector<KVXDevice>& devices,
                  dizodi::Completion<std::vector<KVXDevice>> completion) override;
  // Runs the cache's device reload: (false, none) after a refill, (true, the
  // error) after a failed fetch.
  void reloadDeviceList(dizodi::Completion<bool> completion) override;
  void sendDeviceSettingMessage(const KVXDevice& device, std::shared_ptr<KVXCmdValue> value) override;
  // Watches the Bluetooth adapter's state (a later call replaces the handler);
  // without a Bluetooth backend the handler receives `unsupported` once.
  void requestBluetoothPermission(dizodi::BluetoothStateHandler statusChangedHandler) override;

  void sendControlDeviceMessageWith(const std::string& targetId, std::shared_ptr<KVXCmdValue> value,
                                    const std::vector<std::int64_t>& elements) override;
  void sendControlGroupMessageWith(const std::string& targetId, KVXProductCategoryType productType,
                                   std::shared_ptr<KVXCmdValue> value) override;
  void sendControlLocationMessageWith(const std::string& targetId, KVXProductCategoryType productType,
                                      std::shared_ptr<KVXCmdValue> value) override;
  void sendRemoteSimulatorControlMessage(const KVXDevice& device,
                                         std::shared_ptr<KVXValueSimulateRemoteDevice> value) override;

  // Sends the record as it is; on success caches it (not the answer), less
  // the fields the request left out (the cloud kept them: they stay as the
  // answer, else the cache, has them), then completes with the answer, then
  // asks for a resync.
  void updateDevice(const KVXDevice& device, dizodi::Completion<KVXDevice> completion) override;
  // Renames a cached device and its elements; completes with the cached
  // record after the answer (with the error when it failed). What other
  // answers stored while it was under way stays but for the fields it sent.
  void updateDevice(const std::string& deviceId, const std::optional<std::string>& label,
                    const std::optional<std::map<std::string, std::string>>& elementLabels,
                    dizodi::Completion<KVXDevice> completion) override;
  // Deletes a cached device: on success announces the removal to its hub,
  // drops it and its automations from the cache, completes, then asks for a
  // resync.
  void deleteDeviceWith(const std::string& deviceId, dizodi::Completion<KVXDevice> completion) override;
  // Moves a cached device to a cached group (device_services_groups.cpp):
  // lights and switches are moved on their root hub first (5.0 s for its
  // answer); then the moved record (new groupID, its own uuid as rootUuid when
  // it had none, no createdAt, updatedAt or learned IR commands, cid 0), made
  // from the device as cached then, goes to the cloud; on success the cache
  // takes the move before the completion runs, and a resync is asked for.
  // "Group Id not match" is checked before the device.
  void setGroupForDeviceWith(const std::string& deviceId, const std::string& groupId,
                             dizodi::Completion<KVXDevice> completion) override;

  // Completes once, on the library queue: status 200 gives the record parsed
  // from the answer (fields the answer lacks stay absent); anything else, and
  // an address that is not a plain host and port (nothing is then sent),
  // gives "Can't connect to the camera. " and the transport's description.
  void getCameraInfoWithType(KVXCameraManufacturer manufacturer, const std::string& ip, const std::string& httpPort,
                             const std::string& username, const std::string& password,
                             dizodi::Completion<std::shared_ptr<KVXCameraInfo>> completion) override;
  // Nothing for an address that is not a plain host.
  std::optional<std::string> getCameraStreamUrlOf(KVXCameraManufacturer manufacturer, const std::string& with,
                                                  std::int64_t port, const std::string& username,
                                                  const std::string& password) override;
  // Progress 10, the record registered through addDevices, then 50 and, on
  // success, 70; completes with no error on success. Without the camera's
  // catalogue model cached nothing is sent.
  void addCameraWith(std::shared_ptr<KVXCameraInfo> deviceInfo, std::function<void(std::int64_t)> didUpdateProgessing,
                     dizodi::ErrorCompletion completion) override;

  // ---- infrared remotes ----
  // Asks the selected home's hubs on its IR group address. Every IR status
  // notification answering the request from a cached device (by uuid, else
  // eid, else mac) is delivered while the observer (or, without one, the
  // service) lives; the wait ends once, after `timeout` seconds, with
  // "Timeout for request status". Calls never replace one another.
  void getIRHubAvailable(const std::shared_ptr<const void>& observer, std::int64_t timeout,
                         dizodi::Completion<KVXNetworkStatusMessage> completion) override;
  // The AC protocol families the hubs drive for the brand (AC only), then the
  // catalogue's remotes in ascending `rid` (absent as 0, stable); the error
  // of a failed request comes with the families.
  void getListIrRemotesInfoOf(KVXManufacturer manufacturer, KVXProductCategoryType deviceType,
                              dizodi::Completion<std::vector<KVXIrRemoteInfo>> completion) override;
  // The catalogue remote behind an IR device (its address is the remote id);
  // "Cannot get address", with nothing sent, for a device without a hex
  // address, a brand or a known product.
  void getIrRemoteInfoDetailOf(const KVXDevice& device, dizodi::Completion<KVXIrRemoteInfo> completion) override;
  // The codes of a catalogue remote ([] on failure).
  void getIrRemoteCommandDataOf(KVXManufacturer manufacturer, KVXProductCategoryType deviceType, std::int64_t remoteId,
                                dizodi::Completion<std::vector<KVXIrRemoteCmdZipData>> completion) override;
  // Test-sends an air-conditioner state (the protocol frame for a remote
  // driven by protocol state, else the zipped code of the state word; power
  // alone picks 65535 or 0) or a TV key to the hub's root over MQTT.
  // Fire-and-forget: a frame that cannot be built sends nothing (one log line).
  void sendVerifyIrAcRemoteCommand(const KVXDevice& hub, std::optional<bool> isSetPowerOn,
                                   std::optional<KVXIrAcModeType> mode, std::optional<std::int64_t> temperature,
                                   std::optional<KVXIrAcFanType> fanSpeed, const KVXIrRemoteInfo& remoteInfo) override;
  void sendVerifyIrTVCommand(const KVXDevice& hub, KVXIrRemoteCmdType commandValue,
                             const KVXIrRemoteInfo& remoteInfo) override;
  // Builds the remote's record under the hub and registers it through
  // addDevices (which caches it and announces it to the hub); completes with
  // the first record the cloud returns.
  void addIrRemote(KVXIrProtocolCtlType protocolType, const KVXIrRemoteInfo& remoteInfo, KVXManufacturer manufacturer,
                   const std::string& label, KVXProductType productType, const std::shared_ptr<KVXGroup>& group,
                   const KVXDevice& toHub, dizodi::Completion<KVXDevice> completion) override;
  // Switches the hub's learning mode for an AC or fan remote and delivers
  // every result the hub sends for it (a detected AC description, a learned
  // fan code, or an error). No time-out: the wait ends when the same observer
  // (or, without one, the service) starts another, or the observer is gone.
  void setIRRemoteLearningModeFor(KVXProductCategoryType deviceType, const KVXDevice& hub,
                                  const std::shared_ptr<const void>& observer, bool isEnable,
                                  dizodi::Completion<dizodi::ir::LearningResult> completion) override;
  // Registers a learned fan remote ("device/addir"; raw captures archived),
  // announces it to the hub and waits up to 10 s for the hub's answer: kept
  // and cached when accepted, deleted again when refused.
  void addIrFanRemote(const std::vector<std::shared_ptr<KVXIrFanRemoteInfoMessage>>& remoteInfos,
                      const std::string& label, const std::shared_ptr<KVXGroup>& group, const KVXDevice& toHub,
                      dizodi::Completion<KVXDevice> completion) override;
  // The learned codes of a device; on success they replace the cached
  // device's (found by uuid, else mac), which is announced before the
  // completion runs. A failed fetch keeps the cached codes.
  void getLearnedIrRemoteCommandDataOf(const KVXDevice& device,
                                       dizodi::Completion<std::vector<KVXIrRemoteCmdZipData>> completion) override;

  // The whole-record update under another name (the state the app edited).
  void sendDeviceState(const KVXDevice& device, dizodi::Completion<KVXDevice> completion);

  // ---- firmware (device_services_firmware.cpp) ----
  // Whether a cached Wi-Fi+BLE device (with a firmware version on record)
  // runs the latest firmware of its revision: asks the device, then the
  // cloud. A failed cloud answer gives ((none, current, none), its error).
  void checkFirmwareIsLatestWith(const std::string& deviceId,
                                 dizodi::Completion<dizodi::device::FirmwareCheck> completion) override;
  // An update within the device's current revision: the device is asked for
  // its version, then handed the OTA address of "rev<revision>". A failed or
  // empty version query completes (none, an error) and sends no OTA address.
  void requestUpdateFirmwareForDeviceWith(const std::string& deviceId, dizodi::Completion<bool> completion) override;
  // An update to a named firmware of the device's revision
  // ("rev<revision>/<firmware>"); another revision, or no version, gives
  // "your request revision is not match" (a sign-out during the query: "You
  // are not logged in").
  void requestUpdateFirmwareForDeviceWith(const std::string& deviceId, const std::string& firmware,
                                          dizodi::Completion<bool> completion) override;
  // Hands a cached device its OTA address on its command topic and waits 5 s
  // for its answer: (true, none) accepted, (false, none) refused, (none,
  // "Timeout for request status") without an answer; (false, "Cannot find
  // the device") without a cached record with product id and eid; (none, the
  // refusal) for an address the frame cannot carry.
  void publishOtaInfo(const std::string& deviceId, const std::optional<std::string>& firmwarePath,
                      dizodi::Completion<bool> completion);
  // Asks a cached device which firmware it runs: (version or none, none)
  // after its answer, (none, "Timeout for request status") after 5 s, (none,
  // "Cannot find root device") for an uncached id. Queries do not disturb
  // each other.
  static void getDeviceFirmwareVersion(const dizodi::ServiceContext& context, const std::string& deviceId,
                                       dizodi::Completion<std::string> completion);

  // ---- settings, sensor log and hub status (device_services_hub.cpp) ----
  // The settings a cached device reports through its root hub; (none,
  // "Timeout for request status") after 5 s without its reply.
  void getDeviceSettings(const std::string& deviceId,
                         dizodi::Completion<std::vector<KVXDeviceSetting>> completion) override;
  // One day's log of a cached sensor: once, with the entries of the first
  // reply to its request (its tId; pages highest first), or with "Timeout for request status" after
  // `timeOut` seconds (6 when absent or under 1).
  void getSensorLogOf(const std::string& deviceUUID, dizodi::SystemTime dayToGetLog,
                      std::optional<std::int64_t> timeOut, dizodi::Completion<std::vector<KVXLog>> completion) override;
  // Collects the status of the given hubs for `timeout` seconds: once per
  // answer of one of them (a Wi-Fi+BLE hub's next address is its home's),
  // then once with "Timeout for request status". Answers stop when the
  // observer (when given) is released; the time-out still comes.
  void getHubsStatus(const std::vector<KVXDevice>& hubs, dizodi::device::Observer observer, std::int64_t timeout,
                     dizodi::Completion<KVXNetworkStatusMessage> completion) override;

  // ---- Zigbee (device_services_zigbee.cpp) ----
  // Collects the Zigbee dongle status notifications for `timeout` seconds, as
  // the hub status does.
  void getZigbeeDongleStatus(const KVXLocation& at, dizodi::device::Observer observer, std::int64_t timeout,
                             dizodi::Completion<KVXUsbZigbeeStatus> completion) override;
  // Puts the hub into pairing mode for the type and completes once: with the
  // first report whose first device has that type, with "Pairing mode not
  // available", or with "Timeout for request status" after `timeout` (0 to
  // 255) seconds.
  void startScanZigbeeDevice(KVXProductType deviceType, const KVXDevice& gateWay, std::int64_t timeout,
                             dizodi::Completion<std::vector<KVXMeshScannedDevice>> completion) override;
  // Tells the hub to leave pairing mode; a start waiting on that hub ends
  // with "Pairing mode not available".
  void stopScanZigbeeDevice(const KVXDevice& gateWay) override;
  // Registers a paired device under the hub (progress 10, 50, 70), tells the
  // hub which devices joined, and completes with the first record the cloud
  // returned.
  void addZigbeeDevice(const KVXMeshScannedDevice& device, const KVXDevice& toHub,
                       std::function<void(std::int64_t)> didUpdateProgessing,
                       dizodi::Completion<KVXDevice> completion) override;

  // ---- activation codes (device_services_codes.cpp) ----
  // The TV-box code of a home; the device completion follows once the cloud
  // announces a device of that home (or after 120 s, "Timeout for request
  // status").
  void generateZumboxActiveCode(const std::string& locationId, dizodi::Completion<KVXActiveCode> didGetCodeCompletion,
                                dizodi::Completion<KVXDevice> didAddDeviceCompletion) override;
  void removeZumboxActiveCode(const std::string& code, dizodi::Completion<bool> completion) override;
  // As the TV-box code, for other devices (the verification id given, else
  // the configured one).
  void generateDeviceActiveCode(const std::string& locationId, const std::optional<std::string>& verifyId,
                                dizodi::Completion<KVXActiveCode> didGetCodeCompletion,
                                dizodi::Completion<KVXDevice> didAddDeviceCompletion) override;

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
                                        dizodi::Completion<KVXDeviceState> statusChangedHandler) override;
  // States of any of the devices' eids.
  void subscribeStateChangeOf(const std::vector<KVXDevice>& devices, dizodi::device::Observer observer,
                              dizodi::Completion<KVXDeviceState> statusChangedHandler) override;
  // Removes the observer's entries from the four streams; the report topic is
  // unsubscribed once no state subscription is left.
  void unSubscribeDeviceStateChangeOf(dizodi::device::Observer observer) override;
  // Asks the device's hub for a state report (with settings).
  void requestStateOfDeviceWith(const std::string& deviceUUID) override;
  void requestStateAndSettingOf(const KVXDevice& device) override;
  void subscribeSettingsOf(const KVXDevice& device, dizodi::device::Observer observer,
                           dizodi::Completion<KVXDeviceSettingResponse> statusChangedHandler) override;
  void subscribeStateChangeAndSettingsOf(const KVXDevice& device, dizodi::device::Observer observer,
                                         dizodi::Completion<KVXDeviceState> statusChangedHandler,
                                         dizodi::Completion<KVXDeviceSettingResponse> settingsResponseHandler) override;
  // States of a cached device and its OTA progress reports.
  void subscribeEventChangeOfDeviceWith(const std::string& deviceUUID, dizodi::device::Observer observer,
                                        dizodi::device::MessageHandler statusChangedHandler) override;
  // Waits for the device's first sensor-log reply under the observer (null:
  // the shared default); the handler gets its entries. The entry ends after
  // that reply.
  void subscribeDeviceLog(const KVXDevice& device, dizodi::device::Observer observer,
                          dizodi::Completion<std::vector<KVXLog>> handler);

  // ---- Wi-Fi+BLE devices ----
  // Scans `timeout` seconds for devices of the type (any catalogue type
  // without one): didDetectedDevicesHandler receives the list once at the
  // end, or the Bluetooth-unavailable error at once; `completion` receives
  // the first device found (or the error, or "Timeout" when none was found).
  void scanAvailableSarnDevices(std::optional<KVXProductType> deviceType, std::int64_t timeout,
                                dizodi::Completion<std::vector<KVXMeshScannedDevice>> didDetectedDevicesHandler,
                                dizodi::Completion<KVXMeshScannedDevice> completion) override;
  // Every 3 seconds picks the strongest device found so far (RSSI above
  // -150); completes once: with it, with "Timeout" (requestTimeOut) when the
  // scan ends without one (also after stopScanSarnDevice or a newer pick
  // scan), or with the Bluetooth-unavailable error.
  void scanAvailableSarnDevice(std::int64_t timeout, dizodi::Completion<KVXMeshScannedDevice> completion) override;
  // Stops the Wi-Fi+BLE scan and the pick timer (a scan's time-out still reports).
  void stopScanSarnDevice();
  // Sets the device up, reporting to the caller's closures. Before it
  // returns `wifiSelectionHandler` holds the closure for the chosen network.
  // The setup ends once: didCompletedHandler(record); or, on an error,
  // didFailHandler(error) and then didCompletedHandler(none).
  void startConfigSarnDevice(const KVXMeshScannedDevice& device, std::function<void(std::int64_t)> didUpdateProgessing,
                             std::function<void(const std::vector<KVXWifiInfo>&)> wifiScanCompletedHandler,
                             std::function<void(std::string, std::string)>& wifiSelectionHandler,
                             dizodi::ble::WifiErrorHandler wifiConnectErrorHandler,
                             std::function<void(std::optional<KVXDevice>)> didCompletedHandler,
                             std::function<void(KVXError)> didFailHandler = nullptr) override;
  // Sets the device up, reporting to sarnDelegate (refused and logged without
  // one); a device of no cached product model ends at once with "Product Id
  // unsupported" (bleDeviceUnSupportForAdd).
  void startConfigSarnDevice(const KVXMeshScannedDevice& device) override;
  // Ends the running setup once, disconnected, with "The add was cancelled"
  // (no progress or Wi-Fi list after it), and starts afresh; with no setup
  // under way nothing is reported.
  void cancelSarnConfig() override;
  // The certificate for the device, part by part, over MQTT through its hub
  // (the configured device CA unless one is given): true after the last part
  // is acknowledged; "Timeout for request status" after 3 s without.
  void sendCertficateViaMqttToDeviceWith(const std::string& deviceId, const std::optional<std::string>& certificate,
                                         dizodi::Completion<bool> completion) override;
  // The same over Bluetooth: the device is found by its product id and MAC
  // within 30 s (the given certificate is used for this run only).
  void sendCertficateViaBleToDeviceWith(const std::string& deviceId, const std::optional<std::string>& certificate,
                                        dizodi::Completion<bool> completion) override;
  // The delegate form's request for the device's label and group, passed on
  // to sarnDelegate.
  void didConnectDeviceSuccess(dizodi::SetDeviceInfoHandler setDeviceInfoHandler);
  // ---- Bluetooth Mesh (device_services_mesh.cpp) ----
  // Every call works on the library queue. Without a Bluetooth or mesh
  // backend each answers the Bluetooth-unavailable error once (a locate calls
  // didFinishLocating once, startOTAFor false).
  //
  // Scans `timeout` seconds for the type (every catalogue type without one),
  // as unprovisioned devices or as proxies, as the last single-device scan
  // set; the handler hears the growing list, the completion the whole list.
  void scanAvailableBleDevices(std::optional<KVXProductType> deviceType, std::int64_t timeout,
                               dizodi::ble::DevicesHandler didDetectedDevicesHandler,
                               dizodi::Completion<std::vector<KVXMeshScannedDevice>> completion) override;
  // Single-device scans (unprovisioned devices; proxies of one product or of
  // every product): every 3.0 s the strongest device that is a mesh light or
  // at -59 dBm or better is picked. Completes once: with it, or with
  // "Timeout" (requestTimeOut) when the scan's time-out passes without a
  // pick (also after a stop or a newer single-device scan).
  void scanAvailableBleDevice(std::int64_t timeout, dizodi::Completion<KVXMeshScannedDevice> completion) override;
  void scanMeshBleDeviceWith(std::optional<std::string> productId, std::int64_t timeout,
                             dizodi::Completion<KVXMeshScannedDevice> completion) override;
  void stopScanBleDevice() override;
  void locateMeshDevice(const KVXMeshScannedDevice& device, const KVXDevice& hub,
                        std::function<void()> didStartLocating, std::function<void()> didFinishLocating) override;
  void stopLocateDevice() override;
  // Asks the hub for its next free mesh address (5 s), then provisions and
  // configures the device there, registers it and tells the hub. Progress
  // goes to the closure, then to meshDelegate (90 and 96 to the closure
  // only). The end, once: meshDelegate's didFinishAddMeshDevice, then the
  // completion, with the record or the error ("Timeout for request status"
  // without the hub's answer, "Product Id unsupported" at once for a device
  // with no application keys to add, the engine's errors as code unknow).
  void addMeshDevice(const KVXMeshScannedDevice& device, const KVXDevice& toHub,
                     std::function<void(std::int64_t)> didUpdateProgessing,
                     dizodi::Completion<KVXDevice> completion) override;
  // Pause (a paused add ignores another pause), resume (only a paused add),
  // and cancel (the node is reset, then the engine dropped).
  void stopMeshAddProcess() override;
  void resumeMeshAddProcess() override;
  void cancelMeshAddProcess() override;
  // Finds the node as a proxy (60 s scan) and joins it through its root
  // hub's network: progress -3, -2, -1; the completion gets the peripheral.
  // Without a selected location or root record: the picked peripheral, nothing joined.
  void scanOTADeviceWith(const KVXDevice& device, std::function<void(std::int64_t)> didUpdateProgessing,
                         dizodi::Completion<std::shared_ptr<dizodi::platform::ble::Peripheral>> completion) override;
  // Sends the image to the node: progress -2, -1, 0..100; the completion
  // gets true or false once (false at once without a root record).
  void startOTAFor(const KVXDevice& device, std::shared_ptr<dizodi::platform::ble::Peripheral> with,
                   std::vector<std::uint8_t> otaData, std::function<void(std::int64_t)> didUpdateProgessing,
                   std::function<void(bool)> completion) override;
  void cancelOTAProgress() override;
  // The mesh network helper of this service (made on first use).
  std::shared_ptr<KVXMeshNetworkHelper> meshHelper();

  // The holder of the shared Bluetooth central and the mesh scan service, for
  // the Bluetooth Mesh flows (made on first use; library queue only).
  std::shared_ptr<KVXBleInstance> bleInstance();
  std::shared_ptr<KVXBLEScanService> bleScanService();

 protected:
  // The move of `device` to `group` on its root hub: (true, none) when the hub
  // confirmed; (false, "Cannot find root device") when the root is not cached;
  // (false, the refusal) when the frame cannot carry the values.
  void bindDeviceToGroup(const KVXDevice& device, const KVXGroup& group,
                         std::function<void(bool, std::optional<KVXError>)> completion);

  dizodi::ServiceContext context_;
  // Made with the service and gone with it: its release ends every call of it.
  dizodi::detail::ServiceLife life_{context_};

 private:
  // An activation code's request, made with the custom token in the
  // activation's session; then the wait for the device that registers with
  // the code (device_services_codes.cpp).
  using ActivationCodeRequest =
      std::function<void(const std::string& token, const dizodi::detail::SessionScope& session,
                         dizodi::Completion<KVXActiveCode> completion)>;
  void startActivation(const std::string& locationId, ActivationCodeRequest codeRequest,
                       dizodi::Completion<KVXActiveCode> didGet, dizodi::Completion<KVXDevice> didAdd);
  // getDeviceWith for a flow of `session`: not sent once that has ended, and
  // its answer then ends the completion with "You are not logged in".
  void getDeviceIn(const std::string& uuid, const dizodi::detail::SessionScope& session,
                   dizodi::Completion<KVXDevice> completion);
  // The resync to ask for after a change (does nothing while inactive).
  std::function<void(const KVXDevice&)> resync() const;
  // addDevices for a flow that may end before the cloud answers (a Bluetooth
  // add): once `call` has ended, the request is not sent again after a token
  // refresh; once the session the flow began in has ended, it is not sent at
  // all and the completion gets KVXError::unAuthenticated().
  void addDevicesOfFlow(const std::vector<KVXDevice>& devices, dizodi::Completion<std::vector<KVXDevice>> completion,
                        dizodi::detail::RequestCall call);
  // Publishes a verify frame to the hub's root device (fire-and-forget).
  void sendIrVerifyFrame(const KVXDevice& hub, const KVXMsgBytes& frame);
  // The selected location, MQTT endpoint, partner id and time a new remote record takes.
  dizodi::ir::RecordState irRecordState() const;
  // The announcement of a learned fan remote to its hub and the wait for
  // its answer, run on the cloud's answer to the registration.
  void syncIrDeviceToHub(std::optional<KVXDevice> device, std::optional<KVXError> error,
                         std::optional<KVXManufacturer> manufacturer, dizodi::Completion<KVXDevice> completion);
  // The service's waits and Bluetooth objects (the library's own, declared here only).
  const std::shared_ptr<dizodi::device::ServiceState> state_;

  // The engine's reports on the mesh add, passed on to meshDelegate and the helper.
  std::shared_ptr<KVXMeshEngineDelegate> meshEngineReports();
  std::shared_ptr<KVXMeshEngineDelegate> meshEngineReports_;

  // The given observer, else the shared default.
  dizodi::device::Observer observerOr(const dizodi::device::Observer& observer) const {
    return observer ? observer : defaultObserver_;
  }

  // The observer of subscriptions made without one.
  const std::shared_ptr<const int> defaultObserver_ = std::make_shared<const int>(0);

  mutable dizodi::detail::LibraryMutex mutex_;  // guards the fields below
  std::shared_ptr<KVXMeshDelegate> meshDelegate_;
  std::shared_ptr<KVXSarnDelegate> sarnDelegate_;
  dizodi::device::AssistantSync assistantSync_;
  // Stands for the service where a hub wait takes no observer of the app's.
  const std::shared_ptr<const int> serviceObserver_ = std::make_shared<const int>(0);
};
