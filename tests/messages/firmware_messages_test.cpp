// Firmware, certificate and music-service frames byte for byte, and the OTA
// address with its hosts and path checks.
#include "dizodi/messages/firmware_messages.h"

#include <gtest/gtest.h>

#include "messages/frame_fixture.h"

namespace {

using namespace dizodi::test;
using Text = std::optional<std::string>;

// The bytes of a text as hex, for expected frames.
std::string textHex(const std::string& text) { return hex(std::vector<std::uint8_t>(text.begin(), text.end())); }

class FirmwareFrames : public FrameTest {};

TEST_F(FirmwareFrames, VersionCertificateAndMusicService) {
  // Both helpers take the short text before the long one, and either may be absent.
  auto link = [](std::int64_t eid, const std::string& id, Text text, Text large) {
    return builtHex([&] { return KVXSpotifyLinkingDeviceMessage::make(eid, id, text, large); });
  };
  auto unlink = [](std::int64_t eid, const std::string& id, Text text, Text large) {
    return builtHex([&] { return KVXSpotifyUnLinkDeviceMessage::make(eid, id, text, large); });
  };
  const std::vector<std::uint8_t> part = bytes("ab cd ef");
  // In the music-service frames the fourth head byte is 01 when the short text is present and 02
  // otherwise, even with no text at all; the fifth is 00 to link and 0a to unlink. With both
  // texts, link sends only the short one while unlink sends both. The long text and the
  // certificate part sit in blocks with a two-byte length, hence 00 03.
  expectFrames({
      {"version of eid 00 05",
       [] { return builtHex([] { return KVXGetDeviceFirmwareVersionMessage::make(makeDevice("d", 5)); }); },
       frameHex("0c 0f fd 03 00", "40 02 00 05")},
      {"version of a device without eid: the header alone",
       [] { return builtHex([] { return KVXGetDeviceFirmwareVersionMessage::make(makeDevice("d", std::nullopt)); }); },
       frameHex("0c 0f fd 03 00")},
      {"part 3 of 12 of the MQTT certificate",
       [&] {
         // The third head byte tells the certificates apart, 85 for MQTT and 81 for HTTPS. The
         // part count comes next, 12 as 0c, then the part's index, which starts at 0.
         return builtHex([&] { return KVXUpdateCertificateMessage::make(KVXCertificateType::mqtts, 12, 3, part); });
       },
       frameHex("09 0f 85 0c 03", "e0 00 03 ab cd ef")},
      {"part 0 of 1 of the HTTPS certificate",
       [&] {
         return builtHex([&] { return KVXUpdateCertificateMessage::make(KVXCertificateType::https, 1, 0, part); });
       },
       frameHex("09 0f 81 01 00", "e0 00 03 ab cd ef")},
      {"link with both texts: the short one only", [&] { return link(5, "id", "ab", "xyz"); },
       frameHex("0a f0 c2 01 00", "40 02 00 05 02 02 " + textHex("id") + " 04 02 " + textHex("ab"))},
      {"link with the long text", [&] { return link(5, "id", std::nullopt, "xyz"); },
       frameHex("0a f0 c2 02 00", "40 02 00 05 02 02 " + textHex("id") + " e1 00 03 " + textHex("xyz"))},
      {"link without texts", [&] { return link(5, "id", std::nullopt, std::nullopt); },
       frameHex("0a f0 c2 02 00", "40 02 00 05 02 02 " + textHex("id"))},
      {"unlink with the long text", [&] { return unlink(5, "id", std::nullopt, "xyz"); },
       frameHex("0a f0 c2 02 0a", "40 02 00 05 02 02 " + textHex("id") + " e1 00 03 " + textHex("xyz"))},
      {"unlink with both texts", [&] { return unlink(5, "id", "ab", "xyz"); },
       frameHex("0a f0 c2 01 0a",
                "40 02 00 05 02 02 " + textHex("id") + " 04 02 " + textHex("ab") + " e1 00 03 " + textHex("xyz"))},
  });
}

TEST_F(FirmwareFrames, OtaAddressByEnvironment) {
  auto ota = [](const dizodi::HostSettings& hosts, KVXNetworkEnvironment env, const std::string& product, Text path) {
    return builtHex([&] { return KVXSettingOTAInfoMessage::make(product, 5, path, hosts, env); });
  };
  // Builds the whole expected frame from the address: its block with a one-byte length, then eid
  // 5. The cast is enough because accepted addresses are at most 127 bytes long.
  auto expected = [](const std::string& address) {
    return frameHex("0a 0f fc 00 01", hex(std::vector<std::uint8_t>{0x04, static_cast<std::uint8_t>(address.size())}) +
                                          " " + textHex(address) + " 40 02 00 05");
  };
  dizodi::HostSettings deviceOnly;
  // The scheme and the closing slash must not reach the address, while the port 8443, not being
  // the HTTPS default, must.
  deviceOnly.deviceAPI = "https://device.example.com:8443/";
  dizodi::HostSettings both = deviceOnly;
  both.otaHostProduction = "ota.example.com";
  both.otaHostStaging = "ota-staging.example.com";
  dizodi::HostSettings defaultPort;
  defaultPort.deviceAPI = "https://device.example.com:443";
  const std::string query = "/api/cloudconfig/ota?from=device&path=";
  using Env = KVXNetworkEnvironment;
  // The environment chooses between the two OTA hosts, and the device API's host is used when no
  // OTA host is set. Without a path the address ends at the product id, with no slash after it.
  expectFrames({
      {"production host", [&] { return ota(both, Env::production, "FXBMPLUG", "rev2"); },
       expected("ota.example.com" + query + "FXBMPLUG/rev2")},
      {"staging host", [&] { return ota(both, Env::development, "FXBMPLUG", "rev2/3.0.2"); },
       expected("ota-staging.example.com" + query + "FXBMPLUG/rev2/3.0.2")},
      {"the device API's host stands in for both", [&] { return ota(deviceOnly, Env::development, "P_1-a.b", {}); },
       expected("device.example.com:8443" + query + "P_1-a.b")},
      {"a default port is left out", [&] { return ota(defaultPort, Env::production, "P", "rev2"); },
       expected("device.example.com" + query + "P/rev2")},
  });
}

TEST_F(FirmwareFrames, OtaAddressRefusals) {
  dizodi::HostSettings hosts;
  hosts.otaHostProduction = "ota.example.com";  // 15 bytes; the address before the product id is 53
  const std::string notAllowed = "refused: The firmware path holds characters that are not allowed";
  struct Case {
    const char* name;
    dizodi::HostSettings hosts;
    std::string product;
    Text path;
    std::string expected;
  };
  // This is 69 letters: 53 bytes before the product id, 5 for "P/rev" and 69 more make exactly
  // 127, the longest address accepted.
  const std::string fits(127 - 53 - 5, 'a');  // "P/rev" + fits + one more byte makes 128
  // The path becomes part of a query string, where a raw & would start another parameter. Slashes
  // may separate segments in the path but not in the product id, and an empty path is refused
  // although an absent one is fine. In the first case product and path are valid, so the missing
  // host alone causes the refusal.
  const std::vector<Case> cases = {
      {"no host configured", dizodi::HostSettings{}, "P", "rev2", "refused: The device API host is not configured"},
      {"&", hosts, "P", "a&b", notAllowed},
      {"?", hosts, "P", "x?y", notAllowed},
      {"..", hosts, "P", "..", notAllowed},
      {"a .. segment", hosts, "P", "rev2/../x", notAllowed},
      {"an empty segment", hosts, "P", "rev2//x", notAllowed},
      {"a leading slash", hosts, "P", "/rev2", notAllowed},
      {"an empty path", hosts, "P", "", notAllowed},
      {"a product id of two segments", hosts, "P/Q", std::nullopt, notAllowed},
      {"an empty product id", hosts, "", std::nullopt, notAllowed},
      {"128 bytes", hosts, "P", "rev" + fits + "a", "refused: The OTA address is longer than 127 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(builtHex([&] {
                return KVXSettingOTAInfoMessage::make(c.product, 5, c.path, c.hosts, KVXNetworkEnvironment::production);
              }),
              c.expected);
  }
  const auto longest = KVXSettingOTAInfoMessage::make("P", 5, "rev" + fits, hosts, KVXNetworkEnvironment::production);
  // Stops the test on a refusal, since the next line reads the built message.
  ASSERT_TRUE(longest.ok());
  EXPECT_EQ(longest->payloadData[16], 127);  // the length byte of the address block
}

}  // namespace
