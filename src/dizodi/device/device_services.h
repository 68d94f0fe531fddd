#pragma once
// The device service: the user's devices over the cloud (list, one device,
// registering, updating, renaming, deleting), control and setting commands to
// devices, rooms and whole homes, the device reload and the Bluetooth
// permission. The operations of the other device families (firmware, hub and
// Zigbee status, activation codes, subscriptions, sensor logs, Bluetooth Mesh,
// Wi-Fi+BLE, cameras, infrared remotes) join the interface in their places.
//
// Completions are optional and run once, on the library queue. Commands are
// fire-and-forget: a command whose target cannot be resolved, or whose values
// do not fit the frame, is dropped with one log line.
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

#include "dizodi/ble/mesh_scanned_device.h"
#include "dizodi/ble/sarn_ble_helper.h"
#include "dizodi/ble/scan_service.h"
#include "dizodi/core/error.h"
#include "dizodi/core/service_context.h"
#include "dizodi/frames/cmd_value.h"
#include "dizodi/frames/command_values.h"
#include "dizodi/hub/hub_exchange.h"
#include "dizodi/hub/messages/hub_status_messages.h"
#include "dizodi/hub/messages/ir_remote_messages.h"
#include "dizodi/ir/ir_remote_info.h"
#include "dizodi/model/device.h"
#include "dizodi/model/product_catalogue.h"
#include "dizodi/platform/ble/bluetooth_adapter.h"

class KVXGroup;

namespace dizodi::ir {
struct RecordState;
// What learning mode delivers: a detected air conditioner or a learned fan code.
using LearningResult = std::variant<KVXIrRemoteInfo, std::shared_ptr<KVXIrFanRemoteInfoMessage>>;
}  // namespace dizodi::ir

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
  // (firmware check and update requests join here)
  virtual void reloadDeviceList(KVXCompletion<bool> completion) = 0;
  // (the device settings query joins here)
  virtual void sendDeviceSettingMessage(const KVXDevice& device, std::shared_ptr<KVXCmdValue> value) = 0;
  // (the TV-box activation codes and the hub status join here)
  virtual void requestBluetoothPermission(KVXBluetoothStateHandler statusChangedHandler) = 0;
  // (the Zigbee dongle and pairing, Bluetooth Mesh scanning, locating, adding
  // and firmware update join here)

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
  // (the subscriptions, the sensor log and cameras join here)

  // ---- infrared remotes ----
  virtual void getIRHubAvailable(const std::shared_ptr<const void>& observer, std::int64_t timeout,
                                 KVXCompletion<KVXNetworkStatusMessage> completion) = 0;
  virtual void getListIrRemotesInfoOf(KVXManufacturer manufacturer, KVXProductCategoryType deviceType,
                                      KVXCompletion<std::vector<KVXIrRemoteInfo>> completion) = 0;
  virtual void getIrRemoteInfoDetailOf(const KVXDevice& device, KVXCompletion<KVXIrRemoteInfo> completion) = 0;
  virtual void getIrRemoteCommandDataOf(KVXManufacturer manufacturer, KVXProductCategoryType deviceType,
                                        std::int64_t remoteId,
                                        KVXCompletion<std::vector<KVXIrRemoteCmdZipData>> completion) = 0;
  virtual void sendVerifyIrAcRemoteCommand(const KVXDevice& hub, std::optional<bool> isSetPowerOn,
                                           std::optional<KVXIrAcModeType> mode, std::optional<std::int64_t> temperature,
                                           std::optional<KVXIrAcFanType> fanSpeed,
                                           const KVXIrRemoteInfo& remoteInfo) = 0;
  virtual void sendVerifyIrTVCommand(const KVXDevice& hub, KVXIrRemoteCmdType commandValue,
                                     const KVXIrRemoteInfo& remoteInfo) = 0;
  virtual void addIrRemote(KVXIrProtocolCtlType protocolType, const KVXIrRemoteInfo& remoteInfo,
                           KVXManufacturer manufacturer, const std::string& label, KVXProductType productType,
                           const std::shared_ptr<KVXGroup>& group, const KVXDevice& toHub,
                           KVXCompletion<KVXDevice> completion) = 0;
  virtual void setIRRemoteLearningModeFor(KVXProductCategoryType deviceType, const KVXDevice& hub,
                                          const std::shared_ptr<const void>& observer, bool isEnable,
                                          KVXCompletion<dizodi::ir::LearningResult> completion) = 0;
  virtual void addIrFanRemote(const std::vector<std::shared_ptr<KVXIrFanRemoteInfoMessage>>& remoteInfos,
                              const std::string& label, const std::shared_ptr<KVXGroup>& group, const KVXDevice& toHub,
                              KVXCompletion<KVXDevice> completion) = 0;
  virtual void getLearnedIrRemoteCommandDataOf(const KVXDevice& device,
                                               KVXCompletion<std::vector<KVXIrRemoteCmdZipData>> completion) = 0;

  // ---- Wi-Fi+BLE devices (device/device_services_sarn.cpp) ----
  virtual void scanAvailableSarnDevices(std::optional<KVXProductType> deviceType, std::int64_t timeout,
                                        KVXCompletion<std::vector<KVXMeshScannedDevice>> didDetectedDevicesHandler,
                                        KVXCompletion<KVXMeshScannedDevice> completion) = 0;
  virtual void scanAvailableSarnDevice(std::int64_t timeout, KVXCompletion<KVXMeshScannedDevice> completion) = 0;
  virtual void startConfigSarnDevice(const KVXMeshScannedDevice& device,
                                     std::function<void(std::int64_t)> didUpdateProgessing,
                                     std::function<void(const std::vector<KVXWifiInfo>&)> wifiScanCompletedHandler,
                                     std::function<void(std::string, std::string)>& wifiSelectionHandler,
                                     KVXSarnBleHelper::WifiErrorHandler wifiConnectErrorHandler,
                                     std::function<void(std::optional<KVXDevice>)> didCompletedHandler,
                                     std::function<void(KVXError)> didFailHandler = nullptr) = 0;
  virtual void startConfigSarnDevice(const KVXMeshScannedDevice& device) = 0;
  virtual void cancelSarnConfig() = 0;
  virtual void sendCertficateViaMqttToDeviceWith(const std::string& deviceId,
                                                 const std::optional<std::string>& certificate,
                                                 KVXCompletion<bool> completion) = 0;
  virtual void sendCertficateViaBleToDeviceWith(const std::string& deviceId,
                                                const std::optional<std::string>& certificate,
                                                KVXCompletion<bool> completion) = 0;

  // (the device activation code joins here)
};

namespace dizodi::device {

class BleParts;
// The device service's Bluetooth objects (made empty; filled on first use).
std::shared_ptr<BleParts> makeBleParts(dizodi::ble::SarnLinks links);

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

  // ---- infrared remotes ----
  // Asks the selected home's hubs on its IR group address. Every IR status
  // notification answering the request from a cached device (by uuid, else
  // eid, else mac) is delivered while the observer (or, without one, the
  // service) lives; the wait ends once, after `timeout` seconds, with
  // "Timeout for request status". Calls never replace one another.
  void getIRHubAvailable(const std::shared_ptr<const void>& observer, std::int64_t timeout,
                         KVXCompletion<KVXNetworkStatusMessage> completion) override;
  // The AC protocol families the hubs drive for the brand (AC only), then the
  // catalogue's remotes in ascending `rid` (absent as 0, stable); the error
  // of a failed request comes with the families.
  void getListIrRemotesInfoOf(KVXManufacturer manufacturer, KVXProductCategoryType deviceType,
                              KVXCompletion<std::vector<KVXIrRemoteInfo>> completion) override;
  // The catalogue remote behind an IR device (its address is the remote id);
  // "Cannot get address", with nothing sent, for a device without a hex
  // address, a brand or a known product.
  void getIrRemoteInfoDetailOf(const KVXDevice& device, KVXCompletion<KVXIrRemoteInfo> completion) override;
  // The codes of a catalogue remote ([] on failure).
  void getIrRemoteCommandDataOf(KVXManufacturer manufacturer, KVXProductCategoryType deviceType,
                                std::int64_t remoteId,
                                KVXCompletion<std::vector<KVXIrRemoteCmdZipData>> completion) override;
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
                   const KVXDevice& toHub, KVXCompletion<KVXDevice> completion) override;
  // Switches the hub's learning mode for an AC or fan remote and delivers
  // every result the hub sends for it (a detected AC description, a learned
  // fan code, or an error). No time-out: the wait ends when the same observer
  // (or, without one, the service) starts another, or the observer is gone.
  void setIRRemoteLearningModeFor(KVXProductCategoryType deviceType, const KVXDevice& hub,
                                  const std::shared_ptr<const void>& observer, bool isEnable,
                                  KVXCompletion<dizodi::ir::LearningResult> completion) override;
  // Registers a learned fan remote ("device/addir"; raw captures archived),
  // announces it to the hub and waits up to 10 s for the hub's answer: kept
  // and cached when accepted, deleted again when refused.
  void addIrFanRemote(const std::vector<std::shared_ptr<KVXIrFanRemoteInfoMessage>>& remoteInfos,
                      const std::string& label, const std::shared_ptr<KVXGroup>& group, const KVXDevice& toHub,
                      KVXCompletion<KVXDevice> completion) override;
  // The learned codes of a device; on success they replace the cached
  // device's (found by uuid, else mac), which is announced before the
  // completion runs. A failed fetch keeps the cached codes.
  void getLearnedIrRemoteCommandDataOf(const KVXDevice& device,
                                       KVXCompletion<std::vector<KVXIrRemoteCmdZipData>> completion) override;

  // The whole-record update under another name (the state the app edited).
  void sendDeviceState(const KVXDevice& device, KVXCompletion<KVXDevice> completion);

  // ---- Wi-Fi+BLE devices ----
  // Scans `timeout` seconds for devices of the type (any catalogue type
  // without one): didDetectedDevicesHandler receives the list once at the
  // end, or the Bluetooth-unavailable error at once; `completion` receives
  // the first device found (or the error, or "Timeout" when none was found).
  void scanAvailableSarnDevices(std::optional<KVXProductType> deviceType, std::int64_t timeout,
                                KVXCompletion<std::vector<KVXMeshScannedDevice>> didDetectedDevicesHandler,
                                KVXCompletion<KVXMeshScannedDevice> completion) override;
  // Every 3 seconds picks the strongest device found so far (RSSI above
  // -150); completes once: with it, with "Timeout" (requestTimeOut) when the
  // scan ends without one (also after stopScanSarnDevice or a newer pick
  // scan), or with the Bluetooth-unavailable error.
  void scanAvailableSarnDevice(std::int64_t timeout, KVXCompletion<KVXMeshScannedDevice> completion) override;
  // Stops the Wi-Fi+BLE scan and the pick timer (a scan's time-out still reports).
  void stopScanSarnDevice();
  // Sets the device up, reporting to the caller's closures. Before it
  // returns `wifiSelectionHandler` holds the closure for the chosen network.
  // The setup ends once: didCompletedHandler(record); or, on an error,
  // didFailHandler(error) and then didCompletedHandler(none).
  void startConfigSarnDevice(const KVXMeshScannedDevice& device, std::function<void(std::int64_t)> didUpdateProgessing,
                             std::function<void(const std::vector<KVXWifiInfo>&)> wifiScanCompletedHandler,
                             std::function<void(std::string, std::string)>& wifiSelectionHandler,
                             KVXSarnBleHelper::WifiErrorHandler wifiConnectErrorHandler,
                             std::function<void(std::optional<KVXDevice>)> didCompletedHandler,
                             std::function<void(KVXError)> didFailHandler = nullptr) override;
  // Sets the device up, reporting to sarnDelegate (refused and logged without
  // one); a device of no cached product model ends at once with "Product Id
  // unsupported" (bleDeviceUnSupportForAdd).
  void startConfigSarnDevice(const KVXMeshScannedDevice& device) override;
  // Ends the running setup (disconnected, nothing reported) and starts afresh.
  void cancelSarnConfig() override;
  // The certificate for the device, part by part, over MQTT through its hub
  // (the configured device CA unless one is given): true after the last part
  // is acknowledged; "Timeout for request status" after 3 s without.
  void sendCertficateViaMqttToDeviceWith(const std::string& deviceId, const std::optional<std::string>& certificate,
                                         KVXCompletion<bool> completion) override;
  // The same over Bluetooth: the device is found by its product id and MAC
  // within 30 s (the given certificate is used for this run only).
  void sendCertficateViaBleToDeviceWith(const std::string& deviceId, const std::optional<std::string>& certificate,
                                        KVXCompletion<bool> completion) override;
  // The delegate form's request for the device's label and group, passed on
  // to sarnDelegate.
  void didConnectDeviceSuccess(KVXSetDeviceInfoHandler setDeviceInfoHandler);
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

 private:
  // The resync to ask for after a change (does nothing while inactive).
  std::function<void(const KVXDevice&)> resync() const;
  // Publishes a verify frame to the hub's root device (fire-and-forget).
  void sendIrVerifyFrame(const KVXDevice& hub, const KVXMsgBytes& frame);
  // The selected location, MQTT endpoint, partner id and time a new remote record takes.
  dizodi::ir::RecordState irRecordState() const;
  // The announcement of a learned fan remote to its hub and the wait for
  // its answer, run on the cloud's answer to the registration.
  void syncIrDeviceToHub(std::optional<KVXDevice> device, std::optional<KVXError> error,
                         std::optional<KVXManufacturer> manufacturer, KVXCompletion<KVXDevice> completion);
  // Ends the learning wait of `observer`, if any, and records `exchange` as its new one.
  void replaceLearningWait(const std::shared_ptr<const void>& observer, dizodi::hub::HubExchange exchange);

  // The Bluetooth objects (library queue only); tasks hold them weakly.
  std::shared_ptr<dizodi::device::BleParts> bleParts_ = dizodi::device::makeBleParts(
      {&context_.cache, &context_.router,
       [this](const std::vector<KVXDevice>& d, KVXCompletion<std::vector<KVXDevice>> c) { addDevices(d, std::move(c)); }});

  mutable std::mutex mutex_;  // guards the fields below
  std::shared_ptr<KVXMeshDelegate> meshDelegate_;
  std::shared_ptr<KVXSarnDelegate> sarnDelegate_;
  dizodi::device::AssistantSync assistantSync_;
  // Stands for the service where a hub wait takes no observer of the app's.
  const std::shared_ptr<const int> serviceObserver_ = std::make_shared<const int>(0);
  std::vector<std::pair<std::weak_ptr<const void>, dizodi::hub::HubExchange>> learningWaits_;
};
