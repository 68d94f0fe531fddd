#pragma once
// The cloud's change vocabulary: change codes (also the change kind of every
// list update of the cache), entity kinds and one change record of the sync
// route.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dizodi/core/enum_table.h"
#include "dizodi/core/json_fwd.h"

// "E", the entity letters, then C (created), U (updated) or D (deleted).
// The list updates of the cache compare cases by their position
// (dizodi::caseIndex), which is the declaration order below.
enum class KVXSyncEvent {
  EDC,
  EDU,
  EDD,  // device
  EGC,
  EGU,
  EGD,  // group
  ELC,
  ELU,
  ELD,  // location
  ESC,
  ESU,
  ESD,  // scenario
  EAC,
  EAU,
  EAD,  // automation
  ESCC,
  ESCU,
  ESCD,  // schedule
  EDSU,
  EMNR,  // not kept by the cache
  EMGU,
  EMGD,  // group member
  ESMC,
  ESMU,
  ESMD,  // smart
  ESMCC,
  ESMCU,
  ESMCD,  // smart command
  ESTEC,
  ESTEU,
  ESTED,  // smart trigger
  ELIEC,
  ELIEU,
  ELIED,  // linking
  ESHC,
  ESHU,
  ESHD,  // not kept by the cache
  EUXU,
  ECLDU,  // not kept by the cache
  EIRC,
  EIRU,
  EIRD,  // not kept by the cache
};

template <>
struct dizodi::EnumTraits<KVXSyncEvent> {
  using Raw = std::string_view;
  using C = EnumCase<KVXSyncEvent, Raw>;
  using E = KVXSyncEvent;
  static constexpr std::array cases{
      C{E::EDC, "EDC", "EDC"},       C{E::EDU, "EDU", "EDU"},       C{E::EDD, "EDD", "EDD"},
      C{E::EGC, "EGC", "EGC"},       C{E::EGU, "EGU", "EGU"},       C{E::EGD, "EGD", "EGD"},
      C{E::ELC, "ELC", "ELC"},       C{E::ELU, "ELU", "ELU"},       C{E::ELD, "ELD", "ELD"},
      C{E::ESC, "ESC", "ESC"},       C{E::ESU, "ESU", "ESU"},       C{E::ESD, "ESD", "ESD"},
      C{E::EAC, "EAC", "EAC"},       C{E::EAU, "EAU", "EAU"},       C{E::EAD, "EAD", "EAD"},
      C{E::ESCC, "ESCC", "ESCC"},    C{E::ESCU, "ESCU", "ESCU"},    C{E::ESCD, "ESCD", "ESCD"},
      C{E::EDSU, "EDSU", "EDSU"},    C{E::EMNR, "EMNR", "EMNR"},    C{E::EMGU, "EMGU", "EMGU"},
      C{E::EMGD, "EMGD", "EMGD"},    C{E::ESMC, "ESMC", "ESMC"},    C{E::ESMU, "ESMU", "ESMU"},
      C{E::ESMD, "ESMD", "ESMD"},    C{E::ESMCC, "ESMCC", "ESMCC"}, C{E::ESMCU, "ESMCU", "ESMCU"},
      C{E::ESMCD, "ESMCD", "ESMCD"}, C{E::ESTEC, "ESTEC", "ESTEC"}, C{E::ESTEU, "ESTEU", "ESTEU"},
      C{E::ESTED, "ESTED", "ESTED"}, C{E::ELIEC, "ELIEC", "ELIEC"}, C{E::ELIEU, "ELIEU", "ELIEU"},
      C{E::ELIED, "ELIED", "ELIED"}, C{E::ESHC, "ESHC", "ESHC"},    C{E::ESHU, "ESHU", "ESHU"},
      C{E::ESHD, "ESHD", "ESHD"},    C{E::EUXU, "EUXU", "EUXU"},    C{E::ECLDU, "ECLDU", "ECLDU"},
      C{E::EIRC, "EIRC", "EIRC"},    C{E::EIRU, "EIRU", "EIRU"},    C{E::EIRD, "EIRD", "EIRD"},
  };
};

// Kinds of entity named by the cloud's change records.
enum class KVXEntityType : std::int64_t {
  UNKNOWN = 0,
  DEVICE = 1,
  GROUP = 2,
  LOCATION = 3,
  SCENARIO = 4,
  SMART_SCHEDULE = 5,
  AUTOMATION = 6,
  SHARING = 7,
  IRDATA = 8,
  USEREXTRA = 10,
  SMART = 11,
  SMART_TRIGGER = 12,
  SMART_CMD = 13,
  COMMAND = 14,
  LINKING = 20,
  PRODUCT = 255,
};

template <>
struct dizodi::EnumTraits<KVXEntityType> {
  using Raw = std::int64_t;
  using C = EnumCase<KVXEntityType, Raw>;
  using E = KVXEntityType;
  static constexpr std::array cases{
      C{E::UNKNOWN, 0, "UNKNOWN"},       C{E::DEVICE, 1, "DEVICE"},     C{E::GROUP, 2, "GROUP"},
      C{E::LOCATION, 3, "LOCATION"},     C{E::SCENARIO, 4, "SCENARIO"}, C{E::SMART_SCHEDULE, 5, "SMART_SCHEDULE"},
      C{E::AUTOMATION, 6, "AUTOMATION"}, C{E::SHARING, 7, "SHARING"},   C{E::IRDATA, 8, "IRDATA"},
      C{E::USEREXTRA, 10, "USEREXTRA"},  C{E::SMART, 11, "SMART"},      C{E::SMART_TRIGGER, 12, "SMART_TRIGGER"},
      C{E::SMART_CMD, 13, "SMART_CMD"},  C{E::COMMAND, 14, "COMMAND"},  C{E::LINKING, 20, "LINKING"},
      C{E::PRODUCT, 255, "PRODUCT"},
  };
};

// One entity's change state as the sync route lists it (strict: a key of the
// wrong JSON type fails the record).
struct KVXSyncEntityRecord {
  std::optional<std::int64_t> entity;  // a raw value of KVXEntityType
  std::optional<std::string> entityId;
  std::optional<std::string> userId;
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;
  std::optional<std::string> uuid;

  static const dizodi::json::FieldTable<KVXSyncEntityRecord>& jsonFields();
  static KVXSyncEntityRecord fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};
