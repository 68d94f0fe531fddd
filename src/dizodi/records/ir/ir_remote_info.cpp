/*
 * Keeps a remote's capabilities as lists of raw integers and converts them to enum cases only when
 * asked. JSON reading and writing go through one field table and work on the raw lists, so a
 * number with no enum case survives the trip to the cloud and back. The typed getters build a
 * fresh sorted copy per call and never alter the stored lists, while setValueInfo goes the other
 * way and overwrites them.
 */
#include "dizodi/records/ir/ir_remote_info.h"

#include <algorithm>
#include <utility>

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;

namespace {

using IntList = std::vector<std::int64_t>;

template <class E>
std::optional<std::vector<E>> typedView(const std::optional<IntList>& raw) {
  // An absent list stays absent, while a present but empty one gives an empty vector, so callers
  // can tell the two apart.
  if (!raw) return std::nullopt;
  // Sorting happens on a copy because the stored order is what goes back out as JSON. It also
  // precedes the conversion: raw values 3, 1, 1 yield the cases of 1, 1, 3, with duplicates kept,
  // and an unknown number becomes UNKNOW at its own numeric position.
  IntList sorted = *raw;
  std::sort(sorted.begin(), sorted.end());
  std::vector<E> out;
  out.reserve(sorted.size());
  for (auto v : sorted) out.push_back(dizodi::fromRawValue<E>(v).value_or(E::UNKNOW));
  return out;
}

// Keeps order and duplicates. It does not undo typedView: a number that was read as UNKNOW comes
// back as UNKNOW's raw value, so passing a typed view to setValueInfo loses the original number.
template <class E>
IntList rawValues(const std::vector<E>& values) {
  IntList out;
  out.reserve(values.size());
  for (auto v : values) out.push_back(dizodi::rawValue(v));
  return out;
}

}  // namespace

KVXIrRemoteInfo::KVXIrRemoteInfo(IntList tempRange, const std::vector<KVXIrAcModeType>& acModes,
                                 const std::vector<KVXIrAcFanType>& availableFanValues,
                                 const std::vector<KVXIrAcModeType>& tempAllowInModes,
                                 const std::vector<KVXIrAcModeType>& fanAllowInModes) {
  // The parameter tempRange hides the field of the same name here; the field is filled inside
  // setValueInfo.
  setValueInfo(std::move(tempRange), acModes, availableFanValues, tempAllowInModes, fanAllowInModes);
}

void KVXIrRemoteInfo::setValueInfo(IntList tempRange_, const std::vector<KVXIrAcModeType>& acModes_,
                                   const std::vector<KVXIrAcFanType>& availableFanValues_,
                                   const std::vector<KVXIrAcModeType>& tempAllowInModes_,
                                   const std::vector<KVXIrAcModeType>& fanAllowInModes_) {
  // All five lists are present after this call, even when an argument is empty, so nothing of an
  // earlier description remains in them. The other fields are left alone.
  tempRange = std::move(tempRange_);
  modes = rawValues(acModes_);
  fans = rawValues(availableFanValues_);
  tempAllowIn = rawValues(tempAllowInModes_);
  fanAllowIn = rawValues(fanAllowInModes_);
}

std::optional<std::vector<KVXIrAcFanType>> KVXIrRemoteInfo::availableFanValues() const {
  return typedView<KVXIrAcFanType>(fans);
}
std::optional<std::vector<KVXIrAcModeType>> KVXIrRemoteInfo::acModes() const {
  return typedView<KVXIrAcModeType>(modes);
}
std::optional<std::vector<KVXIrAcModeType>> KVXIrRemoteInfo::tempAllowInModes() const {
  return typedView<KVXIrAcModeType>(tempAllowIn);
}
std::optional<std::vector<KVXIrAcModeType>> KVXIrRemoteInfo::fanpAllowInModes() const {
  return typedView<KVXIrAcModeType>(fanAllowIn);
}

const dizodi::json::FieldTable<KVXIrRemoteInfo>& KVXIrRemoteInfo::jsonFields() {
  using X = KVXIrRemoteInfo;
  using dizodi::json::field;
  // Built on the first call and deliberately never destroyed, so the reference stays valid even
  // while other static objects are being torn down.
  static const auto& table =
      *new dizodi::json::FieldTable<X>("KVXIrRemoteInfo", {
                                                              field<&X::uuid>("uuid"),
                                                              field<&X::rid>("rid"),
                                                              field<&X::mrf>("mrf"),
                                                              field<&X::type>("type"),
                                                              field<&X::ircs>("ircs"),
                                                              field<&X::tempRange>("tempRange"),
                                                              field<&X::tempAllowIn>("tempAllowIn"),
                                                              field<&X::modes>("modes"),
                                                              field<&X::fans>("fans"),
                                                              field<&X::fanAllowIn>("fanAllowIn"),
                                                              field<&X::remoteCmdData>("remoteCmdData"),
                                                              field<&X::protocolCtlType>("protocolCtlType"),
                                                              field<&X::acProtocol>("acProtocol"),
                                                          });
  return table;
}

KVXIrRemoteInfo KVXIrRemoteInfo::fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }

OrderedJson KVXIrRemoteInfo::toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }
