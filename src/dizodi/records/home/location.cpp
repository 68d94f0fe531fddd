/*
 * Converts a home and its nested extra information to and from JSON, hashes a home by its id, and
 * asks the cloud for the next mesh address. The address request combines two sources: a proposal
 * computed from the cached devices before the request goes out, and the cloud's number when the
 * reply arrives. The in-memory lists take no part in the JSON, so a home that is written and read
 * back comes out with empty lists.
 */
#include "dizodi/records/home/location.h"

#include <utility>

#include "dizodi/core/hash.h"
#include "dizodi/core/json.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/home/internal/mesh_address.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

namespace {
// Shared by the reader and the writer below, so the two cannot drift apart.
constexpr const char* kGroupElementIdKey = "61174692cd3cbe815d9a819a";
}

KVXbleMeshInfo KVXbleMeshInfo::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXbleMeshInfo m;
  m.uuid = readIfPresent<std::string>(j, "uuid");
  m.networkKeys = readIfPresent<std::vector<std::string>>(j, "networkKeys");
  m.appKeys = readIfPresent<std::vector<std::string>>(j, "appKeys");
  return m;
}

OrderedJson KVXbleMeshInfo::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "uuid", uuid);
  writeIfPresent(o, "networkKeys", networkKeys);
  writeIfPresent(o, "appKeys", appKeys);
  return o;
}

KVXGroupElementIDS KVXGroupElementIDS::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  return {readIfPresent<std::int64_t>(j, kGroupElementIdKey)};
}

OrderedJson KVXGroupElementIDS::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, kGroupElementIdKey, the61174692Cd3Cbe815D9A819A);
  return o;
}

KVXLocationExtraInfo KVXLocationExtraInfo::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXLocationExtraInfo e;
  e.bleMesh = readIfPresent<KVXbleMeshInfo>(j, "bleMesh");
  e.groupElementIds = readIfPresent<KVXGroupElementIDS>(j, "groupElementIds");
  return e;
}

OrderedJson KVXLocationExtraInfo::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "bleMesh", bleMesh);
  writeIfPresent(o, "groupElementIds", groupElementIds);
  return o;
}

KVXLocation::KVXLocation(std::optional<std::string> label, std::optional<std::string> desc,
                         std::optional<std::string> userID, std::optional<KVXLocationExtraInfo> extraInfo,
                         std::optional<std::string> createdAt, std::optional<std::string> updatedAt,
                         std::optional<std::string> uuid)
    : label(std::move(label)),
      desc(std::move(desc)),
      userID(std::move(userID)),
      extraInfo(std::move(extraInfo)),
      createdAt(std::move(createdAt)),
      updatedAt(std::move(updatedAt)),
      uuid(std::move(uuid)) {}

// The fields are const and the class cannot be copied, so everything is read into locals first and
// passed to the constructor in one go. Six of the seven arguments have the same type: swapping two
// of them would still compile, so keep them in the constructor's order.
std::shared_ptr<KVXLocation> KVXLocation::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  auto label = readIfPresent<std::string>(j, "label");
  auto desc = readIfPresent<std::string>(j, "desc");
  auto userID = readIfPresent<std::string>(j, "userId");
  auto extraInfo = readIfPresent<KVXLocationExtraInfo>(j, "extraInfo");
  auto createdAt = readIfPresent<std::string>(j, "createdAt");
  auto updatedAt = readIfPresent<std::string>(j, "updatedAt");
  auto uuid = readIfPresent<std::string>(j, "uuid");
  return std::make_shared<KVXLocation>(std::move(label), std::move(desc), std::move(userID), std::move(extraInfo),
                                       std::move(createdAt), std::move(updatedAt), std::move(uuid));
}

OrderedJson KVXLocation::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "label", label);
  writeIfPresent(o, "desc", desc);
  writeIfPresent(o, "userId", userID);
  writeIfPresent(o, "extraInfo", extraInfo);
  writeIfPresent(o, "createdAt", createdAt);
  writeIfPresent(o, "updatedAt", updatedAt);
  writeIfPresent(o, "uuid", uuid);
  return o;
}

// Uses only `uuid` because equality does: two homes with the same id but different labels are
// equal and must hash alike. Two homes without an id are equal as well.
std::size_t std::hash<KVXLocation>::operator()(const KVXLocation& l) const noexcept {
  return dizodi::hashOptionalText(l.uuid);
}

void KVXLocation::getNextMeshAddress(KVXRouter& router, dizodi::Completion<std::int64_t> completion,
                                     dizodi::detail::RequestCall call) const {
  // The devices are read once, now; later changes do not affect this call.
  const std::int64_t local = dizodi::home::localMeshProposal(allDevicesInLocation());
  // The callback holds the proposal and the completion by value and nothing of this object, so it
  // does not depend on the location still existing when the reply comes.
  router.request<std::int64_t>(
      KVXApiRouter::getLocationMeshAddress({{"uuidLoc", uuid.value_or(std::string())}}),
      [local, completion = std::move(completion)](std::optional<std::int64_t> cloud, std::optional<KVXError> error) {
        if (!completion) return;
        // No address for a user who left.
        if (error && error->kind() == KVXError::Kind::unAuthenticated)
          return completion(std::nullopt, std::move(error));
        // Reached after other failures too. With a proposal of 18 and no cloud number this gives
        // 19, and the error is passed along beside it.
        auto next = dizodi::home::nextMeshAddress(local, cloud);
        if (!next) {
          // This error replaces whatever error the request itself reported.
          completion(std::nullopt, KVXError::custom("No free mesh address", KVXErrorCode::meshInvalidUnicastAddress));
          return;
        }
        completion(next, std::move(error));
      },
      std::move(call));
}
