/*
 * Builds the frames for firmware queries, OTA addresses, certificate parts and music-service
 * links. Each make fills a FrameDraft and finishes it into a message or a refusal. The OTA address
 * is checked piece by piece before it is put together, and the link and unlink messages share one
 * template that differs by an action byte and by how two texts are treated.
 */
#include "dizodi/messages/firmware_messages.h"

#include <string_view>

#include "dizodi/frames/internal/frame_draft.h"
#include "dizodi/messages/internal/record_fields.h"

using dizodi::detail::FrameDraft;
using CmdType = KVXIotMessageCmdType;
using Section = KVXIotMessageSectionCmd;
using SettingExtra = KVXIotMessageSettingSectionCmdExtra;
using Block = KVXBlockDataType;

namespace {

// The music-service commands of the Media section.
constexpr std::uint8_t kMediaLinking = 0xC2;
// The data length of a block with a one-byte length field.
constexpr std::size_t kShortBlockData = 127;

// This is a view without a copy, so the text has to outlive the draft.block call that reads it.
std::span<const std::uint8_t> utf8Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

KVXError otaRefusal(const char* message) { return KVXError::custom(message, KVXErrorCode::unknow); }

// The music-service link and unlink frames: EID, ID_STRING, then the texts.
template <class Message>
dizodi::detail::Result<Message> musicServiceFrame(Message message, std::int64_t eid, const std::string& id,
                                                  const std::optional<std::string>& text,
                                                  const std::optional<std::string>& largeText, bool bothTexts,
                                                  std::uint8_t action) {
  FrameDraft draft;
  draft.block(Block::BLOCK_EID, draft.u16s({{eid, "eid"}}));
  draft.block(Block::BLOCK_ID_STRING, utf8Bytes(id), "id");
  if (text) draft.block(Block::BLOCK_DATA_STRING, utf8Bytes(*text), "text");
  // With both texts given, linking writes the short one alone and unlinking writes both. With just
  // the long text, either command writes it.
  if (largeText && (bothTexts || !text)) draft.block(Block::BLOCK_LARGE_STRING, utf8Bytes(*largeText), "largeText");
  // The first byte follows the short text alone, so an unlink with both texts sends 01 0a although
  // a large block is present too.
  const std::array<std::uint8_t, 2> cmdData{static_cast<std::uint8_t>(text ? 0x01 : 0x02), action};
  return draft.finish(std::move(message), CmdType::SET_ACK, Section::Media, kMediaLinking, cmdData);
}

}  // namespace

using dizodi::detail::isPathSegment;
using dizodi::detail::isSegmentPath;

dizodi::detail::Result<KVXGetDeviceFirmwareVersionMessage> KVXGetDeviceFirmwareVersionMessage::make(
    const KVXDevice& device) {
  FrameDraft draft;
  if (device.eid) draft.block(Block::BLOCK_EID, draft.u16s({{*device.eid, "eid"}}));
  return draft.finish(KVXGetDeviceFirmwareVersionMessage(), CmdType::GET, Section::Setting,
                      dizodi::rawValue(SettingExtra::SETTING_VER_INFO), {0x03, 0x00});
}

dizodi::detail::Result<KVXSettingOTAInfoMessage> KVXSettingOTAInfoMessage::make(
    const std::string& productId, std::int64_t eid, const std::optional<std::string>& firmwarePath,
    const dizodi::HostSettings& hosts, KVXNetworkEnvironment environment) {
  FrameDraft draft;
  const auto host = dizodi::detail::otaHost(hosts, environment);
  std::string address;
  if (!host) {
    draft.refuse(otaRefusal("The device API host is not configured"));
  } else if (!isPathSegment(productId) || (firmwarePath && !isSegmentPath(*firmwarePath))) {
    draft.refuse(otaRefusal("The firmware path holds characters that are not allowed"));
  } else {
    address = *host + "/api/cloudconfig/ota?from=device&path=" + productId;
    if (firmwarePath) address += "/" + *firmwarePath;
    // The limit covers the whole address, host included: 127 bytes pass and 128 are refused.
    if (address.size() > kShortBlockData) draft.refuse(otaRefusal("The OTA address is longer than 127 bytes"));
  }
  // After a refusal an empty text stands in, which keeps an overlong address out of the block. The
  // code then runs on to finish, which returns the refusal.
  draft.block(Block::BLOCK_DATA_STRING, utf8Bytes(draft.refused() ? std::string_view() : address));
  draft.block(Block::BLOCK_EID, draft.u16s({{eid, "eid"}}));
  return draft.finish(KVXSettingOTAInfoMessage(), CmdType::SET_ACK, Section::Setting,
                      dizodi::rawValue(SettingExtra::SETTING_OTA_INFO), {0x00, 0x01});
}

dizodi::detail::Result<KVXUpdateCertificateMessage> KVXUpdateCertificateMessage::make(
    KVXCertificateType type, std::int64_t count, std::int64_t index, std::span<const std::uint8_t> data) {
  FrameDraft draft;
  // Both numbers are range-checked as single bytes, but the index is not compared with the count.
  const std::array<std::uint8_t, 2> cmdData{draft.byte(count, "count"), draft.byte(index, "index")};
  draft.block(Block::BLOCK_LARGE_DATA_RAW, data);
  // The certificate kind shows in this command byte and not in the block; whatever is not https
  // goes out as the MQTT certificate.
  const auto command =
      type == KVXCertificateType::https ? SettingExtra::SETTING_HTTPS_CERT : SettingExtra::SETTING_MQTT_CERT;
  return draft.finish(KVXUpdateCertificateMessage(), CmdType::SET_UNACK, Section::Setting, dizodi::rawValue(command),
                      cmdData);
}

dizodi::detail::Result<KVXSpotifyLinkingDeviceMessage> KVXSpotifyLinkingDeviceMessage::make(
    std::int64_t eid, const std::string& id, const std::optional<std::string>& text,
    const std::optional<std::string>& largeText) {
  return musicServiceFrame(KVXSpotifyLinkingDeviceMessage(), eid, id, text, largeText, false, 0x00);
}

dizodi::detail::Result<KVXSpotifyUnLinkDeviceMessage> KVXSpotifyUnLinkDeviceMessage::make(
    std::int64_t eid, const std::string& id, const std::optional<std::string>& text,
    const std::optional<std::string>& largeText) {
  // The flag asks for both texts, and 0x0A is the action byte that tells this frame from a link,
  // which sends 0x00.
  return musicServiceFrame(KVXSpotifyUnLinkDeviceMessage(), eid, id, text, largeText, true, 0x0A);
}
