/*
 * Turns setup values into frames by way of a local Draft: a builder adds its blocks in wire order,
 * and finish either returns the first refusal recorded or hands the blocks to
 * KVXSarnBaseMessage::make. Requests that carry no values go through fixed, with header and
 * command data alone. Reporting a joined device takes three frames, told apart by the second
 * command data byte (2, 3 and 9). certificatePartCount and certificatePart cut a certificate into
 * the pieces that certificatePartRequest wraps.
 */
#include "dizodi/messages/sarn_requests.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "dizodi/core/bytes.h"
#include "dizodi/frames/internal/frame_draft.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/records/home/location.h"
#include "dizodi/messages/internal/record_fields.h"

namespace dizodi::ble::sarn {

namespace {

using Bytes = std::vector<std::uint8_t>;
using CmdType = KVXIotMessageCmdType;
using Section = KVXIotMessageSectionCmd;
using Block = KVXBlockDataType;
using Setting = KVXIotMessageSettingSectionCmdExtra;

// A request while it is built: every number checked against its field; the
// first misfit refuses the frame, naming the field.
class Draft {
 public:
  // After any refusal this gives 0, a filler that never leaves the draft because finish returns
  // the refusal instead of a frame.
  std::uint8_t byte(std::int64_t value, std::string_view field) {
    if (value < 0 || value > 255) refuse(field);
    return refusal_ ? 0 : static_cast<std::uint8_t>(value);
  }
  // Writes the high byte first: 8883 is 0x22B3 and goes out as 22 B3. Two bytes are appended even
  // after a refusal, so callers need no check of their own between fields.
  void u16(Bytes& out, std::int64_t value, std::string_view field) {
    if (value < 0 || value > 65535) refuse(field);
    const auto v = refusal_ ? 0 : static_cast<std::uint16_t>(value);
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
  }
  void block(Block type, Bytes data, std::string_view field) {
    // These types must stay the ones to which KVXSarnBaseMessage::make gives a two-byte length. If
    // the two lists differed, a block could pass here and be refused there under the general name
    // "block" instead of its own field.
    const bool wide = type == Block::BLOCK_LARGE_DATA_RAW || type == Block::BLOCK_LARGE_STRING ||
                      type == Block::BLOCK_LOG_DATA_DEPRECATED;
    if (data.size() > (wide ? 65535u : 255u)) refuse(field);
    KVXBlockData b;
    b.type = type;
    // Taken from the data itself, so the length check in make always finds the two equal.
    b.dataLength = static_cast<std::int64_t>(data.size());
    b.dataBytes = std::move(data);
    blocks_.push_back(std::move(b));
  }
  // The 255 limit counts UTF-8 bytes, not characters: a text of 128 two-byte letters is 256 bytes
  // and is refused.
  void text(std::string_view value, std::string_view field) { block(Block::BLOCK_DATA_STRING, utf8(value), field); }

  // Moves the blocks out of the draft, so a draft can be finished only once.
  Frame finish(CmdType type, Section section, std::uint8_t command, Bytes cmdData) {
    if (refusal_) return *refusal_;
    return KVXSarnBaseMessage::make(type, section, command, std::move(cmdData), std::move(blocks_));
  }

  static Bytes utf8(std::string_view s) { return Bytes(s.begin(), s.end()); }

 private:
  void refuse(std::string_view field) {
    // Later misfits are ignored, so the error names the first field that failed in the order of
    // the builder's calls.
    if (!refusal_) refusal_ = dizodi::detail::commandFieldOutOfRange(field);
  }
  std::vector<KVXBlockData> blocks_;
  std::optional<KVXError> refusal_;
};

std::uint8_t setting(Setting s) { return dizodi::rawValue(s); }

// Hex text to bytes; empty when it is not hex.
Bytes hexOrEmpty(std::string_view text) { return hexStringToBytes(text).value_or(Bytes{}); }

std::string dashFree(std::string text) {
  std::erase(text, '-');
  return text;
}

// The catalogue category code of a product id (0 for an id not in it).
std::int64_t categoryCode(const std::optional<std::string>& productId) {
  const auto type = getProductTypeBy(productId.value_or(""));
  return type ? dizodi::rawValue(productCategoryType(*type)) : 0;
}

// An element id key: its decimal 16-bit value; 1 for a key that does not
// parse or parses to 0.
std::int64_t elementIdOf(std::string_view key) {
  std::uint16_t v = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  // The whole key has to be a number that fits 16 bits: "12a" stops early and "70000" overflows,
  // so both give 1, as does "0".
  if (ec != std::errc() || end != key.data() + key.size() || v == 0) return 1;
  return v;
}

Frame fixed(CmdType type, Section section, std::uint8_t command, Bytes cmdData) {
  return Draft().finish(type, section, command, std::move(cmdData));
}

}  // namespace

Frame infoRequest() {
  return fixed(CmdType::GET, Section::Sarn, dizodi::rawValue(KVXIotMessageSarnSectionCmdExtra::SARN_INFO), {0, 0});
}

Frame firmwareVersionRequest() {
  return fixed(CmdType::GET, Section::Setting, setting(Setting::SETTING_VER_INFO), {3, 0});
}

Frame deviceIdentityRequest() {
  return fixed(CmdType::GET, Section::Device, dizodi::rawValue(KVXIotMessageDeviceSectionCmdExtra::DEVICE_IDENTIFY),
               {3, 0});
}

Frame wifiScanRequest() {
  return fixed(CmdType::SET_ACK, Section::Setting, setting(Setting::SETTING_WIFI_SCAN), {0x0A, 0});
}

Frame otaInfoRequest(const std::string& address) {
  Draft d;
  d.text(address, "OTA address");
  return d.finish(CmdType::SET_ACK, Section::Setting, setting(Setting::SETTING_OTA_INFO), {0, 1});
}

Frame wifiCredentialsRequest(const std::string& ssid, const std::string& password) {
  Draft d;
  d.text(ssid, "SSID");
  // Both blocks have the same type, so only their order tells the SSID from the password.
  d.text(password, "password");
  return d.finish(CmdType::SET_ACK, Section::Setting, setting(Setting::SETTING_WIFI_SSID_PWD), {1, 0});
}

Frame cloudInfoRequest(const std::string& host, const std::string& userId, const std::string& locationId,
                       const std::string& partnerId) {
  Draft d;
  d.text(host, "host");
  d.text(userId, "userId");
  // An id that is not hex does not refuse the frame: the block still goes out, with no data, and
  // keeps its place between the user id and the partner id.
  d.block(Block::BLOCK_ID_HEX, hexOrEmpty(locationId), "locationId");
  d.text(partnerId, "partnerId");
  return d.finish(CmdType::SET_ACK, Section::Setting, setting(Setting::SETTING_API_URL), {0, 0});
}

Frame certificatePartRequest(std::int64_t count, std::int64_t number, std::span<const std::uint8_t> part,
                             std::uint8_t command) {
  Draft d;
  // Braced initialisers run left to right, so the count is checked before the number and is the
  // field named when both misfit.
  Bytes cmdData{d.byte(count, "part count"), d.byte(number, "part number")};
  d.block(Block::BLOCK_LARGE_DATA_RAW, Bytes(part.begin(), part.end()), "certificate part");
  return d.finish(CmdType::SET_ACK, Section::Setting, command, std::move(cmdData));
}

Frame mqttUrlRequest(const std::string& url, const std::string& endpoint, std::int64_t port) {
  Draft d;
  d.text(url, "url");
  d.text(endpoint, "endpoint");
  Bytes p;
  // The port is checked as a 16-bit number here; the block call below then only wraps its two
  // bytes.
  d.u16(p, port, "port");
  d.block(Block::BLOCK_DATA_SHORT, std::move(p), "port");
  return d.finish(CmdType::SET_ACK, Section::Setting, setting(Setting::SETTING_MQTT_URL), {2, 0});
}

Frame meshKeyInfoRequest(const KVXbleMeshInfo& mesh) {
  Draft d;
  // An absent key list counts as 0, the same as an empty one.
  const auto count = [](const auto& list) { return list ? static_cast<std::int64_t>(list->size()) : 0; };
  Bytes cmdData{d.byte(count(mesh.networkKeys), "network key count"), d.byte(count(mesh.appKeys), "app key count")};
  d.block(Block::BLOCK_DATA_RAW, hexOrEmpty(dashFree(mesh.uuid.value_or(""))), "mesh id");
  return d.finish(CmdType::SET_ACK, Section::Mesh, dizodi::rawValue(KVXIotMessageMeshSectionCmdExtra::MESH_KEY_INFO),
                  std::move(cmdData));
}

Frame meshKeyRequest(bool network, std::int64_t index, const std::string& key) {
  Draft d;
  // Indexes start at 0 and the wire number at 1: index 0 is sent as 1, 254 as 255, and 255 would
  // become 256 and is refused.
  Bytes cmdData{d.byte(index + 1, "key index"), 0};
  d.block(Block::BLOCK_DATA_RAW, hexOrEmpty(dashFree(key)), "key");
  const auto command =
      network ? KVXIotMessageMeshSectionCmdExtra::MESH_KEY_NWK : KVXIotMessageMeshSectionCmdExtra::MESH_KEY_APP;
  return d.finish(CmdType::SET_ACK, Section::Mesh, dizodi::rawValue(command), std::move(cmdData));
}

Frame joinFirstPart(const KVXDevice& device, std::int64_t groupElementId) {
  Draft d;
  if (device.uuid) d.block(Block::BLOCK_ID_HEX, hexOrEmpty(*device.uuid), "uuid");
  if (device.mac) d.block(Block::BLOCK_MAC_UUIDV4, hexOrEmpty(dashFree(*device.mac)), "mac");
  if (device.eid) {
    Bytes info;
    // The eid fills the first two words of the block. The words after it have no tags, so their
    // order is the format and must not change.
    d.u16(info, *device.eid, "eid");
    d.u16(info, *device.eid, "eid");
    d.u16(info, device.protocolCTL.value_or(0), "protocolCtl");
    // The hex digits are copied in as decoded, without going through u16. An absent address gives
    // 00 02 and one that is not hex gives 00 00; four digits are needed to keep the words after it
    // at their offsets.
    const auto address = hexStringToBytes(device.nwkAddr.value_or("0002")).value_or(Bytes{0, 0});
    info.insert(info.end(), address.begin(), address.end());
    std::int64_t manufacturer = 0;
    // The third entry is read, so a shorter list leaves the manufacturer at 0.
    if (device.productInfo && device.productInfo->baseInfo && device.productInfo->baseInfo->size() >= 3) {
      manufacturer = (*device.productInfo->baseInfo)[2];
    }
    d.u16(info, manufacturer, "baseInfo");
    d.u16(info, categoryCode(device.productID), "category");
    std::int64_t elements = 1;
    // The first list present decides, even when it is empty: an empty elementIDS gives 0 and the
    // later lists are not consulted. With none of the three the count is 1.
    if (device.elementIDS) {
      elements = static_cast<std::int64_t>(device.elementIDS->size());
    } else if (device.elementInfos) {
      elements = static_cast<std::int64_t>(device.elementInfos->size());
    } else if (device.extraInfo && device.extraInfo->elementInfos) {
      elements = static_cast<std::int64_t>(device.extraInfo->elementInfos->size());
    }
    d.u16(info, elements, "element count");
    d.u16(info, groupElementId, "group element id");
    d.block(Block::BLOCK_EID_INFO, std::move(info), "element information");
  }
  return d.finish(CmdType::SET_ACK, Section::Device,
                  dizodi::rawValue(KVXIotMessageDeviceSectionCmdExtra::DEVICE_SYNC_DEV_JOINED), {7, 2});
}

// Without elementInfos the frame still goes out, holding the header and command data only.
Frame joinSecondPart(const KVXDevice& device) {
  Draft d;
  if (device.elementInfos) {
    std::vector<std::pair<std::int64_t, const KVXDeviceElementInfo*>> elements;
    for (const auto& [key, info] : *device.elementInfos) elements.emplace_back(elementIdOf(key), &info);
    // Sorts by number, so element 2 comes before 10, which text order would reverse. Keys can
    // share an id, as "x" and "1" both give 1; the stable sort keeps those in the order they were
    // read.
    std::stable_sort(elements.begin(), elements.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto category = categoryCode(device.productID);
    for (const auto& [id, info] : elements) {
      Bytes data;
      d.u16(data, id, "element id");
      d.u16(data, category, "category");
      if (info->attrs) {
        // Each attribute takes two bytes after the four for id and category. With a one-byte
        // length, 125 attributes (254 bytes) fit and 126 (256 bytes) refuse the frame.
        for (auto a : *info->attrs) d.u16(data, a, "attribute");
      }
      d.block(Block::BLOCK_ELM_TYPE_ATTRS, std::move(data), "element attributes");
    }
  }
  return d.finish(CmdType::SET_ACK, Section::Device,
                  dizodi::rawValue(KVXIotMessageDeviceSectionCmdExtra::DEVICE_SYNC_DEV_JOINED), {7, 3});
}

Frame joinLastPart(std::int64_t unixMilliseconds) {
  Draft d;
  Bytes time;
  // Writes all eight bytes, highest first: 1000 becomes 00 00 00 00 00 00 03 E8. Shifting by 56
  // down to 0 keeps the block at a fixed size whatever the time.
  for (int shift = 56; shift >= 0; shift -= 8) {
    time.push_back(static_cast<std::uint8_t>((static_cast<std::uint64_t>(unixMilliseconds) >> shift) & 0xff));
  }
  d.block(Block::BLOCK_TIMEDATE, std::move(time), "time");
  return d.finish(CmdType::SET_ACK, Section::Device,
                  dizodi::rawValue(KVXIotMessageDeviceSectionCmdExtra::DEVICE_SYNC_DEV_JOINED), {7, 9});
}

std::int64_t certificatePartCount(std::size_t byteCount, std::size_t size) {
  // Adding size - 1 rounds up: 1200 bytes in parts of 116 give 1315 / 116 = 11. No bytes give 0
  // parts, and size must not be 0.
  return static_cast<std::int64_t>((byteCount + size - 1) / size);
}

std::optional<std::vector<std::uint8_t>> certificatePart(std::int64_t index, std::int64_t count, std::size_t size,
                                                         const std::string& certificate) {
  // Must come before the subtraction below, which would otherwise turn an index of 0 into a huge
  // unsigned offset.
  if (index < 1 || index > count || size == 0) return std::nullopt;
  const auto begin = static_cast<std::size_t>(index - 1) * size;
  if (begin > certificate.size()) return std::nullopt;
  // With 1200 bytes, 11 parts and size 116, part 11 runs from 1160 to 1200 and holds 40 bytes.
  // Given a count lower than certificatePartCount returns, the last part is longer than size, so
  // no bytes are lost.
  const auto end = index == count ? certificate.size() : std::min(certificate.size(), begin + size);
  return std::vector<std::uint8_t>(certificate.begin() + static_cast<std::ptrdiff_t>(begin),
                                   certificate.begin() + static_cast<std::ptrdiff_t>(end));
}

dizodi::detail::Result<std::string> otaAddress(const std::string& host, const std::optional<std::string>& productId,
                                               const std::optional<std::string>& firmwareVersion) {
  std::string path = productId.value_or("");
  // Both values are needed for the revision form; a firmware version without a product id is
  // ignored.
  if (productId && firmwareVersion) {
    const auto dot = firmwareVersion->rfind('.');
    // Version "1.0.27" gives revision "27", and one without a dot is used whole. Product "AB1"
    // then gives the path "ab1/rev27".
    const auto revision = dot == std::string::npos ? *firmwareVersion : firmwareVersion->substr(dot + 1);
    path = dizodi::detail::asciiLowercased(*productId) + "/rev" + revision;
  }
  // Checked after the path is put together, so the product id and the revision are both covered.
  // An empty path skips the check and leaves the address ending in "path=".
  if (!path.empty() && !dizodi::detail::isSegmentPath(path)) {
    return KVXError::custom("The firmware path holds characters that are not allowed", KVXErrorCode::unknow);
  }
  return host + "/api/cloudconfig/ota?from=device&path=" + path;
}

}  // namespace dizodi::ble::sarn
