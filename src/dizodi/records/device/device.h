#pragma once
// The device record: one device as the cloud returns it. Lights, switches,
// sensors, plugs, motors, hubs, dongles, IR remotes and cameras all share it.
// It is a value; two records are the same device when their `uuid` is the
// same (== and std::hash look at `uuid` alone).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/enum_table.h"
#include "dizodi/core/heap_optional.h"
#include "dizodi/core/json_fwd.h"
#include "dizodi/records/device/device_element_info.h"
#include "dizodi/records/device/device_extra_info.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/records/device/product_model.h"
#include "dizodi/records/ir/ir_code_tables.h"
#include "dizodi/records/ir/ir_remote_info.h"

class KVXNetworkStatusMessage;
struct KVXLinkingInfo;

// The power source of a device.
enum class KVXPowerType { battery, electric, peripheral };

// Codes of the device's `cdev` field.
enum class KVXDeviceCDevType : std::int64_t {
  ONLINE = 0,
  OFFLINE = 1,
  LEARN_IR_DEVICE = 11,
  IR_DEVICE = 12,
  THIRD_PARTY = 32,
};

struct KVXDevice {
  std::optional<std::string> label{};
  std::optional<std::string> desc{};
  std::optional<std::vector<std::int64_t>> features{};  // supported command-type codes
  std::optional<std::int64_t> firmCode{};
  std::optional<std::string> firmVer{};
  std::optional<std::vector<std::int64_t>> elementIDS{};  // "elementIds"
  // [manufacturer code, category code, sub-category code]
  std::optional<std::vector<std::int64_t>> productInfos{};
  std::optional<std::map<std::string, KVXDeviceElementInfo>> elementInfos{};
  std::optional<std::string> locationID{};  // "locationId"
  std::optional<std::string> mac{};
  std::optional<std::string> productID{};  // "productId"
  std::optional<std::string> userID{};     // "userId"
  std::optional<std::string> createdAt{};
  std::optional<std::string> updatedAt{};
  std::optional<std::string> uuid{};
  std::optional<std::string> groupID{};  // "groupId"
  std::optional<std::string> rootUuid{};
  // Not coded: set only when the library builds a record itself.
  std::int64_t cid = 0;
  std::optional<std::int64_t> cdev{};  // a KVXDeviceCDevType raw value
  // Not coded: assigned by the services. The two large members live on the
  // heap, so that the record stays small to copy and to store.
  dizodi::HeapOptional<KVXProductModel> productInfo{};
  std::shared_ptr<KVXNetworkStatusMessage> meshStatus{};  // shared by copies
  std::optional<std::vector<KVXIrRemoteCmdZipData>> learnedIrRemoteCommands{};
  std::optional<std::string> nwkAddr{};
  std::optional<std::string> endpoint{};
  std::optional<std::int64_t> srcAddr{};
  std::optional<std::int64_t> protocolCTL{};  // "protocolCtl"
  std::optional<std::string> partnerID{};     // "partnerId"
  std::optional<std::int64_t> link{};
  std::optional<std::string> linkID{};  // "linkId"
  std::optional<std::int64_t> eid{};
  dizodi::HeapOptional<KVXDeviceExtraInfo> extraInfo{};

  // ---- derived, worked out from the fields on every read ----

  // The catalogue type of `productID` (of the empty text when absent).
  std::optional<KVXProductType> productType() const;
  // `rootUuid`, else `uuid`.
  std::optional<std::string> rootUUID() const;
  // The first of the user's cached linkings whose `uuid` is `linkID`.
  std::optional<KVXLinkingInfo> linkInfo() const;
  // `extraInfo.linkedDeviceIds`; setting it without extra info does nothing.
  std::optional<std::vector<std::string>> linkedDeviceIds() const;
  void setLinkedDeviceIds(std::optional<std::vector<std::string>> ids);
  // The RTSP stream address of the IP camera in the extra info, when it has a
  // URL, user, password and port (and the URL is a plain host). Carries the
  // password: never log it.
  std::optional<std::string> rtspURL() const;
  // The serial of a partner-cloud camera: `mac` without its first two characters.
  std::optional<std::string> serial() const;
  KVXPowerType powerType() const;
  // Motor_Curtain or Motor_Gate from the sub-category code.
  std::optional<KVXProductType> productSubType() const;
  std::optional<KVXManufacturer> menufacture() const;
  std::optional<KVXIrRemoteInfo> irRemote() const;
  // The "option" code sent when the device is registered with the cloud.
  std::optional<std::int64_t> protocolCtlOption() const;
  bool isDeviceSupportDeviceSettingLockTouch() const;
  // The command type of each `features` code, in order (nothing where a code
  // names none); the light models that take colour temperature get
  // BRIGHTNESS_KELVIN appended.
  std::vector<std::optional<KVXCommandType>> getDeviceFeatures() const;

  static KVXDevice fromJson(const dizodi::json::Json& j);
  static const dizodi::json::FieldTable<KVXDevice>& jsonFields();
  dizodi::json::OrderedJson toJson() const;

  // Field-by-field comparison (== compares `uuid` only); the shared status
  // message compares by identity.
  bool isIdenticalTo(const KVXDevice& other) const;

  friend bool operator==(const KVXDevice& a, const KVXDevice& b) { return a.uuid == b.uuid; }
};

template <>
struct std::hash<KVXDevice> {
  std::size_t operator()(const KVXDevice& d) const noexcept {
    if (!d.uuid) return 0x9e3779b97f4a7c15ULL;
    return std::hash<std::string>{}(*d.uuid) ^ 0x5bd1e995ULL;
  }
};

template <>
struct dizodi::EnumTraits<KVXPowerType> {
  using Raw = std::string_view;
  using E = KVXPowerType;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{
      C{E::battery, "battery", "battery"},
      C{E::electric, "electric", "electric"},
      C{E::peripheral, "peripheral", "peripheral"},
  };
};

template <>
struct dizodi::EnumTraits<KVXDeviceCDevType> {
  using Raw = std::int64_t;
  using E = KVXDeviceCDevType;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{
      C{E::ONLINE, 0, "ONLINE"},
      C{E::OFFLINE, 1, "OFFLINE"},
      C{E::LEARN_IR_DEVICE, 11, "LEARN_IR_DEVICE"},
      C{E::IR_DEVICE, 12, "IR_DEVICE"},
      C{E::THIRD_PARTY, 32, "THIRD_PARTY"},
  };
};
