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
#include <vector>

#include "dizodi/camera/camera_info.h"
#include "dizodi/core/error.h"
#include "dizodi/core/service_context.h"
#include "dizodi/frames/cmd_value.h"
#include "dizodi/frames/command_values.h"
#include "dizodi/model/device.h"
#include "dizodi/model/product_catalogue.h"
#include "dizodi/platform/ble/bluetooth_adapter.h"

class KVXGroup;
struct KVXWifiInfo;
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
  // (the subscriptions and the sensor log join here)

  // ---- IP cameras ----
  // Reads a local camera's device information over its HTTP interface (plain
  // http, Digest authentication with these credentials).
  virtual void getCameraInfoWithType(KVXCameraManufacturer manufacturer, const std::string& ip,
                                     const std::string& httpPort, const std::string& username,
                                     const std::string& password,
                                     KVXCompletion<std::shared_ptr<KVXCameraInfo>> completion) = 0;
  // The camera's RTSP stream address (carries the password: never log it).
  virtual std::optional<std::string> getCameraStreamUrlOf(KVXCameraManufacturer manufacturer,
                                                          const std::string& with, std::int64_t port,
                                                          const std::string& username,
                                                          const std::string& password) = 0;
  // Adds the camera as a device of the selected home, reporting progress in percent.
  virtual void addCameraWith(std::shared_ptr<KVXCameraInfo> deviceInfo,
                             std::function<void(std::int64_t)> didUpdateProgessing,
                             KVXErrorCompletion completion) = 0;
  // (infrared remotes, the Wi-Fi+BLE devices and the device activation code
  // join here)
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

  // Completes once, on the library queue: status 200 gives the record parsed
  // from the answer (fields the answer lacks stay absent); anything else, and
  // an address that is not a plain host and port (nothing is then sent),
  // gives "Can't connect to the camera. " and the transport's description.
  void getCameraInfoWithType(KVXCameraManufacturer manufacturer, const std::string& ip, const std::string& httpPort,
                             const std::string& username, const std::string& password,
                             KVXCompletion<std::shared_ptr<KVXCameraInfo>> completion) override;
  // Nothing for an address that is not a plain host.
  std::optional<std::string> getCameraStreamUrlOf(KVXCameraManufacturer manufacturer, const std::string& with,
                                                  std::int64_t port, const std::string& username,
                                                  const std::string& password) override;
  // Progress 10, the record registered through addDevices, then 50 and, on
  // success, 70; completes with no error on success. Without the camera's
  // catalogue model cached nothing is sent.
  void addCameraWith(std::shared_ptr<KVXCameraInfo> deviceInfo, std::function<void(std::int64_t)> didUpdateProgessing,
                     KVXErrorCompletion completion) override;

  // The whole-record update under another name (the state the app edited).
  void sendDeviceState(const KVXDevice& device, KVXCompletion<KVXDevice> completion);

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

  mutable std::mutex mutex_;  // guards the fields below
  std::shared_ptr<KVXMeshDelegate> meshDelegate_;
  std::shared_ptr<KVXSarnDelegate> sarnDelegate_;
  dizodi::device::AssistantSync assistantSync_;
};
