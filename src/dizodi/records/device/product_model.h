#pragma once
// The cloud's description of a product model: its id, name, base and category
// information and how the product is laid out.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/json_fwd.h"
#include "dizodi/records/device/device_element_info.h"

// Layout of a product model (lenient: a bad key leaves only that field absent).
// `features` and `eventFeatures` are not coded: decoding fills both with the
// distinct attributes of all elements.
struct KVXProductModelExtraInfo {
  std::optional<std::string> model{};
  std::optional<std::map<std::string, KVXDeviceElementInfo>> elementInfos{};  // "elmInfos"
  std::optional<std::int64_t> orientation{};
  std::optional<std::vector<std::int64_t>> switchlayout{};  // "switchLayout"
  std::optional<std::int64_t> secureVer{};
  std::optional<std::vector<std::int64_t>> kelvinRange{};
  std::optional<std::vector<std::int64_t>> btnState{};
  std::optional<std::vector<std::int64_t>> motionState{};
  std::optional<std::vector<std::int64_t>> luxRange{};
  std::optional<std::vector<std::int64_t>> knobState{};
  std::optional<std::vector<std::int64_t>> features{};
  std::optional<std::vector<std::int64_t>> eventFeatures{};

  static KVXProductModelExtraInfo fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

// A product's extra information as the app may hold it (lenient); the library
// itself never reads one.
struct KVXProductExtraInfo {
  std::optional<std::string> year{};
  std::optional<std::vector<std::int64_t>> features{};
  std::optional<std::vector<std::int64_t>> eventFeatures{};
  std::optional<std::string> model{};
  std::optional<std::map<std::string, KVXDeviceElementInfo>> elementInfos{};
  std::optional<std::int64_t> orientation{};
  std::optional<std::vector<std::int64_t>> switchlayout{};  // "switchlayout"

  static KVXProductExtraInfo fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

// A product model of the cloud (strict per key).
struct KVXProductModel {
  std::optional<std::string> productID{};  // "modelId"
  std::optional<std::string> name{};
  std::optional<KVXProductModelExtraInfo> kvxProductExtraInfo{};  // "extraInfo"
  std::optional<std::vector<std::int64_t>> baseInfo{};
  std::optional<std::vector<std::int64_t>> categoryInfo{};
  std::optional<std::string> createdAt{};
  std::optional<std::string> updatedAt{};
  std::optional<std::string> partnerID{};  // "partnerId"
  std::optional<std::string> uuid{};
  std::optional<std::int64_t> addressType{};

  std::optional<std::int64_t> categoryID() const;          // categoryInfo[0]
  std::optional<std::int64_t> subCategoryID() const;       // categoryInfo[1]
  std::optional<std::int64_t> kvxProductProtocol() const;  // baseInfo[1]
  std::optional<std::int64_t> manufacturerID() const;      // baseInfo[2]

  static KVXProductModel fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};
