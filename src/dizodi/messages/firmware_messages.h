#pragma once
// Command frames that keep a device's software and credentials current and
// link a speaker to the music service: the firmware version query, the OTA
// address, one part of a certificate, and the music-service link and unlink.
// Built by checked `make`s as the device frames are (device_messages.h). The
// music-service texts and certificates are secrets: they go into the frame
// and nowhere else.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dizodi/core/error.h"
#include "dizodi/core/result.h"
#include "dizodi/frames/msg_bytes.h"
#include "dizodi/rest/api_client.h"
#include "dizodi/records/device/device.h"

// Which certificate a certificate part belongs to.
enum class KVXCertificateType { https, mqtts };

// GET Setting SETTING_VER_INFO, 03 00: BLOCK_EID when the device has an eid.
class KVXGetDeviceFirmwareVersionMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXGetDeviceFirmwareVersionMessage> make(const KVXDevice& device);

 private:
  KVXGetDeviceFirmwareVersionMessage() = default;
};

// SET_ACK Setting SETTING_OTA_INFO, 00 01: BLOCK_DATA_STRING with the OTA
// address, then BLOCK_EID. The address is the environment's OTA host (see
// dizodi::detail::otaHost), "/api/cloudconfig/ota?from=device&path=", the
// product id and, when a firmware path is given, "/" and the path. The product
// id is one segment and the path "/"-separated segments, each of one or more
// of A-Z a-z 0-9 . _ - and neither "." nor "..". Refusals: "The device API host
// is not configured", "The firmware path holds characters that are not
// allowed", "The OTA address is longer than 127 bytes", or an eid out of range.
class KVXSettingOTAInfoMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXSettingOTAInfoMessage> make(const std::string& productId, std::int64_t eid,
                                                               const std::optional<std::string>& firmwarePath,
                                                               const dizodi::HostSettings& hosts,
                                                               KVXNetworkEnvironment environment);

 private:
  KVXSettingOTAInfoMessage() = default;
};

// SET_UNACK Setting SETTING_HTTPS_CERT or SETTING_MQTT_CERT; cmdData the part
// count and the part's index (0 to 255 each): one BLOCK_LARGE_DATA_RAW with the
// part's bytes (at most 32767).
class KVXUpdateCertificateMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXUpdateCertificateMessage> make(KVXCertificateType type, std::int64_t count,
                                                                  std::int64_t index,
                                                                  std::span<const std::uint8_t> data);

 private:
  KVXUpdateCertificateMessage() = default;
};

// SET_ACK Media 0xc2, cmdData 01 00 with a short text, else 02 00: BLOCK_EID,
// BLOCK_ID_STRING with `id`, then BLOCK_DATA_STRING with the short text or,
// without one, BLOCK_LARGE_STRING with the long text when given.
class KVXSpotifyLinkingDeviceMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXSpotifyLinkingDeviceMessage> make(std::int64_t eid, const std::string& id,
                                                                     const std::optional<std::string>& text,
                                                                     const std::optional<std::string>& largeText);

 private:
  KVXSpotifyLinkingDeviceMessage() = default;
};

// As the link message, with cmdData 01 0a or 02 0a, and both texts written
// when both are given (BLOCK_DATA_STRING, then BLOCK_LARGE_STRING).
class KVXSpotifyUnLinkDeviceMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXSpotifyUnLinkDeviceMessage> make(std::int64_t eid, const std::string& id,
                                                                    const std::optional<std::string>& text,
                                                                    const std::optional<std::string>& largeText);

 private:
  KVXSpotifyUnLinkDeviceMessage() = default;
};
