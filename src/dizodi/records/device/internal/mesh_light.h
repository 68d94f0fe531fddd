#pragma once
// Which products are Bluetooth Mesh lights: the catalogue's mesh products of
// the light category, so a new light type is one row of the catalogue.
#include <optional>

#include "dizodi/records/device/product_catalogue.h"

namespace dizodi::device {

inline bool isMeshLight(std::optional<KVXProductType> type) {
  return type && protocolType(*type) == KVXProtocolType::BLUETOOTH_MESH &&
         productCategoryType(*type) == KVXProductCategoryType::LIGHT;
}

}  // namespace dizodi::device
