#include "dizodi/records/smart/smart.h"

#include "dizodi/core/hash.h"
#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

std::int64_t KVXSmartSubType::rawValue() const {
  if (auto s = as<scene>()) return dizodi::rawValue(s->sceneType);
  if (auto a = as<automation>()) return dizodi::rawValue(a->automationType);
  return -1;
}

std::optional<KVXSmartType> KVXSmart::smartType() const {
  return type ? dizodi::fromRawValue<KVXSmartType>(*type) : std::nullopt;
}

std::optional<KVXSmartSubType> KVXSmart::smartSubType() const {
  auto kind = smartType();
  if (!kind || !subType) return std::nullopt;
  switch (*kind) {
    case KVXSmartType::automation:
      if (auto a = dizodi::fromRawValue<KVXSmartAutomationType>(*subType)) return KVXSmartSubType::automation{*a};
      return std::nullopt;
    case KVXSmartType::scenario:
      return KVXSmartSubType::scene{
          dizodi::fromRawValue<KVXSmartSceneType>(*subType).value_or(KVXSmartSceneType::DEFAULT)};
    default:
      return std::nullopt;
  }
}

std::optional<KVXSmartType> KVXSmart::t_smartType() const {
  if (t_schedule) return KVXSmartType::schedule;
  if (t_scenario) return KVXSmartType::scenario;
  if (t_automation) return KVXSmartType::automation;
  return std::nullopt;
}

KVXSmart KVXSmart::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXSmart s;
  s.smid = readIfPresent<std::int64_t>(j, "smid");
  s.fav = readIfPresent<bool>(j, "fav");
  s.label = readIfPresent<std::string>(j, "label");
  s.locID = readIfPresent<std::string>(j, "locId");
  s.subType = readIfPresent<std::int64_t>(j, "subType");
  s.type = readIfPresent<std::int64_t>(j, "type");
  s.userID = readIfPresent<std::string>(j, "userId");
  s.createdAt = readIfPresent<std::string>(j, "createdAt");
  s.updatedAt = readIfPresent<std::string>(j, "updatedAt");
  s.uuid = readIfPresent<std::string>(j, "uuid");
  return s;
}

OrderedJson KVXSmart::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "smid", smid);
  writeIfPresent(o, "fav", fav);
  writeIfPresent(o, "label", label);
  writeIfPresent(o, "locId", locID);
  writeIfPresent(o, "subType", subType);
  writeIfPresent(o, "type", type);
  writeIfPresent(o, "userId", userID);
  writeIfPresent(o, "createdAt", createdAt);
  writeIfPresent(o, "updatedAt", updatedAt);
  writeIfPresent(o, "uuid", uuid);
  return o;
}

std::size_t std::hash<KVXSmart>::operator()(const KVXSmart& s) const noexcept {
  return dizodi::hashOptionalText(s.uuid);
}
