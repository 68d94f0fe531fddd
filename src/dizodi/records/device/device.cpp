#include "dizodi/records/device/device.h"

#include <algorithm>

#include "dizodi/core/json.h"
#include "dizodi/records/camera/camera_info.h"
#include "dizodi/records/device/internal/device_identity.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;

namespace {

using IntList = std::vector<std::int64_t>;
using Elements = std::map<std::string, KVXDeviceElementInfo>;

constexpr std::int64_t kBatteryCommand = dizodi::rawValue(KVXCommandType::BATTERY);

// Skips `count` UTF-8 characters (code points); npos when the text is shorter.
std::size_t skipCharacters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count; ++n) {
    if (i >= text.size()) return std::string_view::npos;
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace

std::optional<KVXProductType> KVXDevice::productType() const { return getProductTypeBy(productID.value_or("")); }

std::optional<std::string> KVXDevice::rootUUID() const { return rootUuid ? rootUuid : uuid; }

std::optional<std::vector<std::string>> KVXDevice::linkedDeviceIds() const {
  if (!extraInfo) return std::nullopt;
  return extraInfo->linkedDeviceIds;
}

void KVXDevice::setLinkedDeviceIds(std::optional<std::vector<std::string>> ids) {
  if (extraInfo) extraInfo->linkedDeviceIds = std::move(ids);
}

std::optional<std::string> KVXDevice::rtspURL() const {
  if (!extraInfo || !extraInfo->ipCamInf) return std::nullopt;
  const KVXCameraInfo& camera = *extraInfo->ipCamInf;
  if (!camera.url || !camera.usrId || !camera.pwd || !camera.port) return std::nullopt;
  return dizodi::detail::cameraStreamUrl(KVXCameraManufacturer::HIKVision, *camera.url, *camera.port, *camera.usrId,
                                         *camera.pwd);
}

std::optional<std::string> KVXDevice::serial() const {
  if (!link || *link != dizodi::rawValue(KVXLinkingServiceType::QMXCamera) || !mac) return std::nullopt;
  // At least three characters: the serial is what follows the first two.
  if (skipCharacters(*mac, 3) == std::string_view::npos) return std::nullopt;
  return mac->substr(skipCharacters(*mac, 2));
}

KVXPowerType KVXDevice::powerType() const {
  if (!features || features->empty()) return KVXPowerType::peripheral;
  if (std::find(features->begin(), features->end(), kBatteryCommand) != features->end()) return KVXPowerType::battery;
  return KVXPowerType::electric;
}

std::optional<KVXProductType> KVXDevice::productSubType() const {
  if (!productInfos || productInfos->size() < 3) return std::nullopt;
  switch ((*productInfos)[2]) {
    case 30:
      return KVXProductType::Motor_Curtain;
    case 31:
      return KVXProductType::Motor_Gate;
    default:
      return std::nullopt;
  }
}

std::optional<KVXManufacturer> KVXDevice::menufacture() const {
  if (!productInfos || productInfos->empty()) return std::nullopt;
  return dizodi::fromRawValue<KVXManufacturer>(productInfos->front());
}

std::optional<KVXIrRemoteInfo> KVXDevice::irRemote() const {
  if (!extraInfo) return std::nullopt;
  return extraInfo->irRemote.toOptional();
}

std::optional<std::int64_t> KVXDevice::protocolCtlOption() const {
  if (!protocolCTL) return std::nullopt;
  switch (*protocolCTL) {
    case 20:
    case 33:
      return 1;
    case 30:
    case 31:
    case 32:
      return 2;
    default:
      return std::nullopt;
  }
}

bool KVXDevice::isDeviceSupportDeviceSettingLockTouch() const {
  if (!productID) return false;
  auto models = dizodi::ProductCatalogue::lockTouchSettingModels();
  return std::find(models.begin(), models.end(), *productID) != models.end();
}

std::vector<std::optional<KVXCommandType>> KVXDevice::getDeviceFeatures() const {
  std::vector<std::optional<KVXCommandType>> out;
  if (features) {
    out.reserve(features->size() + 1);
    for (auto code : *features) out.push_back(dizodi::fromRawValue<KVXCommandType>(code));
  }
  if (!productID) return out;
  auto models = dizodi::ProductCatalogue::brightnessKelvinModels();
  if (std::find(models.begin(), models.end(), *productID) != models.end())
    out.push_back(KVXCommandType::BRIGHTNESS_KELVIN);
  return out;
}

const dizodi::json::FieldTable<KVXDevice>& KVXDevice::jsonFields() {
  using X = KVXDevice;
  using dizodi::json::field;
  static const auto& table = *new dizodi::json::FieldTable<X>("KVXDevice", {
                                                                               field<&X::nwkAddr>("nwkAddr"),
                                                                               field<&X::endpoint>("endpoint"),
                                                                               field<&X::label>("label"),
                                                                               field<&X::desc>("desc"),
                                                                               field<&X::protocolCTL>("protocolCtl"),
                                                                               field<&X::features>("features"),
                                                                               field<&X::firmCode>("firmCode"),
                                                                               field<&X::firmVer>("firmVer"),
                                                                               field<&X::partnerID>("partnerId"),
                                                                               field<&X::elementIDS>("elementIds"),
                                                                               field<&X::productInfos>("productInfos"),
                                                                               field<&X::extraInfo>("extraInfo"),
                                                                               field<&X::srcAddr>("srcAddr"),
                                                                               field<&X::locationID>("locationId"),
                                                                               field<&X::mac>("mac"),
                                                                               field<&X::elementInfos>("elementInfos"),
                                                                               field<&X::productID>("productId"),
                                                                               field<&X::userID>("userId"),
                                                                               field<&X::createdAt>("createdAt"),
                                                                               field<&X::updatedAt>("updatedAt"),
                                                                               field<&X::uuid>("uuid"),
                                                                               field<&X::groupID>("groupId"),
                                                                               field<&X::rootUuid>("rootUuid"),
                                                                               field<&X::eid>("eid"),
                                                                               field<&X::cdev>("cdev"),
                                                                               field<&X::link>("link"),
                                                                               field<&X::linkID>("linkId"),
                                                                           });
  return table;
}

KVXDevice KVXDevice::fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }

OrderedJson KVXDevice::toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }

bool KVXDevice::isIdenticalTo(const KVXDevice& other) const {
  return dizodi::device::identicalRecords(*this, other, other.productInfo,
                                          dizodi::device::ModelsMatch::sharedCopyOrEqual);
}

bool dizodi::device::identicalRecords(const KVXDevice& a, const KVXDevice& b,
                                      const HeapOptional<KVXProductModel>& bModel, ModelsMatch models) {
  const auto& aModel = a.productInfo;
  const bool sharedModel = aModel && bModel ? &*aModel == &*bModel : !aModel && !bModel;
  const auto& aLearned = a.learnedIrRemoteCommands;
  const auto& bLearned = b.learnedIrRemoteCommands;
  if (a.cid != b.cid || a.meshStatus != b.meshStatus || aLearned.has_value() != bLearned.has_value()) return false;
  if (!sharedModel && (models == ModelsMatch::sharedCopy || !aModel || !bModel)) return false;
  if (!dizodi::json::sameFields(a, b)) return false;
  if (!sharedModel && aModel->toJson() != bModel->toJson()) return false;
  return !aLearned || dizodi::json::encode(*aLearned) == dizodi::json::encode(*bLearned);
}
