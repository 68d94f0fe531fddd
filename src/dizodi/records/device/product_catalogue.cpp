/*
 * Answers what a product type is (protocol, category, sub-category) and which product-model ids
 * belong to it. The facts per type are compiled in, while the ids and two model feature lists come
 * from JSON at run time and are empty until loaded. A load checks its document aside, then swaps
 * in a complete new CatalogueData under the mutex; queries copy the shared pointer and read the
 * data without the lock. The two kinds of load may come in either order, as each carries over what
 * the other set.
 */
#include "dizodi/records/device/product_catalogue.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "dizodi/core/json.h"
#include "dizodi/core/library_mutex.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/device/internal/product_ids_version.h"
#include "dizodi/records/ir/ir_code_tables.h"

namespace dizodi::detail {

// Stops the build if the constant and the catalogue's category for air conditioners ever drift
// apart.
static_assert(kAirConditionerCategory == KVXProductCategoryType::AC);

namespace {

using P = KVXProtocolType;
using K = KVXProductCategoryType;
using T = KVXProductType;

// Sizes both the fact table and the id lists, so a type added to the enum also needs its row in
// kFacts.
constexpr std::size_t kTypeCount = dizodi::allCases<KVXProductType>().size();

struct TypeFacts {
  T type;
  P protocol;
  K category;
  std::int64_t subCategory;
};

// One row per type, in declaration order.
constexpr std::array<TypeFacts, kTypeCount> kFacts{{
    {T::HubZumBoxTv, P::SMARTHUB, K::MEDIA_BOX, 0},
    {T::BM_Switch, P::BLUETOOTH_MESH, K::SWITCH, 0},
    {T::BM_Switching, P::BLUETOOTH_MESH, K::SWITCH, 0},
    {T::BM_SwitchScene, P::BLUETOOTH_MESH, K::SWITCH_SCENE, 0},
    {T::Zigbee_Switch, P::ZIGBEE, K::SWITCH, 0},
    {T::Zigbee_SwitchScene, P::ZIGBEE, K::SWITCH_SCENE, 0},
    {T::BM_Light_DownLight, P::BLUETOOTH_MESH, K::LIGHT, 0},
    {T::BM_Light_Bulb, P::BLUETOOTH_MESH, K::LIGHT, 0},
    {T::BM_Light_Ceilling, P::BLUETOOTH_MESH, K::LIGHT, 0},
    {T::BM_Light_Panel, P::BLUETOOTH_MESH, K::LIGHT, 0},
    {T::BM_Light_SpotLight, P::BLUETOOTH_MESH, K::LIGHT, 0},
    {T::BM_Light_Chandelier, P::BLUETOOTH_MESH, K::LIGHT, 0},
    {T::BM_Light_Tripled, P::BLUETOOTH_MESH, K::LIGHT, 0},
    {T::BM_Plug, P::BLUETOOTH_MESH, K::PLUG, 0},
    {T::BM_Motor, P::BLUETOOTH_MESH, K::MOTOR_CONTROLLER, 0},
    {T::BM_DoorSensor, P::BLUETOOTH_MESH, K::DOOR_SENSOR, 0},
    {T::Motor_Curtain, P::Unknow, K::CURTAINS, 30},
    {T::Motor_Gate, P::Unknow, K::GATE, 31},
    {T::Zigbee_Motor, P::ZIGBEE, K::MOTOR_CONTROLLER, 0},
    {T::Zigbee_Plug, P::ZIGBEE, K::PLUG, 0},
    {T::BM_MotionLightSensor, P::BLUETOOTH_MESH, K::MOTION_LUX_SENSOR, 0},
    {T::Zigbee_DoorSensor, P::ZIGBEE, K::DOOR_SENSOR, 0},
    {T::Zigbee_MotionLightSensor, P::ZIGBEE, K::MOTION_LUX_SENSOR, 0},
    {T::Zigbee_SmokeSensor, P::ZIGBEE, K::SMOKE_SENSOR, 0},
    {T::BM_SmokeSensor, P::BLUETOOTH_MESH, K::SMOKE_SENSOR, 0},
    {T::USB_Dongle, P::Unknow, K::USB_DONGLE, 0},
    {T::IpCamera, P::Unknow, K::CAMERA, 0},
    {T::IR_TV_Remote, P::IR, K::TV, 0},
    {T::IR_AirCondition_Remote, P::IR, K::AC, 0},
    {T::IR_Fan_Remote, P::IR, K::FAN, 0},
    {T::Zigbee_DoorLock, P::Unknow, K::DOORLOCK, 0},
    {T::QMXCamera, P::Unknow, K::CAMERA, 0},
    {T::Zigbee_Temp_Hum_Sensor, P::ZIGBEE, K::TEMP_SENSOR, 0},
    {T::BM_Temp_Hum_Sensor, P::BLUETOOTH_MESH, K::TEMP_SENSOR, 0},
    {T::BM_Dimmer_Switch_Scene, P::BLUETOOTH_MESH, K::SWITCH_SCENE, 0},
    {T::Sarn_Plug, P::Sarn, K::PLUG, 0},
    {T::Sarn_Switch, P::Sarn, K::SWITCH, 0},
    {T::Sarn_IR_Controller, P::Sarn, K::IR_DEVICE_CONTROLLER, 0},
    {T::Sarn_Mini_Hub, P::Sarn, K::SARN_GATEWAY, 0},
    {T::Sarn_Motor_Controller, P::Sarn, K::MOTOR_CONTROLLER, 0},
    {T::Sarn_Motor_Gate, P::Sarn, K::GATE, 31},
    {T::Sarn_Presensce_Sensor, P::Sarn, K::PRESENSCE_SENSOR, 0},
    {T::Sarn_Smoke_Sensor, P::Sarn, K::SMOKE_SENSOR, 0},
    {T::Sarn_Coffee_Machine, P::Sarn, K::COFFEE_MACHINE, 0},
}};

// The lookup in facts() goes by position and does not compare the type. If the rows of BM_Switch
// and Zigbee_Switch changed places, protocolType(BM_Switch) would return ZIGBEE; this check turns
// such a slip into a build error.
constexpr bool factsInDeclarationOrder() {
  for (std::size_t i = 0; i < kTypeCount; ++i)
    if (kFacts[i].type != dizodi::allCases<KVXProductType>()[i].value) return false;
  return true;
}
static_assert(factsInDeclarationOrder(), "one row per product type, in declaration order");

const TypeFacts& facts(T type) { return kFacts[dizodi::caseIndex(type)]; }

// The loaded ids. Replaced whole on each load; readers take a snapshot.
struct CatalogueData {
  // One list per type, at the type's caseIndex; a type the loaded document leaves out has an empty
  // list.
  std::array<std::vector<std::string>, kTypeCount> ids;
  std::unordered_map<std::string, KVXProductType> firstType;  // id -> first type that lists it
  std::vector<std::string> lockTouchSetting;
  std::vector<std::string> brightnessKelvin;
  // Starts at 0, so the first successful load of the ids makes it 1. Loading the model features
  // leaves it alone.
  std::uint64_t idsVersion = 0;  // one more with each load of the id lists
};

// Guards the pointer gData, not what it points to: the data is const once published and can be
// read after the lock is released.
dizodi::detail::LibraryMutex gMutex;
// Never destroyed: the library's threads may read the catalogue until the process ends.
std::shared_ptr<const CatalogueData>& gData =
    *new std::shared_ptr<const CatalogueData>(std::make_shared<CatalogueData>());

// The returned copy shares ownership, so a load that replaces gData meanwhile does not free the
// data under a reader. Take one snapshot per query, as two may come from different loads.
std::shared_ptr<const CatalogueData> snapshot() {
  std::lock_guard lock(gMutex);
  return gData;
}

// Accepts "AB12CD34EF56" (12 characters) but not its lower-case form. Stored ids are therefore
// upper-case, which getProductTypeBy relies on for its exact lookup.
bool isProductModelId(std::string_view id) {
  if (id.size() < 12 || id.size() > 17) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

KVXError catalogueError(std::string message) { return KVXError::custom(std::move(message), KVXErrorCode::unknow); }

// Keeps error messages short: a name of 70 bytes is cut to its first 64 and followed by three
// dots.
std::string quotedName(std::string_view name) {
  constexpr std::size_t kMax = 64;
  std::string out = "\"";
  out.append(name.substr(0, kMax));
  if (name.size() > kMax) out += "...";
  out += '"';
  return out;
}

// Reads a list of ids; `what` names the list in errors.
std::optional<KVXError> readIdList(const json::Json& value, const std::string& what, const char* document,
                                   std::vector<std::string>& out) {
  if (!value.is_array()) return catalogueError(what + " in the " + document + " is not a list of product-model ids");
  out.reserve(value.size());
  // Stops at the first bad entry, numbered from 0 in the message, and leaves the earlier ids in
  // `out`. Both callers then drop what they were filling, so a partial list is not published.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto& item = value[i];
    if (!item.is_string())
      return catalogueError("Entry " + std::to_string(i) + " of " + what + " in the " + document + " is not text");
    const auto& id = item.get_ref<const json::Json::string_t&>();
    if (!isProductModelId(id))
      return catalogueError("Entry " + std::to_string(i) + " of " + what + " in the " + document +
                            " is not a product-model id (12 to 17 upper-case letters and digits)");
    out.push_back(id);
  }
  return std::nullopt;
}

// An empty result comes with `error` set. The loaders depend on this, since they return `error` as
// it is and an empty error means success.
std::optional<json::Json> parseObject(std::string_view text, const char* document, std::optional<KVXError>& error) {
  json::Json j;
  try {
    j = json::parse(text);
  } catch (const json::DecodeError& e) {
    error = catalogueError(std::string("The ") + document + " is not valid JSON (" + e.what() + ")");
    return std::nullopt;
  }
  if (!j.is_object()) {
    error = catalogueError(std::string("The ") + document + " must be a JSON object");
    return std::nullopt;
  }
  return j;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // An empty file gives empty text rather than a read failure, because only `in` is checked
  // afterwards; the parser then has to deal with it.
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

}  // namespace

// Changes only the letters a to z, whatever the locale, so the bytes of non-ASCII text pass
// through untouched.
std::string asciiUppercased(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string asciiLowercased(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace dizodi::detail

// The optional is filled for each type in the table; a type without a known protocol, such as
// IpCamera, yields Unknow, so test for that value rather than for an empty result.
std::optional<KVXProtocolType> protocolType(KVXProductType type) { return dizodi::detail::facts(type).protocol; }
KVXProductCategoryType productCategoryType(KVXProductType type) { return dizodi::detail::facts(type).category; }
// The value 0 stands in most rows, and 31 is shared by Motor_Gate and Sarn_Motor_Gate, so the
// number alone does not identify a type.
std::int64_t productSubCategoryId(KVXProductType type) { return dizodi::detail::facts(type).subCategory; }

// The result suits the logType argument of KVXLog::fromLogBytes, which has a case for each command
// type returned here; with nothing, that method decodes the time but no value.
std::optional<KVXCommandType> productLogCmdType(KVXProductType type) {
  switch (type) {
    case KVXProductType::HubZumBoxTv:
    case KVXProductType::Zigbee_Temp_Hum_Sensor:
    case KVXProductType::BM_Temp_Hum_Sensor:
      return KVXCommandType::EVENT_TEMP_HUMID;
    case KVXProductType::BM_DoorSensor:
    case KVXProductType::Zigbee_DoorSensor:
      return KVXCommandType::EVENT_DOOR;
    case KVXProductType::BM_MotionLightSensor:
    case KVXProductType::Zigbee_MotionLightSensor:
      return KVXCommandType::EVENT_MOTION;
    default:
      return std::nullopt;
  }
}

std::vector<std::string> getListProductIdOf(KVXProductType type) {
  return dizodi::detail::snapshot()->ids[dizodi::caseIndex(type)];
}

// A caller that caches ids should read this before getListProductIdOf. If a load falls between the
// two calls, the cache then carries the older number and is refreshed next time; in the reverse
// order it would keep an old list under the new number.
std::uint64_t dizodi::device::productIdsVersion() { return detail::snapshot()->idsVersion; }

std::optional<KVXProductType> getProductTypeBy(std::string_view productId) {
  // Stored ids are upper-case, so "ab12cd34ef56" finds "AB12CD34EF56".
  std::string id = dizodi::detail::asciiUppercased(productId);
  auto data = dizodi::detail::snapshot();
  auto it = data->firstType.find(id);
  if (it == data->firstType.end()) return std::nullopt;
  return it->second;
}

// Keeps the input order and any repeated models. `models` is taken by value so that matches can be
// moved out of it, and both sides are lower-cased because a model's own id may come in either
// case.
std::vector<KVXProductModel> getProductInfosOf(KVXProductType type, std::vector<KVXProductModel> models) {
  std::vector<std::string> ids = getListProductIdOf(type);
  for (auto& id : ids) id = dizodi::detail::asciiLowercased(id);
  std::vector<KVXProductModel> out;
  for (auto& model : models) {
    if (!model.productID) continue;
    if (std::find(ids.begin(), ids.end(), dizodi::detail::asciiLowercased(*model.productID)) != ids.end())
      out.push_back(std::move(model));
  }
  return out;
}

// Gives the category, not a KVXProductType, and does not consult the loaded ids. The list must
// have exactly three entries, which also makes index 1 valid; a list of two gives OTHER.
KVXProductCategoryType getProductTypeOf(const KVXDevice& device) {
  if (!device.productInfos || device.productInfos->size() != 3) return KVXProductCategoryType::OTHER;
  return getProductTypeWith((*device.productInfos)[1]);
}

KVXProductCategoryType getProductTypeWith(std::int64_t id) {
  return dizodi::fromRawValue<KVXProductCategoryType>(id).value_or(KVXProductCategoryType::OTHER);
}

std::optional<KVXError> dizodi::ProductCatalogue::load(std::string_view jsonText) {
  constexpr const char* kDocument = "product catalogue";
  std::optional<KVXError> error;
  auto j = detail::parseObject(jsonText, kDocument, error);
  if (!j) return error;
  // Filled aside, so returning early on a bad entry leaves the current catalogue in place. Nothing
  // is merged: ids from the previous load are gone unless this document repeats them.
  auto fresh = std::make_shared<detail::CatalogueData>();
  for (auto it = j->begin(); it != j->end(); ++it) {
    auto type = dizodi::fromCaseName<KVXProductType>(it.key());
    if (!type)
      return detail::catalogueError("The product catalogue names an unknown product type " +
                                    detail::quotedName(it.key()));
    if (auto e = detail::readIdList(it.value(), detail::quotedName(it.key()), kDocument,
                                    fresh->ids[dizodi::caseIndex(*type)]))
      return e;
  }
  // The first type in declaration order wins an id listed under two types.
  for (const auto& c : dizodi::allCases<KVXProductType>())
    for (const auto& id : fresh->ids[dizodi::caseIndex(c.value)]) fresh->firstType.emplace(id, c.value);

  // Taken only after parsing, so readers do not wait for it. Copying the feature lists, raising
  // the version and swapping must share one lock: otherwise a loadModelFeatures in between would
  // be lost, or two loads starting from version 3 could both publish 4.
  std::lock_guard lock(detail::gMutex);
  fresh->lockTouchSetting = detail::gData->lockTouchSetting;
  fresh->brightnessKelvin = detail::gData->brightnessKelvin;
  fresh->idsVersion = detail::gData->idsVersion + 1;
  detail::gData = std::move(fresh);
  return std::nullopt;
}

std::optional<KVXError> dizodi::ProductCatalogue::loadFile(const std::string& path) {
  auto text = detail::readFile(path);
  if (!text) return detail::catalogueError("Cannot read the product catalogue file " + detail::quotedName(path));
  return load(*text);
}

std::optional<KVXError> dizodi::ProductCatalogue::loadModelFeatures(std::string_view jsonText) {
  constexpr const char* kDocument = "model feature list";
  std::optional<KVXError> error;
  auto j = detail::parseObject(jsonText, kDocument, error);
  if (!j) return error;
  std::vector<std::string> lockTouch;
  std::vector<std::string> kelvin;
  for (auto it = j->begin(); it != j->end(); ++it) {
    // Both lists are replaced even when the document names only one: {"brightnessKelvin": []}
    // empties the lock-touch list too.
    std::vector<std::string>* out = nullptr;
    if (it.key() == "lockTouchSetting")
      out = &lockTouch;
    else if (it.key() == "brightnessKelvin")
      out = &kelvin;
    else
      return detail::catalogueError("The model feature list has an unknown key " + detail::quotedName(it.key()));
    if (auto e = detail::readIdList(it.value(), detail::quotedName(it.key()), kDocument, *out)) return e;
  }
  std::lock_guard lock(detail::gMutex);
  // Copies the current data under the lock, so the ids, their index and idsVersion carry over
  // unchanged, and results cached against that version still hold.
  auto fresh = std::make_shared<detail::CatalogueData>(*detail::gData);
  fresh->lockTouchSetting = std::move(lockTouch);
  fresh->brightnessKelvin = std::move(kelvin);
  detail::gData = std::move(fresh);
  return std::nullopt;
}

std::optional<KVXError> dizodi::ProductCatalogue::loadModelFeaturesFile(const std::string& path) {
  auto text = detail::readFile(path);
  if (!text) return detail::catalogueError("Cannot read the model feature list file " + detail::quotedName(path));
  return loadModelFeatures(*text);
}

// Returns a copy, in document order and upper-case, so compare against an upper-cased id.
std::vector<std::string> dizodi::ProductCatalogue::lockTouchSettingModels() {
  return detail::snapshot()->lockTouchSetting;
}
std::vector<std::string> dizodi::ProductCatalogue::brightnessKelvinModels() {
  return detail::snapshot()->brightnessKelvin;
}
