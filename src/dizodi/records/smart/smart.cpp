/*
 * Interprets the integer type and subType of a smart record and maps the record to and from JSON.
 * The sub-kind depends on the type, so smartSubType resolves smartType first and only then decides
 * which enum the subType number belongs to. The raw integers stay in the record, so a code that no
 * enum knows is still written back as it came. Identity rests on the uuid alone.
 */
#include "dizodi/records/smart/smart.h"

#include "dizodi/core/hash.h"
#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;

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
  // A scenario without a subType ends here with nothing; DEFAULT is only for a number that is
  // present but unknown.
  if (!kind || !subType) return std::nullopt;
  switch (*kind) {
    case KVXSmartType::automation:
      // Unlike a scene, an unknown automation code has no fallback kind.
      if (auto a = dizodi::fromRawValue<KVXSmartAutomationType>(*subType)) return KVXSmartSubType::automation{*a};
      return std::nullopt;
    case KVXSmartType::scenario:
      return KVXSmartSubType::scene{
          dizodi::fromRawValue<KVXSmartSceneType>(*subType).value_or(KVXSmartSceneType::DEFAULT)};
    // Schedules and other smarts have no sub-kind, whatever their subType holds.
    default:
      return std::nullopt;
  }
}

std::optional<KVXSmartType> KVXSmart::t_smartType() const {
  // Looks at the held records and not at `type`, so the answer can differ from smartType(). The
  // order decides when several are held.
  if (t_schedule) return KVXSmartType::schedule;
  if (t_scenario) return KVXSmartType::scenario;
  if (t_automation) return KVXSmartType::automation;
  return std::nullopt;
}

const dizodi::json::FieldTable<KVXSmart>& KVXSmart::jsonFields() {
  using X = KVXSmart;
  using dizodi::json::field;
  // The cached lists and the t_ records have no entry here, which keeps them out of the JSON in
  // both directions. Some keys are spelled unlike their fields, such as "locId" for locID.
  static const auto& table = *new dizodi::json::FieldTable<X>("KVXSmart", {
                                                                              field<&X::smid>("smid"),
                                                                              field<&X::fav>("fav"),
                                                                              field<&X::label>("label"),
                                                                              field<&X::locID>("locId"),
                                                                              field<&X::subType>("subType"),
                                                                              field<&X::type>("type"),
                                                                              field<&X::userID>("userId"),
                                                                              field<&X::createdAt>("createdAt"),
                                                                              field<&X::updatedAt>("updatedAt"),
                                                                              field<&X::uuid>("uuid"),
                                                                          });
  return table;
}

KVXSmart KVXSmart::fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }

OrderedJson KVXSmart::toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }

std::size_t std::hash<KVXSmart>::operator()(const KVXSmart& s) const noexcept {
  // Must use the same field as operator==, since equal records need equal hashes; records without
  // a uuid compare equal to each other.
  return dizodi::hashOptionalText(s.uuid);
}
