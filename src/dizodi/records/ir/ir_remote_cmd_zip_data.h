#pragma once
// One code of an infrared remote's code set, as the cloud catalogue and the
// learning flow give it.
#include <cstdint>
#include <optional>
#include <string>

#include "dizodi/core/json_fwd.h"
#include "dizodi/records/ir/ir_code_tables.h"

struct KVXIrRemoteCmdZipData {
  std::optional<std::string> uuid;  // "uuid": id of the code in the cloud
  std::optional<std::int64_t> key;  // "key": the code's key within its code set
  std::optional<std::string> ird;   // "ird": the code itself, hexadecimal text

  // The learning command whose raw value is `key`, if any.
  std::optional<KVXIrLearningCmdType> cmdType() const;

  static KVXIrRemoteCmdZipData fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};
