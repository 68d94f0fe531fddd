#pragma once
// The device record of a camera added to the selected home, built on the
// phone from the catalogue model of the camera: the parts the local IP camera
// and the partner-cloud camera share. Pure.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/records/device/device.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/records/device/product_model.h"

namespace dizodi::detail {

// Where the new device goes: the selected home's uuid, the cached partner id
// and the MQTT endpoint (empty texts when there is none).
struct CameraDevicePlace {
  std::optional<std::string> locationID;
  std::string partnerID;
  std::string endpoint;
};

// The first model of `products` whose id (letter case ignored) is one of the
// catalogue's ids of `type`; a copy, as the list holds it.
std::optional<KVXProductModel> catalogueModel(const std::vector<KVXProductModel>& products, KVXProductType type);

// The element ids of an element map: each key read as a decimal integer (an
// optional sign, then digits), ascending. Other keys have no id (they stay in
// the map).
std::vector<std::int64_t> decimalElementIds(const std::map<std::string, KVXDeviceElementInfo>& elements);

// A camera device of `model`: features, element ids and maps, productInfos
// (baseInfo[2], categoryInfo[0], categoryInfo[1], each 0 when missing),
// protocolCTL (baseInfo[1]), productID; firmCode 0, firmVer "", cdev 32,
// nwkAddr "0002", srcAddr 2, and the place; the extra information with the
// model's event features and element map. Label, description, mac, group,
// links and the camera's own extra fields are the caller's.
KVXDevice cameraDeviceRecord(const KVXProductModel& model, const CameraDevicePlace& place);

}  // namespace dizodi::detail
