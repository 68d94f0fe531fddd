#pragma once
// The description of an infrared remote model as the cloud's remote catalogue
// gives it. It is sent back to the cloud unchanged, so unknown capability
// values are kept as they came.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/json_fwd.h"
#include "dizodi/records/ir/ir_code_tables.h"
#include "dizodi/records/ir/ir_remote_cmd_zip_data.h"

// The description of one remote model: its capabilities and, when fetched with
// them, its codes.
struct KVXIrRemoteInfo {
  std::optional<std::string> uuid{};
  std::optional<std::int64_t> rid{};   // remote model id in the catalogue
  std::optional<std::int64_t> mrf{};   // manufacturer code
  std::optional<std::int64_t> type{};  // device type code
  std::optional<std::string> ircs{};
  std::optional<std::vector<std::int64_t>> tempRange{};
  std::optional<std::vector<std::int64_t>> tempAllowIn{};  // KVXIrAcModeType raw values
  std::optional<std::vector<std::int64_t>> modes{};        // KVXIrAcModeType raw values
  std::optional<std::vector<std::int64_t>> fans{};         // KVXIrAcFanType raw values
  std::optional<std::vector<std::int64_t>> fanAllowIn{};   // KVXIrAcModeType raw values
  std::optional<std::vector<KVXIrRemoteCmdZipData>> remoteCmdData{};
  std::optional<KVXIrProtocolCtlType> protocolCtlType{};
  std::optional<KVXIrProtocolType> acProtocol{};

  KVXIrRemoteInfo() = default;
  // A description holding only the five capability lists.
  KVXIrRemoteInfo(std::vector<std::int64_t> tempRange, const std::vector<KVXIrAcModeType>& acModes,
                  const std::vector<KVXIrAcFanType>& availableFanValues,
                  const std::vector<KVXIrAcModeType>& tempAllowInModes,
                  const std::vector<KVXIrAcModeType>& fanAllowInModes);

  // Replaces the five capability lists; the typed lists are stored as raw
  // values in the given order.
  void setValueInfo(std::vector<std::int64_t> tempRange, const std::vector<KVXIrAcModeType>& acModes,
                    const std::vector<KVXIrAcFanType>& availableFanValues,
                    const std::vector<KVXIrAcModeType>& tempAllowInModes,
                    const std::vector<KVXIrAcModeType>& fanAllowInModes);

  // Typed views of the capability lists, each sorted ascending by raw value;
  // a value that names no case reads as UNKNOW.
  std::optional<std::vector<KVXIrAcFanType>> availableFanValues() const;
  std::optional<std::vector<KVXIrAcModeType>> acModes() const;
  std::optional<std::vector<KVXIrAcModeType>> tempAllowInModes() const;
  std::optional<std::vector<KVXIrAcModeType>> fanpAllowInModes() const;

  static KVXIrRemoteInfo fromJson(const dizodi::json::Json& j);
  static const dizodi::json::FieldTable<KVXIrRemoteInfo>& jsonFields();
  dizodi::json::OrderedJson toJson() const;
};
