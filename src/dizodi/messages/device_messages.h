#pragma once
// Command frames that address one device or its hub: removal announcement,
// settings and state queries, the move into another group, setting and control
// commands, the sensor-log request, and the hub and dongle status and Zigbee
// pairing commands.
//
// Each class is built by its checked `make`: the whole frame (header with a
// fresh tId and the sender id, then the blocks), or the refusal when a value
// does not fit its wire field ("Cannot build the command: <field> is out of
// range"). Absent optional inputs leave their block
// out or write the stated default; no value is ever cut to fit.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dizodi/core/clock.h"
#include "dizodi/core/error.h"
#include "dizodi/core/result.h"
#include "dizodi/frames/cmd_value.h"
#include "dizodi/frames/msg_bytes.h"
#include "dizodi/frames/record_lookup.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/records/home/group.h"
#include "dizodi/messages/target_ctl.h"

// SET_ACK Device DEVICE_SYNC_DEV_REMOVED, 00 00: BLOCK_EID when the device has
// an eid; BLOCK_MESH_DEVKEY for Bluetooth Mesh products with a device key.
class KVXSynDeviceRemoveMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXSynDeviceRemoveMessage> make(const KVXDevice& device);

 private:
  KVXSynDeviceRemoveMessage() = default;
};

// GET Setting SETTING_DEVICE_ATTR, 00 00: BLOCK_EID when the device has an eid.
class KVXGetDeviceSettingMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXGetDeviceSettingMessage> make(const KVXDevice& device);

 private:
  KVXGetDeviceSettingMessage() = default;
};

// GET State STATE_DEVICE_ATTR, 01 00 with settings or 00 00: one BLOCK_EID per
// device in list order (0 for a device without eid).
class KVXGetDeviceStateMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXGetDeviceStateMessage> make(const std::vector<KVXDevice>& devices,
                                                               bool includeSettings);

 private:
  KVXGetDeviceStateMessage() = default;
};

// SET_ACK Device DEVICE_BIND_GRP. cmdData: the elementID of the device's
// current group (the first cached group whose uuid equals the device's
// groupID), 00 00 without one. BLOCK_EID_GRP (device eid, target group
// elementID) when both exist; BLOCK_MESH_DEVKEY when the device has a key.
class KVXBindDeviceGroupMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXBindDeviceGroupMessage> make(const KVXDevice& device, const KVXGroup& group,
                                                                const dizodi::detail::RecordLookup& cache);

 private:
  KVXBindDeviceGroupMessage() = default;
};

// SET_UNACK Setting SETTING_DEVICE_ATTR, 00 00: BLOCK_EID_ELM (the target's eid
// and each element, at most 62), then the value's own BLOCK_ATTR_VALUE block.
// A value whose blockData is not one whole BLOCK_ATTR_VALUE block (a value read
// from a reply, or none) is refused.
class KVXCommandSetting : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXCommandSetting> make(KVXTargetCtl targetInfo, std::shared_ptr<KVXCmdValue> value);

  KVXTargetCtl targetInfo;
  std::shared_ptr<KVXCmdValue> value;

 private:
  KVXCommandSetting() = default;
};

// SET_ACK State 0x00. cmdData: the category byte of `deviceType` and the delay
// byte (delays 0 to 255 as they are, 1000 to 255999 in whole seconds; other
// delays and categories without a byte are refused). Blocks: the value's own
// BLOCK_ATTR_VALUE block, then the target:
//  - by element address (the first form, or `byElementAddress` true):
//    BLOCK_EID_PRTC_ELMS (eid, protocol, each element; at most 61 elements);
//  - by id and target code (`byElementAddress` false, as scenarios run):
//    BLOCK_ID_HEX (the id decoded from hex, no data when absent or not hex),
//    BLOCK_CINF_DEPRECATED (`cinf` likewise) and BLOCK_ELMS (each element;
//    at most 63).
class KVXCommandControl : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXCommandControl> make(KVXTargetCtl targetInfo, std::shared_ptr<KVXCmdValue> value,
                                                        std::int64_t delay, KVXProductCategoryType deviceType);
  static dizodi::detail::Result<KVXCommandControl> make(KVXTargetCtl targetInfo, std::shared_ptr<KVXCmdValue> value,
                                                        std::int64_t delay, KVXProductCategoryType deviceType,
                                                        bool byElementAddress);

  KVXTargetCtl targetInfo;
  std::shared_ptr<KVXCmdValue> value;
  std::int64_t delay = 0;
  KVXProductCategoryType deviceType = KVXProductCategoryType::ALL;

 private:
  KVXCommandControl() = default;
};

// GET State STATE_SENSORLOG, 00 00: BLOCK_STATE_SENSOR_INFO with the device's
// eid (0 when absent), the log element, the log type, and the year and day of
// the year of `dayToGetLog` in the user's time zone. The log element is the
// lowest-numbered element whose attrs hold the log type (for EVENT_TEMP_HUMID,
// else one holding EVENT_TEMP); a key that is no decimal number counts as 0,
// and 0 stands for no match.
class KVXGetDeviceLogMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXGetDeviceLogMessage> make(const KVXDevice& device, KVXCommandType logType,
                                                             dizodi::SystemTime dayToGetLog);

 private:
  KVXGetDeviceLogMessage() = default;
};

// GET Mesh MESH_AVAILABLE_INFO, 00 00, no blocks.
class KVXGetMeshNextAddressMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXGetMeshNextAddressMessage> make();

 private:
  KVXGetMeshNextAddressMessage() = default;
};

// GET Zigbee ZIGBEE_NETWORK_AVAILABLE, 00 00, no blocks.
class KVXGetZigbeeStatusMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXGetZigbeeStatusMessage> make();

 private:
  KVXGetZigbeeStatusMessage() = default;
};

// SET_ACK Zigbee ZIGBEE_PAIRING_START (or _CANCEL). cmdData: the category byte
// of the product type (00 without one) and the time-out (0 to 255). BLOCK_EID
// when an element address is given.
class KVXSetZigbeePairingModeMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXSetZigbeePairingModeMessage> make(bool isStart,
                                                                     std::optional<KVXProductType> deviceType,
                                                                     std::int64_t timeout,
                                                                     std::optional<std::int64_t> eid);

 private:
  KVXSetZigbeePairingModeMessage() = default;
};

// GET IR 0x01, 00 00, no blocks.
class KVXGetIRAvailableInfoMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXGetIRAvailableInfoMessage> make();

 private:
  KVXGetIRAvailableInfoMessage() = default;
};
