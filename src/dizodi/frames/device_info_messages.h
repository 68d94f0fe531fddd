#pragma once
// Small replies that answer one question: a device's firmware version, how far
// its firmware update has got, and whether a smart's triggers are enabled.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "dizodi/core/enum_table.h"
#include "dizodi/frames/iot_message.h"

enum class KVXOtaProgressStatusType : std::int64_t { Success = 0, InProgress = 1, Failure = 2, SameVersion = 3 };

template <>
struct dizodi::EnumTraits<KVXOtaProgressStatusType> {
  using Raw = std::int64_t;
  using E = KVXOtaProgressStatusType;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{C{E::Success, 0, "Success"}, C{E::InProgress, 1, "InProgress"},
                                    C{E::Failure, 2, "Failure"}, C{E::SameVersion, 3, "SameVersion"}};
};

class KVXOtaProgressInfoResponse : public KVXIotMessage {
 public:
  KVXOtaProgressInfoResponse() = default;
  // Never fails: progress from the first BLOCK_DATA_SHORT, status from
  // cmdData's first byte (none above 3), deviceId the sender id in lower-case hex.
  explicit KVXOtaProgressInfoResponse(std::span<const std::uint8_t> bytes);

  std::optional<std::int64_t> progress;
  std::optional<KVXOtaProgressStatusType> status;
  std::optional<std::string> deviceId;
};

class KVXDeviceFirmwareVersionResponse : public KVXIotMessage {
 public:
  KVXDeviceFirmwareVersionResponse() = default;
  // Never fails: the text of the last BLOCK_VERSION block with data (absent
  // when that text is not UTF-8).
  explicit KVXDeviceFirmwareVersionResponse(std::span<const std::uint8_t> bytes);

  std::optional<std::string> firmwareVersion;
};

class KVXSmartTriggerModeMessage : public KVXIotMessage {
 public:
  KVXSmartTriggerModeMessage() = default;
  // Never fails: the 16-bit words of the first
  // BLOCK_SMID_EID_DISABLE_TRIGGER_CFM block, as far as its data reaches: eid,
  // the disabled flag (isEnable when 0), the disable time, the confirmation.
  explicit KVXSmartTriggerModeMessage(std::span<const std::uint8_t> bytes);

  std::optional<bool> isEnable;
  std::optional<std::int64_t> disableMinutes;
  std::optional<std::int64_t> eid;
  std::optional<std::int64_t> cfm;
};
