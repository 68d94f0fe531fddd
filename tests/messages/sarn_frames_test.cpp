// The Wi-Fi+BLE frame: building and parsing byte by byte, the step numbers,
// and the requests of the setup with their edge cases and refusals.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/records/home/location.h"
#include "dizodi/messages/sarn_base_message.h"
#include "dizodi/messages/sarn_requests.h"

#include "support/catalogue_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace sarn = dizodi::ble::sarn;
using CmdType = KVXIotMessageCmdType;
using Section = KVXIotMessageSectionCmd;
using Block = KVXBlockDataType;

// The length is given apart from the data, so a test can leave it out or make the two disagree.
KVXBlockData block(std::optional<Block> type, std::optional<std::int64_t> length, std::optional<Bytes> data) {
  KVXBlockData b;
  b.type = type;
  b.dataLength = length;
  b.dataBytes = std::move(data);
  return b;
}

// A refused frame turns into DE AD, which no test expects. The comparison then fails with a
// readable difference instead of reading a result that is not there.
Bytes payload(const sarn::Frame& m) { return m.ok() ? m->payload : Bytes{0xDE, 0xAD}; }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// This header is five bytes: type, section, extra and two of cmdData. Unlike the frames of the
// other message tests, it has no port, transaction id or sender id.
TEST(SarnBaseMessageTest, BuildingWritesTheShortHeaderAndEachBlock) {
  EXPECT_EQ(payload(KVXSarnBaseMessage::make(CmdType::GET, Section::Sarn, 0xFF, {0, 0}, {})),
            (Bytes{0x0C, 0xC6, 0xFF, 0x00, 0x00}));
  const Bytes part(116, 0xAB), mac{1, 2, 3, 4, 5, 6}, two(200, 7);
  // A block without type, length or data is skipped, so three of the eight leave no bytes. A
  // length of 0 with empty data is different and is written as C1 0. The large block E0 has a
  // two-byte length, 00 74 for 116, while the others have one byte, so 200 is C8.
  const auto m = KVXSarnBaseMessage::make(
      CmdType::SET_ACK, Section::Setting, 0x81, {16, 1},
      {block(Block::BLOCK_LARGE_DATA_RAW, 116, part), block(std::nullopt, 1, Bytes{1}),
       block(Block::BLOCK_MAC_HEX, 6, mac), block(Block::BLOCK_MAC_HEX, std::nullopt, mac),
       block(Block::BLOCK_DATA_RAW, 200, two), block(Block::BLOCK_IR_CMD_HEADER, 1, Bytes{9}),
       block(Block::BLOCK_IR_ZIP_DATA, 0, Bytes{}), block(Block::BLOCK_DATA_RAW, 1, std::nullopt)});
  EXPECT_EQ(payload(m), concat({{0x0A, 0x0F, 0x81, 16, 1, 0xE0, 0x00, 0x74},
                                part,
                                {0x20, 6},
                                mac,
                                {0x03, 0xC8},
                                two,
                                {0xC0, 1, 9, 0xC1, 0}}));

  // A length that disagrees with the data or its field refuses the frame.
  const auto refused = KVXSarnBaseMessage::make(CmdType::SET_ACK, Section::Setting, 0x22, {1, 0},
                                                {block(Block::BLOCK_DATA_STRING, 256, Bytes(256, 1))}, "SSID");
  // The error may be read only once the frame is known to be refused.
  ASSERT_FALSE(refused.ok());
  // 256 does not fit the one-byte length of a text block. The last argument of make supplies the
  // field name in the message.
  EXPECT_EQ(refused.error().description(), "Cannot build the command: SSID is out of range");
  // Here the length would fit, but it says 3 for two bytes of data.
  EXPECT_FALSE(KVXSarnBaseMessage::make(CmdType::SET_ACK, Section::Setting, 0x22, {1, 0},
                                        {block(Block::BLOCK_DATA_STRING, 3, Bytes(2, 1))})
                   .ok());
}

TEST(SarnBaseMessageTest, ParsingCases) {
  // Three bytes are enough for type, section and extra. The missing cmdData reads as 00 00, and
  // payload stays empty because it belongs to building.
  const KVXSarnBaseMessage info(Bytes{0x0D, 0xC6, 0xFF});
  EXPECT_EQ(info.cmdType, CmdType::NOTIFY_MSG);
  EXPECT_EQ(info.section, Section::Sarn);
  EXPECT_TRUE(info.isCommand(KVXIotMessageSarnSectionCmdExtra::SARN_INFO));
  EXPECT_EQ(info.cmdData, (Bytes{0, 0}));
  EXPECT_FALSE(info.blockDatas);
  EXPECT_TRUE(info.payload.empty());

  // A single cmdData byte is not used on its own: 10 is dropped and both bytes read as 0.
  EXPECT_EQ(KVXSarnBaseMessage(Bytes{0x0E, 0x0F, 0x81, 0x10}).cmdData, (Bytes{0, 0}));
  const KVXSarnBaseMessage five(Bytes{0x0E, 0x0F, 0x81, 0x10, 0x04});
  EXPECT_EQ(five.cmdData, (Bytes{0x10, 0x04}));
  EXPECT_FALSE(five.blockDatas);
  // One byte beyond cmdData makes the block list present, though a lone type byte gives no block.
  // With exactly five bytes the list is absent, so callers must handle both cases.
  const KVXSarnBaseMessage six(Bytes{0x0E, 0x0F, 0x81, 0x10, 0x04, 0x20});
  ASSERT_TRUE(six.blockDatas);
  EXPECT_TRUE(six.blockDatas->empty());

  // An extra that the Setting section does not know leaves sectionExtra empty, while section 03
  // gives the plain number 0 instead of 77.
  EXPECT_FALSE(KVXSarnBaseMessage(Bytes{0x0D, 0x0F, 0x30, 0, 0}).sectionExtra);
  EXPECT_EQ(KVXSarnBaseMessage(Bytes{0x0D, 0x03, 0x77}).sectionExtra, dizodi::detail::SectionCmdExtra{std::uint8_t{0}});
  // Below three bytes nothing is read, although both of these bytes are valid by themselves.
  const KVXSarnBaseMessage shortOne(Bytes{0x0D, 0xC6});
  EXPECT_FALSE(shortOne.cmdType);
  EXPECT_FALSE(shortOne.section);
  // An unknown type does not stop the rest: the section and the extra are still read, and
  // isCommand does not look at the type.
  const KVXSarnBaseMessage unknownType(Bytes{0x01, 0x0F, 0x20, 0, 2});
  EXPECT_FALSE(unknownType.cmdType);
  EXPECT_TRUE(unknownType.isCommand(KVXIotMessageSettingSectionCmdExtra::SETTING_WIFI_SCAN));

  const KVXSarnBaseMessage mac(Bytes{0x0D, 0xC6, 0xFF, 0, 0, 0x20, 3, 0xA4, 0xC1, 0x38});
  ASSERT_TRUE(mac.firstBlockData(Block::BLOCK_MAC_HEX));
  EXPECT_EQ(*mac.firstBlockData(Block::BLOCK_MAC_HEX), (Bytes{0xA4, 0xC1, 0x38}));
  EXPECT_FALSE(mac.firstBlockData(Block::BLOCK_VERSION));
}

// Steps run from 1 to 26 without a gap at the ends: 0 and 27 have no case, and allCases counts 26.
TEST(SarnBaseMessageTest, StepNumbers) {
  EXPECT_FALSE(dizodi::fromRawValue<KVXSarnConfigurationStep>(std::int64_t{0}));
  EXPECT_FALSE(dizodi::fromRawValue<KVXSarnConfigurationStep>(std::int64_t{27}));
  EXPECT_EQ(dizodi::fromRawValue<KVXSarnConfigurationStep>(std::int64_t{12}),
            KVXSarnConfigurationStep::step_12_request_set_wifi_ssid_pwd);
  EXPECT_EQ(dizodi::allCases<KVXSarnConfigurationStep>().size(), 26u);
}

TEST(SarnRequestsTest, FixedRequests) {
  EXPECT_EQ(payload(sarn::infoRequest()), (Bytes{0x0C, 0xC6, 0xFF, 0x00, 0x00}));
  EXPECT_EQ(payload(sarn::deviceIdentityRequest()), (Bytes{0x0C, 0x04, 0x03, 0x03, 0x00}));
  EXPECT_EQ(payload(sarn::firmwareVersionRequest()), (Bytes{0x0C, 0x0F, 0xFD, 0x03, 0x00}));
  EXPECT_EQ(payload(sarn::wifiScanRequest()), (Bytes{0x0A, 0x0F, 0x20, 0x0A, 0x00}));
  // An empty password still gets its block, 04 0, so the device finds the same number of blocks as
  // with a password.
  EXPECT_EQ(payload(sarn::wifiCredentialsRequest("Home", "")),
            (Bytes{0x0A, 0x0F, 0x22, 1, 0, 0x04, 4, 'H', 'o', 'm', 'e', 0x04, 0}));
  // The port is a two-byte big-endian number: 1883 is 07 5B.
  EXPECT_EQ(payload(sarn::mqttUrlRequest("u", "e", 1883)),
            (Bytes{0x0A, 0x0F, 0x84, 2, 0, 0x04, 1, 'u', 0x04, 1, 'e', 0x05, 2, 0x07, 0x5B}));
  // No selected location: the id block goes out empty.
  EXPECT_EQ(payload(sarn::cloudInfoRequest("h", "", "", "P")),
            (Bytes{0x0A, 0x0F, 0x80, 0, 0, 0x04, 1, 'h', 0x04, 0, 0x01, 0, 0x04, 1, 'P'}));
  EXPECT_EQ(payload(sarn::cloudInfoRequest("h", "u", "0a0B", "")),
            (Bytes{0x0A, 0x0F, 0x80, 0, 0, 0x04, 1, 'h', 0x04, 1, 'u', 0x01, 2, 0x0A, 0x0B, 0x04, 0}));
  // The key index goes out plus one, so 0 is sent as 1 and 2 as 3. The flag selects CA or CB.
  // Dashes are taken out before the hex is read, and a key that is not hex gives an empty block
  // without refusing the frame.
  EXPECT_EQ(payload(sarn::meshKeyRequest(true, 0, "0011-2233")),
            (Bytes{0x0A, 0xC2, 0xCA, 1, 0, 0x03, 4, 0x00, 0x11, 0x22, 0x33}));
  EXPECT_EQ(payload(sarn::meshKeyRequest(false, 2, "xyz")), (Bytes{0x0A, 0xC2, 0xCB, 3, 0, 0x03, 0}));
  KVXbleMeshInfo mesh;
  mesh.uuid = "ab-cd";
  // The number of network keys goes into cmdData, 2 here. Their texts are not sent, so they need
  // not be hex.
  mesh.networkKeys = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(payload(sarn::meshKeyInfoRequest(mesh)), (Bytes{0x0A, 0xC2, 0xC9, 2, 0, 0x03, 2, 0xAB, 0xCD}));
  // The time fills eight bytes, big-endian, so this five-byte value gets three leading zeros.
  EXPECT_EQ(payload(sarn::joinLastPart(0x0102030405)),
            (Bytes{0x0A, 0x04, 0x05, 7, 9, 0x7C, 8, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05}));
}

// Values that do not fit their field refuse the whole frame instead of being cut. Texts are
// limited by the one-byte length and the port by two bytes. Key index 255 fails because it is sent
// plus one, which makes 256.
TEST(SarnRequestsTest, MisfitsAreRefusedNamingTheField) {
  struct Case {
    const char* field;
    std::function<sarn::Frame()> build;
  };
  const std::string long256(256, 'x');
  const std::vector<Case> cases{
      {"SSID", [&] { return sarn::wifiCredentialsRequest(long256, "p"); }},
      {"password", [&] { return sarn::wifiCredentialsRequest("s", long256); }},
      {"port", [] { return sarn::mqttUrlRequest("u", "e", 65536); }},
      {"port", [] { return sarn::mqttUrlRequest("u", "e", -1); }},
      {"key index", [] { return sarn::meshKeyRequest(true, 255, "00"); }},
      {"part count", [] { return sarn::certificatePartRequest(256, 1, Bytes{1}, 0x81); }},
      {"host", [&] { return sarn::cloudInfoRequest(long256, "", "", ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const auto frame = c.build();
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().description(), std::string("Cannot build the command: ") + c.field + " is out of range");
  }
  // 255 is the longest text that a one-byte length can state.
  EXPECT_TRUE(sarn::wifiCredentialsRequest(std::string(255, 'x'), "").ok());
}

TEST(SarnRequestsTest, CertificatePartsAreCutRoundingUp) {
  // 1747 bytes make 15 full parts of 116, which is 1740, and a 16th of 7.
  const std::string cert(1747, 'C');
  const auto count = sarn::certificatePartCount(cert.size());
  EXPECT_EQ(count, 16);
  // Parts are numbered from 1 to count, not from 0. Each frame carries the count and the part's
  // number in cmdData, so part 16 of 16 starts with 0A 0F 81 10 10.
  for (std::int64_t i = 1; i <= count; ++i) {
    auto part = sarn::certificatePart(i, count, 116, cert);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->size(), i < 16 ? 116u : 7u) << i;
    const auto frame = payload(sarn::certificatePartRequest(count, i, *part, 0x81));
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), (Bytes{0x0A, 0x0F, 0x81, 0x10, static_cast<std::uint8_t>(i),
                                                              0xE0, 0x00, static_cast<std::uint8_t>(part->size())}));
  }
  EXPECT_FALSE(sarn::certificatePart(17, count, 116, cert));
  // An exact multiple gets no empty extra part: 232 is two parts, and the last one is full. One
  // byte more than a full part, 117, opens a new part of size 1.
  EXPECT_EQ(sarn::certificatePartCount(232), 2);
  EXPECT_EQ(sarn::certificatePart(2, 2, 116, std::string(232, 'x'))->size(), 116u);
  EXPECT_EQ(sarn::certificatePartCount(116), 1);
  EXPECT_EQ(sarn::certificatePartCount(117), 2);
  EXPECT_EQ(sarn::certificatePart(2, 2, 116, std::string(117, 'x'))->size(), 1u);
  // An acknowledgement naming a larger count cannot make the cut read past the end.
  EXPECT_FALSE(sarn::certificatePart(20, 40, 116, cert));
  EXPECT_EQ(sarn::certificatePartCount(0), 0);
}

TEST(SarnRequestsTest, OtaAddresses) {
  struct Case {
    std::optional<std::string> product;
    std::optional<std::string> version;
    std::optional<std::string> address;
  };
  // The host is used as given, and the firmware path is appended to this query.
  const std::string base = "dev.example.com/api/cloudconfig/ota?from=device&path=";
  // The revision is what follows the last dot of the version: 1.0.12 gives rev12, and 7 without a
  // dot gives rev7. The product is put in lower case when a version is present but kept as it is
  // without one. Without a product the path stays empty and the version is ignored. A space in
  // either part refuses the address.
  const std::vector<Case> cases{
      {"ABC", "1.0.12", base + "abc/rev12"}, {"ABC", std::nullopt, base + "ABC"}, {std::nullopt, "1.0", base},
      {"ABC", "2.3", base + "abc/rev3"},     {"ABC", "7", base + "abc/rev7"},     {"ABC", "1.a b", std::nullopt},
      {"A B", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto address = sarn::otaAddress("dev.example.com", c.product, c.version);
    // A refusal is turned into an empty optional, so that one comparison covers both outcomes.
    EXPECT_EQ(address.ok() ? std::optional(address.value()) : std::nullopt, c.address);
    if (!address.ok()) {
      EXPECT_EQ(address.error().description(), "The firmware path holds characters that are not allowed");
    }
  }
}

// One device is filled in step by step, so each expectation builds on the fields set before it.
TEST(SarnRequestsTest, JoinParts) {
  dizodi::test::loadFixtureCatalogue();
  KVXDevice d;
  // An empty device gives a bare header; blocks appear as fields are set.
  EXPECT_EQ(payload(sarn::joinFirstPart(d, 0)), (Bytes{0x0A, 0x04, 0x05, 0x07, 0x02}));
  d.uuid = "0a0b";
  d.mac = "a4:c1";  // not hex once dashes are gone: an empty block
  EXPECT_EQ(payload(sarn::joinFirstPart(d, 0)), (Bytes{0x0A, 0x04, 0x05, 7, 2, 0x01, 2, 0x0A, 0x0B, 0x21, 0}));
  d.mac = "a4-c1-38";
  d.eid = 300;
  d.productID = "3A175F7BDED3F0DB";  // Sarn_Plug: category PLUG 4
  d.elementInfos = std::map<std::string, KVXDeviceElementInfo>{{"0", {}}, {"x", {}}, {"2", {}}};
  // The 16 bytes are eight two-byte numbers. Eid 300 is 01 2C and stands in the root place too, as
  // no root is given. The category is 4, the element count is 3 from elementInfos, and the last
  // number is the 9 passed in.
  EXPECT_EQ(payload(sarn::joinFirstPart(d, 9)),
            (Bytes{0x0A, 0x04, 0x05, 7,    2, 0x01, 2,    0x0A, 0x0B, 0x21, 3, 0xA4, 0xC1, 0x38, 0x45, 16,  //
                   0x01, 0x2C, 0x01, 0x2C, 0, 0,    0x00, 0x02, 0,    0,    0, 4,    0,    3,    0,    9}));
  d.nwkAddr = "zz";
  // 70000 is more than two bytes can hold. The unreadable nwkAddr is set as well, but the refusal
  // names protocolCtl.
  d.protocolCTL = 70000;
  const auto refused = sarn::joinFirstPart(d, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().description(), "Cannot build the command: protocolCtl is out of range");

  KVXDeviceElementInfo withAttrs;
  withAttrs.attrs = std::vector<std::int64_t>{1, 258};
  // Keys "0" and "x" both become element 1. The blocks come out by element number, 1, 1, 2,
  // although the map itself holds the keys as 0, 2, x. Attribute 258 is written as 01 02.
  d.elementInfos = std::map<std::string, KVXDeviceElementInfo>{{"0", {}}, {"x", {}}, {"2", withAttrs}};
  // The second part carries no protocolCtl, so the value that refused the first part does no harm
  // here.
  EXPECT_EQ(payload(sarn::joinSecondPart(d)),
            (Bytes{0x0A, 0x04, 0x05, 7, 3, 0x84, 4, 0, 1, 0, 4, 0x84, 4, 0, 1, 0, 4, 0x84, 8, 0, 2, 0, 4, 0, 1, 1, 2}));
  d.elementInfos = std::nullopt;
  EXPECT_EQ(payload(sarn::joinSecondPart(d)), (Bytes{0x0A, 0x04, 0x05, 7, 3}));
}

}  // namespace

#include "dizodi/rest/router.h"
#include "dizodi/services/ble/sarn_ble_helper.h"

#include "support/plain_rest_context.h"

namespace {

// The router reads its context at each call, so the changes made to the context below take effect
// without a new router.
TEST(SarnHostTest, TheDeviceApiHostWithoutSchemeAndStagingInDevelopment) {
  dizodi::test::PlainRestContext context;
  KVXRouter router(context);
  // Without host settings there is no text at all, rather than an empty one.
  EXPECT_FALSE(dizodi::ble::deviceApiHostText(router));
  dizodi::HostSettings hosts;
  hosts.deviceAPI = "https://dev.example.com:8443/";
  context.hosts = std::make_shared<const dizodi::HostSettings>(hosts);
  // The scheme and the closing slash are removed, while the port stays.
  EXPECT_EQ(dizodi::ble::deviceApiHostText(router), "dev.example.com:8443");
  context.productionEnvironment = false;
  EXPECT_EQ(dizodi::ble::deviceApiHostText(router), "dev.example.com:8443/staging");
}

}  // namespace
