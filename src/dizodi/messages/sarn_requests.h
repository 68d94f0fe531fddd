#pragma once
// The requests the phone writes to a Wi-Fi+BLE device, one frame each, built
// from the values given (the setup and the certificate update read them from
// their state and the data cache). Every builder gives the frame, or the
// refusal "Cannot build the command: <field> is out of range" when a
// value does not fit its wire field (texts and keys over 255 bytes, counts
// and indexes over 255, 16-bit fields outside 0-65535): a value is never cut.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/result.h"
#include "dizodi/records/device/device.h"
#include "dizodi/messages/sarn_base_message.h"

class KVXGroup;
struct KVXbleMeshInfo;

namespace dizodi::ble::sarn {

using Frame = dizodi::detail::Result<KVXSarnBaseMessage>;

// The part size of certificates.
inline constexpr std::size_t kCertificatePartSize = 116;

// GET Sarn SARN_INFO, 00 00: 0C C6 FF 00 00.
Frame infoRequest();
// GET Setting SETTING_VER_INFO, 03 00.
Frame firmwareVersionRequest();
// GET Device DEVICE_IDENTIFY, 03 00.
Frame deviceIdentityRequest();
// SET_ACK Setting SETTING_WIFI_SCAN, 0A 00.
Frame wifiScanRequest();
// SET_ACK Setting SETTING_OTA_INFO, 00 01: the address as BLOCK_DATA_STRING.
Frame otaInfoRequest(const std::string& address);
// SET_ACK Setting SETTING_WIFI_SSID_PWD, 01 00: SSID, then password (BLOCK_DATA_STRING).
Frame wifiCredentialsRequest(const std::string& ssid, const std::string& password);
// SET_ACK Setting SETTING_API_URL, 00 00: host, user id (BLOCK_DATA_STRING),
// the location id's hex bytes (BLOCK_ID_HEX; empty when not hex), partner id.
Frame cloudInfoRequest(const std::string& host, const std::string& userId, const std::string& locationId,
                       const std::string& partnerId);
// SET_ACK Setting `command` (0x81 HTTPS, 0x85 MQTT), [count, number]:
// BLOCK_LARGE_DATA_RAW with the part.
Frame certificatePartRequest(std::int64_t count, std::int64_t number, std::span<const std::uint8_t> part,
                             std::uint8_t command);
// SET_ACK Setting SETTING_MQTT_URL, 02 00: url, endpoint (BLOCK_DATA_STRING), port (BLOCK_DATA_SHORT).
Frame mqttUrlRequest(const std::string& url, const std::string& endpoint, std::int64_t port);
// SET_ACK Mesh MESH_KEY_INFO, [network keys, app keys]: BLOCK_DATA_RAW with
// the dash-free hex of the mesh id.
Frame meshKeyInfoRequest(const KVXbleMeshInfo& mesh);
// SET_ACK Mesh MESH_KEY_NWK (network) or MESH_KEY_APP, [index + 1, 00]:
// BLOCK_DATA_RAW with the dash-free hex of the key.
Frame meshKeyRequest(bool network, std::int64_t index, const std::string& key);
// SET_ACK Device DEVICE_SYNC_DEV_JOINED, 07 02: the registered record's uuid
// (BLOCK_ID_HEX), MAC (BLOCK_MAC_UUIDV4) and element information
// (BLOCK_EID_INFO), each when the record has its source; `groupElementId`
// is the elementID of the record's group (0 without one).
Frame joinFirstPart(const KVXDevice& device, std::int64_t groupElementId);
// 07 03: one BLOCK_ELM_TYPE_ATTRS per element info, by ascending element id.
Frame joinSecondPart(const KVXDevice& device);
// 07 09: BLOCK_TIMEDATE with the Unix time in milliseconds.
Frame joinLastPart(std::int64_t unixMilliseconds);

// The parts of a certificate's UTF-8 bytes: the count (rounded up).
std::int64_t certificatePartCount(std::size_t byteCount, std::size_t size = kCertificatePartSize);
// Part `index` (from 1) of `count`; the last part runs to the end. Nothing for
// an index outside 1..count or a part that would start past the end.
std::optional<std::vector<std::uint8_t>> certificatePart(std::int64_t index, std::int64_t count, std::size_t size,
                                                         const std::string& certificate);

// The OTA address: `host` + "/api/cloudconfig/ota?from=device&path=" + the
// product id as stored, or lower-cased + "/rev" + the revision (the last
// "."-separated part of `firmwareVersion`). Refused ("The firmware path holds
// characters that are not allowed") when the path is not "/"-separated
// segments of A-Z a-z 0-9 . _ - (and neither "." nor "..").
dizodi::detail::Result<std::string> otaAddress(const std::string& host, const std::optional<std::string>& productId,
                                               const std::optional<std::string>& firmwareVersion);

}  // namespace dizodi::ble::sarn
