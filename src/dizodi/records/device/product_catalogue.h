#pragma once
// The product catalogue: what the library knows about the products it can
// handle. A device's product-model id resolves to a KVXProductType, and each
// type to its transport, its category and its sensor-log event type.
//
// The product-model ids of each type are the maker's model codes and ship with
// the app, not with the library: the app loads them at start with
// dizodi::ProductCatalogue::load (or loadFile) before it looks devices up. Until
// then every lookup by id finds nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dizodi/core/enum_table.h"
#include "dizodi/core/error.h"
#include "dizodi/frames/command_type.h"

struct KVXDevice;
struct KVXProductModel;

// How a product is reached.
enum class KVXProtocolType { SMARTHUB, BLUETOOTH_MESH, ZIGBEE, IR, Sarn, Unknow };

// The products the library can handle, in lookup order.
enum class KVXProductType {
  HubZumBoxTv,
  BM_Switch,
  BM_Switching,
  BM_SwitchScene,
  Zigbee_Switch,
  Zigbee_SwitchScene,
  BM_Light_DownLight,
  BM_Light_Bulb,
  BM_Light_Ceilling,
  BM_Light_Panel,
  BM_Light_SpotLight,
  BM_Light_Chandelier,
  BM_Light_Tripled,
  BM_Plug,
  BM_Motor,
  BM_DoorSensor,
  Motor_Curtain,
  Motor_Gate,
  Zigbee_Motor,
  Zigbee_Plug,
  BM_MotionLightSensor,
  Zigbee_DoorSensor,
  Zigbee_MotionLightSensor,
  Zigbee_SmokeSensor,
  BM_SmokeSensor,
  USB_Dongle,
  IpCamera,
  IR_TV_Remote,
  IR_AirCondition_Remote,
  IR_Fan_Remote,
  Zigbee_DoorLock,
  QMXCamera,
  Zigbee_Temp_Hum_Sensor,
  BM_Temp_Hum_Sensor,
  BM_Dimmer_Switch_Scene,
  Sarn_Plug,
  Sarn_Switch,
  Sarn_IR_Controller,
  Sarn_Mini_Hub,
  Sarn_Motor_Controller,
  Sarn_Motor_Gate,
  Sarn_Presensce_Sensor,
  Sarn_Smoke_Sensor,
  Sarn_Coffee_Machine,
};

// Product categories; the raw values are the cloud's category codes.
enum class KVXProductCategoryType : std::int64_t {
  OTHER = -1,
  ALL = 0,
  LIGHT = 2,
  SWITCH = 3,
  PLUG = 4,
  CURTAINS = 5,
  DOORLOCK = 6,
  MEDIA_BOX = 10,
  USB_DONGLE = 11,
  GATEWAY = 12,
  CAMERA = 13,
  AC = 16,
  TV = 17,
  FAN = 18,
  MOTOR_CONTROLLER = 19,
  BUTTON_DASH = 20,
  SWITCH_SCENE = 21,
  TEMP_SENSOR = 30,
  DOOR_SENSOR = 31,
  SMOKE_SENSOR = 32,
  MOTION_LUX_SENSOR = 33,
  MOTION_SENSOR = 34,
  LUX_SENSOR = 35,
  DUST_SENSOR = 36,
  PRESENSCE_SENSOR = 38,
  IR_DEVICE_CONTROLLER = 99,
  GATE = 100,
  FIRE_ALARM = 101,
  OTHER_DEVICE_CONTROL = 1002,
  SENSOR_DEVICE = 1001,
  IR_DEVICE_OLD = 1003,
  SARN_GATEWAY = 192,
  COFFEE_MACHINE = 241,
};

// ---- what the catalogue says about a product type ----

// The transport of the product; every type has one.
std::optional<KVXProtocolType> protocolType(KVXProductType type);
KVXProductCategoryType productCategoryType(KVXProductType type);
// 30 for curtain motors, 31 for gate motors, 0 otherwise.
std::int64_t productSubCategoryId(KVXProductType type);
// The event type of the product's sensor log (temperature-humidity, door and
// motion sensors); nothing for the other types.
std::optional<KVXCommandType> productLogCmdType(KVXProductType type);

// The type's product-model ids as loaded (upper case); empty before loading.
std::vector<std::string> getListProductIdOf(KVXProductType type);
// The first type, in declaration order, whose list holds the id (compared
// upper-cased); nothing for an unknown or empty id.
std::optional<KVXProductType> getProductTypeBy(std::string_view productId);
// The cached product models that belong to the type, in the cache's order
// (ids compared without regard to letter case).
std::vector<KVXProductModel> getProductInfosOf(KVXProductType type);
// The same among `models`.
std::vector<KVXProductModel> getProductInfosOf(KVXProductType type, std::vector<KVXProductModel> models);

// The category of a device: the second of exactly three `productInfos`
// entries, OTHER when there is no such entry or it names no category.
KVXProductCategoryType getProductTypeOf(const KVXDevice& device);
// The category with this code, OTHER when none has it.
KVXProductCategoryType getProductTypeWith(std::int64_t id);

// Loading the maker's product-model ids.
namespace dizodi {
class ProductCatalogue {
 public:
  // Replaces the id lists with those of a JSON object that maps product type
  // names ("BM_Switch", ...) to ordered lists of product-model ids; a type the
  // object leaves out has no ids. Every id is 12 to 17 upper-case letters and
  // digits. An unknown type name, a value that is not a list, an entry that is
  // not text or not such an id refuses the whole object: the error says which
  // entry, and the lists loaded before stay as they were.
  static std::optional<KVXError> load(std::string_view jsonText);
  static std::optional<KVXError> loadFile(const std::string& path);

  // Replaces the product models with particular capabilities, given as
  // {"lockTouchSetting": [ids], "brightnessKelvin": [ids]} (each key optional,
  // no other key; ids as above, compared exactly): the models that offer the
  // touch-lock setting and the light models that also take BRIGHTNESS_KELVIN.
  static std::optional<KVXError> loadModelFeatures(std::string_view jsonText);
  static std::optional<KVXError> loadModelFeaturesFile(const std::string& path);

  // The capability lists as loaded (empty before loading).
  static std::vector<std::string> lockTouchSettingModels();
  static std::vector<std::string> brightnessKelvinModels();
};
}  // namespace dizodi

namespace dizodi::detail {
// Product-model ids are ASCII; only ASCII letters change case.
std::string asciiUppercased(std::string_view s);
std::string asciiLowercased(std::string_view s);
}  // namespace dizodi::detail

// ---- raw-value tables (the raw-less enumerations are named by their cases) ----

template <>
struct dizodi::EnumTraits<KVXProtocolType> {
  using Raw = std::string_view;
  using E = KVXProtocolType;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{
      C{E::SMARTHUB, "SMARTHUB", "SMARTHUB"},
      C{E::BLUETOOTH_MESH, "BLUETOOTH_MESH", "BLUETOOTH_MESH"},
      C{E::ZIGBEE, "ZIGBEE", "ZIGBEE"},
      C{E::IR, "IR", "IR"},
      C{E::Sarn, "Sarn", "Sarn"},
      C{E::Unknow, "Unknow", "Unknow"},
  };
};

#define DIZODI_PRODUCT_TYPE_CASE(name) \
  C { E::name, #name, #name }
template <>
struct dizodi::EnumTraits<KVXProductType> {
  using Raw = std::string_view;
  using E = KVXProductType;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{
      DIZODI_PRODUCT_TYPE_CASE(HubZumBoxTv),
      DIZODI_PRODUCT_TYPE_CASE(BM_Switch),
      DIZODI_PRODUCT_TYPE_CASE(BM_Switching),
      DIZODI_PRODUCT_TYPE_CASE(BM_SwitchScene),
      DIZODI_PRODUCT_TYPE_CASE(Zigbee_Switch),
      DIZODI_PRODUCT_TYPE_CASE(Zigbee_SwitchScene),
      DIZODI_PRODUCT_TYPE_CASE(BM_Light_DownLight),
      DIZODI_PRODUCT_TYPE_CASE(BM_Light_Bulb),
      DIZODI_PRODUCT_TYPE_CASE(BM_Light_Ceilling),
      DIZODI_PRODUCT_TYPE_CASE(BM_Light_Panel),
      DIZODI_PRODUCT_TYPE_CASE(BM_Light_SpotLight),
      DIZODI_PRODUCT_TYPE_CASE(BM_Light_Chandelier),
      DIZODI_PRODUCT_TYPE_CASE(BM_Light_Tripled),
      DIZODI_PRODUCT_TYPE_CASE(BM_Plug),
      DIZODI_PRODUCT_TYPE_CASE(BM_Motor),
      DIZODI_PRODUCT_TYPE_CASE(BM_DoorSensor),
      DIZODI_PRODUCT_TYPE_CASE(Motor_Curtain),
      DIZODI_PRODUCT_TYPE_CASE(Motor_Gate),
      DIZODI_PRODUCT_TYPE_CASE(Zigbee_Motor),
      DIZODI_PRODUCT_TYPE_CASE(Zigbee_Plug),
      DIZODI_PRODUCT_TYPE_CASE(BM_MotionLightSensor),
      DIZODI_PRODUCT_TYPE_CASE(Zigbee_DoorSensor),
      DIZODI_PRODUCT_TYPE_CASE(Zigbee_MotionLightSensor),
      DIZODI_PRODUCT_TYPE_CASE(Zigbee_SmokeSensor),
      DIZODI_PRODUCT_TYPE_CASE(BM_SmokeSensor),
      DIZODI_PRODUCT_TYPE_CASE(USB_Dongle),
      DIZODI_PRODUCT_TYPE_CASE(IpCamera),
      DIZODI_PRODUCT_TYPE_CASE(IR_TV_Remote),
      DIZODI_PRODUCT_TYPE_CASE(IR_AirCondition_Remote),
      DIZODI_PRODUCT_TYPE_CASE(IR_Fan_Remote),
      DIZODI_PRODUCT_TYPE_CASE(Zigbee_DoorLock),
      DIZODI_PRODUCT_TYPE_CASE(QMXCamera),
      DIZODI_PRODUCT_TYPE_CASE(Zigbee_Temp_Hum_Sensor),
      DIZODI_PRODUCT_TYPE_CASE(BM_Temp_Hum_Sensor),
      DIZODI_PRODUCT_TYPE_CASE(BM_Dimmer_Switch_Scene),
      DIZODI_PRODUCT_TYPE_CASE(Sarn_Plug),
      DIZODI_PRODUCT_TYPE_CASE(Sarn_Switch),
      DIZODI_PRODUCT_TYPE_CASE(Sarn_IR_Controller),
      DIZODI_PRODUCT_TYPE_CASE(Sarn_Mini_Hub),
      DIZODI_PRODUCT_TYPE_CASE(Sarn_Motor_Controller),
      DIZODI_PRODUCT_TYPE_CASE(Sarn_Motor_Gate),
      DIZODI_PRODUCT_TYPE_CASE(Sarn_Presensce_Sensor),
      DIZODI_PRODUCT_TYPE_CASE(Sarn_Smoke_Sensor),
      DIZODI_PRODUCT_TYPE_CASE(Sarn_Coffee_Machine),
  };
};
#undef DIZODI_PRODUCT_TYPE_CASE

template <>
struct dizodi::EnumTraits<KVXProductCategoryType> {
  using Raw = std::int64_t;
  using E = KVXProductCategoryType;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{
      C{E::OTHER, -1, "OTHER"},
      C{E::ALL, 0, "ALL"},
      C{E::LIGHT, 2, "LIGHT"},
      C{E::SWITCH, 3, "SWITCH"},
      C{E::PLUG, 4, "PLUG"},
      C{E::CURTAINS, 5, "CURTAINS"},
      C{E::DOORLOCK, 6, "DOORLOCK"},
      C{E::MEDIA_BOX, 10, "MEDIA_BOX"},
      C{E::USB_DONGLE, 11, "USB_DONGLE"},
      C{E::GATEWAY, 12, "GATEWAY"},
      C{E::CAMERA, 13, "CAMERA"},
      C{E::AC, 16, "AC"},
      C{E::TV, 17, "TV"},
      C{E::FAN, 18, "FAN"},
      C{E::MOTOR_CONTROLLER, 19, "MOTOR_CONTROLLER"},
      C{E::BUTTON_DASH, 20, "BUTTON_DASH"},
      C{E::SWITCH_SCENE, 21, "SWITCH_SCENE"},
      C{E::TEMP_SENSOR, 30, "TEMP_SENSOR"},
      C{E::DOOR_SENSOR, 31, "DOOR_SENSOR"},
      C{E::SMOKE_SENSOR, 32, "SMOKE_SENSOR"},
      C{E::MOTION_LUX_SENSOR, 33, "MOTION_LUX_SENSOR"},
      C{E::MOTION_SENSOR, 34, "MOTION_SENSOR"},
      C{E::LUX_SENSOR, 35, "LUX_SENSOR"},
      C{E::DUST_SENSOR, 36, "DUST_SENSOR"},
      C{E::PRESENSCE_SENSOR, 38, "PRESENSCE_SENSOR"},
      C{E::IR_DEVICE_CONTROLLER, 99, "IR_DEVICE_CONTROLLER"},
      C{E::GATE, 100, "GATE"},
      C{E::FIRE_ALARM, 101, "FIRE_ALARM"},
      C{E::OTHER_DEVICE_CONTROL, 1002, "OTHER_DEVICE_CONTROL"},
      C{E::SENSOR_DEVICE, 1001, "SENSOR_DEVICE"},
      C{E::IR_DEVICE_OLD, 1003, "IR_DEVICE_OLD"},
      C{E::SARN_GATEWAY, 192, "SARN_GATEWAY"},
      C{E::COFFEE_MACHINE, 241, "COFFEE_MACHINE"},
  };
};
