#pragma once
// The Wi-Fi+BLE device protocol: one frame per write to characteristic 6B01
// of service 6B76, one frame per notification of 6B02. A frame is the hub
// frame's short header (command type, section, section command, command
// data) followed directly by type-length-value blocks, with a one-byte length
// for every type but 0x8C, 0xE0 and 0xE1 (two bytes, big-endian).
//
// Received frames are untrusted: parsing never fails and never reads past
// the end; a short frame keeps the fields' initial values.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dizodi/core/enum_table.h"
#include "dizodi/core/error.h"
#include "dizodi/core/result.h"
#include "dizodi/frames/block_data.h"
#include "dizodi/frames/header_codes.h"

inline constexpr std::string_view sarnServiceUUID = "6B76";
inline constexpr std::string_view sarnWriteCharacteristicUUID = "6B01";
inline constexpr std::string_view sarnNotifyCharacteristicUUID = "6B02";

class KVXSarnBaseMessage {
 public:
  // Builds a frame: `payload` is the short header, the command data, then
  // each block (blocks with an unset type, length or data are left out). A
  // block whose length is not the size of its data, or does not fit its
  // length field (0-255, or 0-65535 for the two-byte types), refuses the frame
  // with "Cannot build the command: <field> is out of range" naming `field`.
  static dizodi::detail::Result<KVXSarnBaseMessage> make(KVXIotMessageCmdType cmdType, KVXIotMessageSectionCmd section,
                                                         std::uint8_t sectionExtra, std::vector<std::uint8_t> cmdData,
                                                         std::vector<KVXBlockData> blockDatas,
                                                         std::string_view field = "block");
  // Parses one received frame.
  explicit KVXSarnBaseMessage(std::span<const std::uint8_t> bytes);

  std::optional<KVXIotMessageCmdType> cmdType;
  std::optional<KVXIotMessageSectionCmd> section;
  // Built: the byte given. Parsed: the section's command, nothing for a byte
  // not in its table, or 0 for the sections without a table.
  std::optional<dizodi::detail::SectionCmdExtra> sectionExtra = dizodi::detail::SectionCmdExtra{std::uint8_t{0}};
  std::vector<std::uint8_t> cmdData{0, 0};
  std::optional<std::vector<KVXBlockData>> blockDatas;
  // The frame to write (empty for a parsed one).
  std::vector<std::uint8_t> payload;

  // True when the section command is `command` (of its section's table).
  template <class Command>
  bool isCommand(Command command) const {
    return sectionExtra && std::holds_alternative<Command>(*sectionExtra) &&
           std::get<Command>(*sectionExtra) == command;
  }
  // The first block, when it has this type and data.
  const std::vector<std::uint8_t>* firstBlockData(KVXBlockDataType type) const;

 private:
  KVXSarnBaseMessage() = default;
};

// The 26 setup steps, raw values 1 to 26.
enum class KVXSarnConfigurationStep : std::int64_t {
  step_1_request_sarn_info = 1,
  step_2_receive_sarn_info,
  step_3_request_firmware_version_info,
  step_4_confirm_request_firmware_version_info,
  step_5_request_device_identify,
  step_6_confirm_request_device_identify,
  step_7_request_send_ota_info,
  step_8_confirm_request_send_ota_info,
  step_9_request_wifi_scan,
  step_10_confirm_request_wifi_scan,
  step_11_receive_wifi_scan_completed,
  step_12_request_set_wifi_ssid_pwd,
  step_13_confirm_request_set_wifi_ssid_pwd,
  step_14_request_set_cloud_info,
  step_15_confirm_request_set_cloud_info,
  step_16_request_set_https_certificate,
  step_17_confirm_request_set_https_certificate,
  step_18_request_set_mqtt_url,
  step_19_confirm_request_set_mqtt_url,
  step_20_request_set_mqtt_certificate,
  step_21_confirm_request_set_mqtt_certificate,
  step_22_request_set_ble_mesh_key,
  step_23_confirm_request_set_ble_mesh_key,
  step_24_request_sync_dev_joined,
  step_25_receive_wifi_and_mqtt_connection_result,
  step_26_receive_finish_message,
};

#define DIZODI_SARN_STEP(name) \
  C { E::name, static_cast<std::int64_t>(E::name), #name }
template <>
struct dizodi::EnumTraits<KVXSarnConfigurationStep> {
  using Raw = std::int64_t;
  using E = KVXSarnConfigurationStep;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{
      DIZODI_SARN_STEP(step_1_request_sarn_info),
      DIZODI_SARN_STEP(step_2_receive_sarn_info),
      DIZODI_SARN_STEP(step_3_request_firmware_version_info),
      DIZODI_SARN_STEP(step_4_confirm_request_firmware_version_info),
      DIZODI_SARN_STEP(step_5_request_device_identify),
      DIZODI_SARN_STEP(step_6_confirm_request_device_identify),
      DIZODI_SARN_STEP(step_7_request_send_ota_info),
      DIZODI_SARN_STEP(step_8_confirm_request_send_ota_info),
      DIZODI_SARN_STEP(step_9_request_wifi_scan),
      DIZODI_SARN_STEP(step_10_confirm_request_wifi_scan),
      DIZODI_SARN_STEP(step_11_receive_wifi_scan_completed),
      DIZODI_SARN_STEP(step_12_request_set_wifi_ssid_pwd),
      DIZODI_SARN_STEP(step_13_confirm_request_set_wifi_ssid_pwd),
      DIZODI_SARN_STEP(step_14_request_set_cloud_info),
      DIZODI_SARN_STEP(step_15_confirm_request_set_cloud_info),
      DIZODI_SARN_STEP(step_16_request_set_https_certificate),
      DIZODI_SARN_STEP(step_17_confirm_request_set_https_certificate),
      DIZODI_SARN_STEP(step_18_request_set_mqtt_url),
      DIZODI_SARN_STEP(step_19_confirm_request_set_mqtt_url),
      DIZODI_SARN_STEP(step_20_request_set_mqtt_certificate),
      DIZODI_SARN_STEP(step_21_confirm_request_set_mqtt_certificate),
      DIZODI_SARN_STEP(step_22_request_set_ble_mesh_key),
      DIZODI_SARN_STEP(step_23_confirm_request_set_ble_mesh_key),
      DIZODI_SARN_STEP(step_24_request_sync_dev_joined),
      DIZODI_SARN_STEP(step_25_receive_wifi_and_mqtt_connection_result),
      DIZODI_SARN_STEP(step_26_receive_finish_message),
  };
};
#undef DIZODI_SARN_STEP
