/*
 * Turns header bytes into typed cases and ties each case to its wire byte. Each enumeration is
 * paired with an EnumTraits specialization whose rows hold enumerator, byte and text;
 * makeByteIndexTable inverts the rows at compile time and caseOfByte reads the result. The
 * enumerators have no initializers, so their own numbers are positions counted from 0, and the
 * wire bytes stand in the rows alone. Decode the section before the command extra, because one
 * extra byte can name different cases in different sections. A default-constructed SectionCmdExtra
 * holds the number 0.
 */
#pragma once
// The one-byte codes of a hub frame's header: command type (byte 0), section
// (byte 1), the section's command extra (byte 2) and the sender kind.
//
// Every table maps by byte value, never by position: the bytes are not sorted
// in declaration order. A byte that no case lists names no case.
#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>

#include "dizodi/core/enum_table.h"

namespace dizodi::detail {

// Byte -> case index table for an enumeration with one-byte raw values, so a
// lookup on the hot read path is one array access.
template <RawEnum E>
requires std::is_same_v<RawOf<E>, std::uint8_t>
constexpr std::array<std::int16_t, 256> makeByteIndexTable() {
  // One slot for each value a byte can have, so no byte can index outside the table. A signed
  // 8-bit slot could hold -1 but no index above 127, hence 16 bits.
  std::array<std::int16_t, 256> table{};
  // The braces above leave zeros, and 0 is the index of the first case. Without this fill, an
  // unlisted byte such as 0x08 would decode as SET_UNACK in the command type table.
  table.fill(-1);
  const auto& cs = EnumTraits<E>::cases;
  // Two rows with the same byte would compile and the later one would win, so bytes must be unique
  // within an enumeration. For KVXIotMessageCmdType, row 3 stores 3 at table[0x0C].
  for (std::size_t i = 0; i < cs.size(); ++i) table[cs[i].raw] = static_cast<std::int16_t>(i);
  return table;
}

// Computed at compile time, one table per enumeration, shared by the translation units that
// include this header. EnumTraits<E> must be specialized before the first use with E, so keep each
// specialization directly after its enumeration.
template <class E>
inline constexpr std::array<std::int16_t, 256> byteIndexTable = makeByteIndexTable<E>();

// The case whose raw value is `byte`, or nothing.
template <RawEnum E>
requires std::is_same_v<RawOf<E>, std::uint8_t>
constexpr std::optional<E> caseOfByte(std::uint8_t byte) {
  // In the command type table 0x0C gives 3 and so GET, while 0x08 gives -1 and so nothing.
  const std::int16_t i = byteIndexTable<E>[byte];
  // Must come before the cast below, which would turn -1 into a huge index.
  if (i < 0) return std::nullopt;
  return EnumTraits<E>::cases[static_cast<std::size_t>(i)].value;
}

}  // namespace dizodi::detail

// First byte of every frame: the case's position plus 9.
enum class KVXIotMessageCmdType : std::uint8_t {
  // The enumerator is 0 but its wire byte is 0x09. A static_cast to std::uint8_t gives the
  // position, so take the byte from the row when writing a frame.
  SET_UNACK,
  SET_ACK,
  CONFIRM_SET_ACK_RECEIVED,
  GET,
  NOTIFY_MSG,
  NOTIFY_SUCESSS,
  NOTIFY_ERROR,
};

template <>
struct dizodi::EnumTraits<KVXIotMessageCmdType> {
  using Raw = std::uint8_t;
  using E = KVXIotMessageCmdType;
  using C = EnumCase<E, Raw>;
  // The array's size is deduced, so a new enumerator needs just one more row. An enumerator
  // without a row still compiles, but caseOfByte can never return it.
  static constexpr std::array cases{
      C{E::SET_UNACK, 0x09, "SET_UNACK"},
      C{E::SET_ACK, 0x0A, "SET_ACK"},
      C{E::CONFIRM_SET_ACK_RECEIVED, 0x0B, "CONFIRM_SET_ACK_RECEIVED"},
      C{E::GET, 0x0C, "GET"},
      C{E::NOTIFY_MSG, 0x0D, "NOTIFY_MSG"},
      C{E::NOTIFY_SUCESSS, 0x0E, "NOTIFY_SUCESSS"},
      C{E::NOTIFY_ERROR, 0x0F, "NOTIFY_ERROR"},
  };
};

// Second byte of every frame.
enum class KVXIotMessageSectionCmd : std::uint8_t {
  // Position and byte differ from the start: State is 0 here and 0x01 on the wire, Group is 1 and
  // 0x03.
  State,
  Group,
  Device,
  Smart,
  Setting,
  Android,
  Linux,
  Mesh,
  Zigbee,
  Matter,
  IR,
  Sarn,
  Media,
  Vendor,
  Custom,
  Sync,
};

template <>
struct dizodi::EnumTraits<KVXIotMessageSectionCmd> {
  using Raw = std::uint8_t;
  using E = KVXIotMessageSectionCmd;
  using C = EnumCase<E, Raw>;
  // Row order does not affect decoding: 0xBC finds index 15 and with it Sync, although that byte
  // lies between those of Setting and Android.
  static constexpr std::array cases{
      C{E::State, 0x01, "State"},   C{E::Group, 0x03, "Group"},     C{E::Device, 0x04, "Device"},
      C{E::Smart, 0x0B, "Smart"},   C{E::Setting, 0x0F, "Setting"}, C{E::Android, 0xC0, "Android"},
      C{E::Linux, 0xC1, "Linux"},   C{E::Mesh, 0xC2, "Mesh"},       C{E::Zigbee, 0xC3, "Zigbee"},
      C{E::Matter, 0xC4, "Matter"}, C{E::IR, 0xC5, "IR"},           C{E::Sarn, 0xC6, "Sarn"},
      C{E::Media, 0xF0, "Media"},   C{E::Vendor, 0xFD, "Vendor"},   C{E::Custom, 0xFF, "Custom"},
      C{E::Sync, 0xBC, "Sync"},
  };
};

// Sender kind of the long header. Frames built by this library carry IOS.
enum class KVXIotMessageSenderFrom : std::uint8_t {
  // A real case with byte 0x00, not the result of a failed look-up: 0x00 decodes to UNKNOWN,
  // whereas 0x0C or 0x18 decodes to nothing.
  UNKNOWN,
  APP,
  WEB,
  IOS,
  ANDROID,
  DEVICE,
  SCENARIO,
  SCENARIO_UUIDV4,
  AUTOMATION,
  AUTOMATION_UUIDV4,
  SCHEDULE,
  SCHEDULE_UUIDV4,
  GOOGLE_VOICE,
  ALEXA_UUIDV4,
};

template <>
struct dizodi::EnumTraits<KVXIotMessageSenderFrom> {
  using Raw = std::uint8_t;
  using E = KVXIotMessageSenderFrom;
  using C = EnumCase<E, Raw>;
  // No single offset links position and byte: APP is at position 1 with 0x0D, an offset of 12, and
  // GOOGLE_VOICE at position 12 with 0x20, an offset of 20.
  static constexpr std::array cases{
      C{E::UNKNOWN, 0x00, "UNKNOWN"},
      C{E::APP, 0x0D, "APP"},
      C{E::WEB, 0x0E, "WEB"},
      C{E::IOS, 0x0F, "IOS"},
      C{E::ANDROID, 0x10, "ANDROID"},
      C{E::DEVICE, 0x11, "DEVICE"},
      C{E::SCENARIO, 0x12, "SCENARIO"},
      C{E::SCENARIO_UUIDV4, 0x13, "SCENARIO_UUIDV4"},
      C{E::AUTOMATION, 0x14, "AUTOMATION"},
      C{E::AUTOMATION_UUIDV4, 0x15, "AUTOMATION_UUIDV4"},
      C{E::SCHEDULE, 0x16, "SCHEDULE"},
      C{E::SCHEDULE_UUIDV4, 0x17, "SCHEDULE_UUIDV4"},
      C{E::GOOGLE_VOICE, 0x20, "GOOGLE_VOICE"},
      C{E::ALEXA_UUIDV4, 0x21, "ALEXA_UUIDV4"},
  };
};

// ---- command extras (third byte), one table per section that has one ----

enum class KVXIotMessageStateSectionCmdExtra : std::uint8_t {
  STATE_EVENT,
  STATE_DEVICE_EVENT,
  STATE_DEVICE_ATTR,
  STATE_SENSORLOG,
  STATE_DEVICE_ATTRIBUTES,
  STATE_COUNTDOWN,
  STATE_ATTRIBUTES,
  STATE_DEVICE,
  STATE_DEVICE_REPORT_EVT,
};

template <>
struct dizodi::EnumTraits<KVXIotMessageStateSectionCmdExtra> {
  using Raw = std::uint8_t;
  using E = KVXIotMessageStateSectionCmdExtra;
  using C = EnumCase<E, Raw>;
  // Valid for section State alone. Byte 0x0A is STATE_DEVICE here, DEVICE_BIND_GRP in the Device
  // table and ANDROID_LEARN_IR in the Android table.
  static constexpr std::array cases{
      C{E::STATE_EVENT, 0x01, "STATE_EVENT"},
      C{E::STATE_DEVICE_EVENT, 0x03, "STATE_DEVICE_EVENT"},
      C{E::STATE_DEVICE_ATTR, 0x04, "STATE_DEVICE_ATTR"},
      C{E::STATE_SENSORLOG, 0x05, "STATE_SENSORLOG"},
      C{E::STATE_DEVICE_ATTRIBUTES, 0x0B, "STATE_DEVICE_ATTRIBUTES"},
      C{E::STATE_COUNTDOWN, 0x64, "STATE_COUNTDOWN"},
      C{E::STATE_ATTRIBUTES, 0x0C, "STATE_ATTRIBUTES"},
      C{E::STATE_DEVICE, 0x0A, "STATE_DEVICE"},
      C{E::STATE_DEVICE_REPORT_EVT, 0x08, "STATE_DEVICE_REPORT_EVT"},
  };
};

enum class KVXIotMessageDeviceSectionCmdExtra : std::uint8_t {
  DEVICE_MODE,
  DEVICE_WAITING_CFG,
  DEVICE_IDENTIFY,
  DEVICE_SYNC_DEV_JOINED,
  DEVICE_SYNC_DEV_REMOVED,
  DEVICE_SET_ELM_DEV_TYPE,
  DEVICE_BIND_GRP,
  DEVICE_UNBOUND_GRP,
  DEVICE_BIND_GRP_ELMS,
  DEVICE_UNBOUND_GRPCTL,
  DEVICE_VENDORINFO_SET,
  DEVICE_SETTING_ATTRIBUTE,
};

template <>
struct dizodi::EnumTraits<KVXIotMessageDeviceSectionCmdExtra> {
  using Raw = std::uint8_t;
  using E = KVXIotMessageDeviceSectionCmdExtra;
  using C = EnumCase<E, Raw>;
  // The bytes have gaps: 0x04, 0x08 and 0x09 lie between listed ones and decode to nothing.
  static constexpr std::array cases{
      C{E::DEVICE_MODE, 0x01, "DEVICE_MODE"},
      C{E::DEVICE_WAITING_CFG, 0x02, "DEVICE_WAITING_CFG"},
      C{E::DEVICE_IDENTIFY, 0x03, "DEVICE_IDENTIFY"},
      C{E::DEVICE_SYNC_DEV_JOINED, 0x05, "DEVICE_SYNC_DEV_JOINED"},
      C{E::DEVICE_SYNC_DEV_REMOVED, 0x06, "DEVICE_SYNC_DEV_REMOVED"},
      C{E::DEVICE_SET_ELM_DEV_TYPE, 0x07, "DEVICE_SET_ELM_DEV_TYPE"},
      C{E::DEVICE_BIND_GRP, 0x0A, "DEVICE_BIND_GRP"},
      C{E::DEVICE_UNBOUND_GRP, 0x0B, "DEVICE_UNBOUND_GRP"},
      C{E::DEVICE_BIND_GRP_ELMS, 0x0C, "DEVICE_BIND_GRP_ELMS"},
      C{E::DEVICE_UNBOUND_GRPCTL, 0x0D, "DEVICE_UNBOUND_GRPCTL"},
      C{E::DEVICE_VENDORINFO_SET, 0xFF, "DEVICE_VENDORINFO_SET"},
      C{E::DEVICE_SETTING_ATTRIBUTE, 0x40, "DEVICE_SETTING_ATTRIBUTE"},
  };
};

enum class KVXIotMessageSettingSectionCmdExtra : std::uint8_t {
  SETTING_NETWORK_MODE,
  SETTING_NETWORK_STATUS,
  SETTING_WIFI_SCAN,
  SETTING_WIFI_SCAN_RESULT,
  SETTING_WIFI_SSID_PWD,
  SETTING_DEVICE_ATTR,
  SETTING_API_URL,
  SETTING_HTTPS_CERT,
  SETTING_MQTT_URL,
  SETTING_MQTT_CERT,
  SETTING_MQTT_USR_PWD,
  SETTING_MQTT_STATUS,
  SETTING_TIME_DATE,
  SETTING_OTA_INFO,
  SETTING_OTA_PROGRESS_INFO,
  SETTING_VER_INFO,
};

template <>
struct dizodi::EnumTraits<KVXIotMessageSettingSectionCmdExtra> {
  using Raw = std::uint8_t;
  using E = KVXIotMessageSettingSectionCmdExtra;
  using C = EnumCase<E, Raw>;
  // The last two rows are out of byte order: SETTING_OTA_PROGRESS_INFO is 0xFE and
  // SETTING_VER_INFO is 0xFD. Counting on from SETTING_OTA_INFO (0xFC) by position would swap
  // them.
  static constexpr std::array cases{
      C{E::SETTING_NETWORK_MODE, 0x01, "SETTING_NETWORK_MODE"},
      C{E::SETTING_NETWORK_STATUS, 0x02, "SETTING_NETWORK_STATUS"},
      C{E::SETTING_WIFI_SCAN, 0x20, "SETTING_WIFI_SCAN"},
      C{E::SETTING_WIFI_SCAN_RESULT, 0x21, "SETTING_WIFI_SCAN_RESULT"},
      C{E::SETTING_WIFI_SSID_PWD, 0x22, "SETTING_WIFI_SSID_PWD"},
      C{E::SETTING_DEVICE_ATTR, 0x40, "SETTING_DEVICE_ATTR"},
      C{E::SETTING_API_URL, 0x80, "SETTING_API_URL"},
      C{E::SETTING_HTTPS_CERT, 0x81, "SETTING_HTTPS_CERT"},
      C{E::SETTING_MQTT_URL, 0x84, "SETTING_MQTT_URL"},
      C{E::SETTING_MQTT_CERT, 0x85, "SETTING_MQTT_CERT"},
      C{E::SETTING_MQTT_USR_PWD, 0x86, "SETTING_MQTT_USR_PWD"},
      C{E::SETTING_MQTT_STATUS, 0x8A, "SETTING_MQTT_STATUS"},
      C{E::SETTING_TIME_DATE, 0xE1, "SETTING_TIME_DATE"},
      C{E::SETTING_OTA_INFO, 0xFC, "SETTING_OTA_INFO"},
      C{E::SETTING_OTA_PROGRESS_INFO, 0xFE, "SETTING_OTA_PROGRESS_INFO"},
      C{E::SETTING_VER_INFO, 0xFD, "SETTING_VER_INFO"},
  };
};

// SYNC_NEW_DEVICE_JOINED and SYNC_NEW_DEVICE_REMOVE use 0x05 and 0x06, the same bytes as
// DEVICE_SYNC_DEV_JOINED and DEVICE_SYNC_DEV_REMOVED. The section byte, 0xBC or 0x04, tells them
// apart.
enum class KVXIotMessageSyncSectionCmdExtra : std::uint8_t {
  SYNC_ENTITIES_DATA,
  SYNC_ENTITY_ITEM_DATA,
  SYNC_NEW_DEVICE_JOINED,
  SYNC_NEW_DEVICE_REMOVE,
  SYNC_DEVICE_UPDATING,
  // A separate case (0x12) from SYNC_NEW_DEVICE_REMOVE (0x06), so code that handles both removals
  // has to name both.
  SYNC_DEVICE_REMOVE,
  SYNC_AUTOMATION,
  SYNC_AUTOMATION_REMOVE,
};

template <>
struct dizodi::EnumTraits<KVXIotMessageSyncSectionCmdExtra> {
  using Raw = std::uint8_t;
  using E = KVXIotMessageSyncSectionCmdExtra;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{
      C{E::SYNC_ENTITIES_DATA, 0x01, "SYNC_ENTITIES_DATA"},
      C{E::SYNC_ENTITY_ITEM_DATA, 0x02, "SYNC_ENTITY_ITEM_DATA"},
      C{E::SYNC_NEW_DEVICE_JOINED, 0x05, "SYNC_NEW_DEVICE_JOINED"},
      C{E::SYNC_NEW_DEVICE_REMOVE, 0x06, "SYNC_NEW_DEVICE_REMOVE"},
      C{E::SYNC_DEVICE_UPDATING, 0x11, "SYNC_DEVICE_UPDATING"},
      C{E::SYNC_DEVICE_REMOVE, 0x12, "SYNC_DEVICE_REMOVE"},
      C{E::SYNC_AUTOMATION, 0x13, "SYNC_AUTOMATION"},
      C{E::SYNC_AUTOMATION_REMOVE, 0x14, "SYNC_AUTOMATION_REMOVE"},
  };
};

// Belongs to the section byte 0xC0. The sender kind ANDROID (0x10) is a different field and does
// not select this table.
enum class KVXIotMessageAndroidSectionCmdExtra : std::uint8_t {
  ANDROID_SIMULATE_KEY,
  ANDROID_AIRPLAY_SETTING,
  ANDROID_LEARN_IR,
  ANDROID_IR_DATA,
  ANDROID_IR_RAW_DATA,
};

template <>
struct dizodi::EnumTraits<KVXIotMessageAndroidSectionCmdExtra> {
  using Raw = std::uint8_t;
  using E = KVXIotMessageAndroidSectionCmdExtra;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{
      C{E::ANDROID_SIMULATE_KEY, 0x01, "ANDROID_SIMULATE_KEY"},
      C{E::ANDROID_AIRPLAY_SETTING, 0x02, "ANDROID_AIRPLAY_SETTING"},
      C{E::ANDROID_LEARN_IR, 0x0A, "ANDROID_LEARN_IR"},
      C{E::ANDROID_IR_DATA, 0x0B, "ANDROID_IR_DATA"},
      C{E::ANDROID_IR_RAW_DATA, 0x0C, "ANDROID_IR_RAW_DATA"},
  };
};

// These bytes overlap the section bytes. A frame with 0xC2 in both byte 1 and byte 2 is section
// Mesh with MESH_UPDATE_DEVICE_KEY, so each position needs its own table.
enum class KVXIotMessageMeshSectionCmdExtra : std::uint8_t {
  MESH_AVAILABLE_INFO,
  MESH_MODE,
  MESH_UPDATE_DEVICE_KEY,
  MESH_FORCE_RESET_NODE,
  MESH_UPDATE_VENDOR_INFO,
  MESH_SEND_VENDOR_MSG,
  MESH_KEY_INFO,
  MESH_KEY_NWK,
  MESH_KEY_APP,
};

template <>
struct dizodi::EnumTraits<KVXIotMessageMeshSectionCmdExtra> {
  using Raw = std::uint8_t;
  using E = KVXIotMessageMeshSectionCmdExtra;
  using C = EnumCase<E, Raw>;
  // The byte is 0xC0 plus the position for the first six rows only; MESH_KEY_INFO is at position 6
  // but has 0xC9, and 0xC6 to 0xC8 decode to nothing.
  static constexpr std::array cases{
      C{E::MESH_AVAILABLE_INFO, 0xC0, "MESH_AVAILABLE_INFO"},
      C{E::MESH_MODE, 0xC1, "MESH_MODE"},
      C{E::MESH_UPDATE_DEVICE_KEY, 0xC2, "MESH_UPDATE_DEVICE_KEY"},
      C{E::MESH_FORCE_RESET_NODE, 0xC3, "MESH_FORCE_RESET_NODE"},
      C{E::MESH_UPDATE_VENDOR_INFO, 0xC4, "MESH_UPDATE_VENDOR_INFO"},
      C{E::MESH_SEND_VENDOR_MSG, 0xC5, "MESH_SEND_VENDOR_MSG"},
      C{E::MESH_KEY_INFO, 0xC9, "MESH_KEY_INFO"},
      C{E::MESH_KEY_NWK, 0xCA, "MESH_KEY_NWK"},
      C{E::MESH_KEY_APP, 0xCB, "MESH_KEY_APP"},
  };
};

// All five bytes, 0xC0 to 0xC4, also occur in the Mesh table. Read with the wrong section, 0xC3
// would turn ZIGBEE_NEW_DEVICE_PRODUCT_PAIRED into MESH_FORCE_RESET_NODE.
enum class KVXIotMessageZigbeeSectionCmdExtra : std::uint8_t {
  ZIGBEE_NETWORK_AVAILABLE,
  ZIGBEE_PAIRING_START,
  ZIGBEE_PAIRING_CANCEL,
  ZIGBEE_NEW_DEVICE_PRODUCT_PAIRED,
  ZIGBEE_NEW_DEVICE_UNDERFINDE_PAIRED,
};

template <>
struct dizodi::EnumTraits<KVXIotMessageZigbeeSectionCmdExtra> {
  using Raw = std::uint8_t;
  using E = KVXIotMessageZigbeeSectionCmdExtra;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{
      C{E::ZIGBEE_NETWORK_AVAILABLE, 0xC0, "ZIGBEE_NETWORK_AVAILABLE"},
      C{E::ZIGBEE_PAIRING_START, 0xC1, "ZIGBEE_PAIRING_START"},
      C{E::ZIGBEE_PAIRING_CANCEL, 0xC2, "ZIGBEE_PAIRING_CANCEL"},
      C{E::ZIGBEE_NEW_DEVICE_PRODUCT_PAIRED, 0xC3, "ZIGBEE_NEW_DEVICE_PRODUCT_PAIRED"},
      C{E::ZIGBEE_NEW_DEVICE_UNDERFINDE_PAIRED, 0xC4, "ZIGBEE_NEW_DEVICE_UNDERFINDE_PAIRED"},
  };
};

// The Wi-Fi+BLE devices' section.
enum class KVXIotMessageSarnSectionCmdExtra : std::uint8_t {
  // Position 0, wire byte 0xFF. The same byte is DEVICE_VENDORINFO_SET in section Device and
  // Custom as a section.
  SARN_INFO,
};

template <>
struct dizodi::EnumTraits<KVXIotMessageSarnSectionCmdExtra> {
  using Raw = std::uint8_t;
  using E = KVXIotMessageSarnSectionCmdExtra;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{
      C{E::SARN_INFO, 0xFF, "SARN_INFO"},
  };
};

// The decoded third byte of a received frame: the case of the section's
// command-extra table, or the number 0 for the sections without a table
// (Group, Smart, Linux, Matter, IR, Media, Vendor, Custom).
namespace dizodi::detail {
using SectionCmdExtra =
    std::variant<std::uint8_t, KVXIotMessageStateSectionCmdExtra, KVXIotMessageDeviceSectionCmdExtra,
                 KVXIotMessageSettingSectionCmdExtra, KVXIotMessageAndroidSectionCmdExtra,
                 KVXIotMessageMeshSectionCmdExtra, KVXIotMessageZigbeeSectionCmdExtra, KVXIotMessageSarnSectionCmdExtra,
                 KVXIotMessageSyncSectionCmdExtra>;
}  // namespace dizodi::detail
