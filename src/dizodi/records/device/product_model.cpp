/*
 * Turns the cloud's product-model JSON into records and back, and gives named access to single
 * entries of the integer lists they hold. Decoding a KVXProductModel also decodes the layout
 * nested under its extraInfo key, where the feature lists are computed from the elements instead
 * of being read. The layout tolerates bad keys while the model around it is strict, so the two use
 * different read helpers. Encoding leaves out absent fields.
 */
#include "dizodi/records/device/product_model.h"

#include <algorithm>

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::readLenient;
using dizodi::json::writeIfPresent;

namespace {

using IntList = std::vector<std::int64_t>;
using Elements = std::map<std::string, KVXDeviceElementInfo>;

// An absent list and one that is too short both give nothing, so callers cannot tell them apart.
// With categoryInfo [3, 21] index 1 gives 21; with [3] it gives nothing. The size test must come
// first because operator[] does not check the index.
std::optional<std::int64_t> entry(const std::optional<IntList>& list, std::size_t i) {
  if (!list || list->size() <= i) return std::nullopt;
  return (*list)[i];
}

}  // namespace

KVXProductModelExtraInfo KVXProductModelExtraInfo::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXProductModelExtraInfo x;
  x.model = readLenient<std::string>(j, "model");
  x.elementInfos = readLenient<Elements>(j, "elmInfos");
  x.orientation = readLenient<std::int64_t>(j, "orientation");
  x.switchlayout = readLenient<IntList>(j, "switchLayout");
  x.secureVer = readLenient<std::int64_t>(j, "secureVer");
  x.kelvinRange = readLenient<IntList>(j, "kelvinRange");
  x.btnState = readLenient<IntList>(j, "btnState");
  x.motionState = readLenient<IntList>(j, "motionState");
  x.luxRange = readLenient<IntList>(j, "luxRange");
  x.knobState = readLenient<IntList>(j, "knobState");
  // Without elementInfos both feature lists stay absent; with elements that carry no attrs they
  // are present but empty.
  if (x.elementInfos) {
    IntList all;
    for (const auto& [id, element] : *x.elementInfos)
      if (element.attrs) all.insert(all.end(), element.attrs->begin(), element.attrs->end());
    // std::unique drops only neighbouring repeats, so the sort must come first: attrs 2, 5 and 7,
    // 2 are gathered as 2, 5, 7, 2 and end as 2, 5, 7.
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    // The copy has to precede the move, or features would be taken from a moved-from list.
    x.features = all;
    x.eventFeatures = std::move(all);
  }
  return x;
}

// Leaves out features and eventFeatures, since fromJson computes them again from elmInfos; values
// set by hand do not survive a round trip.
OrderedJson KVXProductModelExtraInfo::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "model", model);
  writeIfPresent(o, "elmInfos", elementInfos);
  writeIfPresent(o, "orientation", orientation);
  writeIfPresent(o, "switchLayout", switchlayout);
  writeIfPresent(o, "secureVer", secureVer);
  writeIfPresent(o, "kelvinRange", kelvinRange);
  writeIfPresent(o, "btnState", btnState);
  writeIfPresent(o, "motionState", motionState);
  writeIfPresent(o, "luxRange", luxRange);
  writeIfPresent(o, "knobState", knobState);
  return o;
}

// The feature lists are read as given here, and two keys are spelled differently from the model's
// layout: elementInfos and switchlayout instead of elmInfos and switchLayout. As reading is
// lenient, JSON of the other shape loses those fields without an error.
KVXProductExtraInfo KVXProductExtraInfo::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXProductExtraInfo x;
  x.year = readLenient<std::string>(j, "year");
  x.features = readLenient<IntList>(j, "features");
  x.eventFeatures = readLenient<IntList>(j, "eventFeatures");
  x.model = readLenient<std::string>(j, "model");
  x.elementInfos = readLenient<Elements>(j, "elementInfos");
  x.orientation = readLenient<std::int64_t>(j, "orientation");
  x.switchlayout = readLenient<IntList>(j, "switchlayout");
  return x;
}

OrderedJson KVXProductExtraInfo::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "year", year);
  writeIfPresent(o, "features", features);
  writeIfPresent(o, "eventFeatures", eventFeatures);
  writeIfPresent(o, "model", model);
  writeIfPresent(o, "elementInfos", elementInfos);
  writeIfPresent(o, "orientation", orientation);
  writeIfPresent(o, "switchlayout", switchlayout);
  return o;
}

std::optional<std::int64_t> KVXProductModel::categoryID() const { return entry(categoryInfo, 0); }
std::optional<std::int64_t> KVXProductModel::subCategoryID() const { return entry(categoryInfo, 1); }
std::optional<std::int64_t> KVXProductModel::kvxProductProtocol() const { return entry(baseInfo, 1); }
std::optional<std::int64_t> KVXProductModel::manufacturerID() const { return entry(baseInfo, 2); }

KVXProductModel KVXProductModel::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXProductModel m;
  m.productID = readIfPresent<std::string>(j, "modelId");
  m.name = readIfPresent<std::string>(j, "name");
  m.baseInfo = readIfPresent<IntList>(j, "baseInfo");
  m.categoryInfo = readIfPresent<IntList>(j, "categoryInfo");
  m.createdAt = readIfPresent<std::string>(j, "createdAt");
  m.updatedAt = readIfPresent<std::string>(j, "updatedAt");
  m.kvxProductExtraInfo = readIfPresent<KVXProductModelExtraInfo>(j, "extraInfo");
  m.partnerID = readIfPresent<std::string>(j, "partnerId");
  m.uuid = readIfPresent<std::string>(j, "uuid");
  m.addressType = readIfPresent<std::int64_t>(j, "addressType");
  return m;
}

// Both integer lists are written whole, so entries without an accessor, such as baseInfo[0], are
// kept.
OrderedJson KVXProductModel::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "modelId", productID);
  writeIfPresent(o, "name", name);
  writeIfPresent(o, "baseInfo", baseInfo);
  writeIfPresent(o, "categoryInfo", categoryInfo);
  writeIfPresent(o, "createdAt", createdAt);
  writeIfPresent(o, "updatedAt", updatedAt);
  writeIfPresent(o, "extraInfo", kvxProductExtraInfo);
  writeIfPresent(o, "partnerId", partnerID);
  writeIfPresent(o, "uuid", uuid);
  writeIfPresent(o, "addressType", addressType);
  return o;
}
