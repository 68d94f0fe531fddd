/*
 * Maps a device's extra information, with its mesh keys and paired Zigbee devices, to and from
 * JSON through one field table per record. The two inner records are strict and the outer one is
 * lenient, so an error raised while reading bleMesh or zbPaireds stops at that row of the outer
 * table and the remaining keys are still read.
 */
#include "dizodi/records/device/device_extra_info.h"

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;

const dizodi::json::FieldTable<BleMesh>& BleMesh::jsonFields() {
  using X = BleMesh;
  using dizodi::json::field;
  static const auto& table = *new dizodi::json::FieldTable<X>("BleMesh", {
                                                                             field<&X::appKeys>("appKeys"),
                                                                             field<&X::networkKeys>("networkKeys"),
                                                                             field<&X::uuid>("uuid"),
                                                                         });
  return table;
}

BleMesh BleMesh::fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }

OrderedJson BleMesh::toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }

const dizodi::json::FieldTable<ZbPairedDevice>& ZbPairedDevice::jsonFields() {
  using X = ZbPairedDevice;
  using dizodi::json::field;
  // The members are plain values with no absent state, so each row is marked required: without
  // that, a paired device lacking srcAddr could not be told from one whose address is 0.
  static const auto& table =
      *new dizodi::json::FieldTable<X>("ZbPairedDevice", {
                                                             field<&X::productID>("productId").required(),
                                                             field<&X::srcAddr>("srcAddr").required(),
                                                             field<&X::zbDatas>("zbDatas").required(),
                                                         });
  return table;
}

ZbPairedDevice ZbPairedDevice::fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }

OrderedJson ZbPairedDevice::toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }

// Converts plain bytes into the type of the meshDkey member, whose row below names this function.
// The braces select the iterator-range constructor, as an iterator cannot become an optional byte;
// {5, -1} gives two present entries, and an empty input gives an empty list.
std::vector<std::optional<std::int8_t>> toOptionalInt8Array(const std::vector<std::int8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Absent or null "eventSupport", "meshDkey" and "mdkey" read as empty; a bad
// value of any key leaves its field absent. "irRemote" is written before
// "linkedDeviceIds", though read after it.
const dizodi::json::FieldTable<KVXDeviceExtraInfo>& KVXDeviceExtraInfo::jsonFields() {
  using X = KVXDeviceExtraInfo;
  using dizodi::json::field;
  // Rows are read in this order, while those marked writtenLast move behind the others in the
  // output. The emptyWhenAbsent rows make a record read from an empty object differ from a
  // default-constructed one: the first holds empty values there, the second none.
  static const auto& table = *new dizodi::json::FieldTable<X>(
      "KVXDeviceExtraInfo", {
                                field<&X::hostID>("hostId").lenient(),
                                field<&X::seriesNo>("seriesNo").lenient(),
                                field<&X::bleMesh>("bleMesh").lenient(),
                                field<&X::eventSupport>("eventSupport").lenient().emptyWhenAbsent(),
                                field<&X::elementInfos>("elementInfos").lenient(),
                                field<&X::meshDkey, &toOptionalInt8Array>("meshDkey").lenientLogged().emptyWhenAbsent(),
                                field<&X::mDkey>("mdkey").lenientLogged().emptyWhenAbsent(),
                                field<&X::zbPaireds>("zbPaireds").lenientLogged(),
                                field<&X::ipCamInf>("ipCamInf").lenientLogged(),
                                field<&X::linkedDeviceIds>("linkedDeviceIds").lenientLogged().writtenLast(),
                                field<&X::irRemote>("irRemote").lenientLogged(),
                                field<&X::linkingSpotifyId>("linkingSpotifyId").lenientLogged().writtenLast(),
                            });
  return table;
}

KVXDeviceExtraInfo KVXDeviceExtraInfo::fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }

OrderedJson KVXDeviceExtraInfo::toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }
