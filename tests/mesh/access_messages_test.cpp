// The access messages as bytes: what the library sends, what nodes answer,
// Composition Data page 0, the proxy filter and the vendor messages; every
// decoder refuses short, long and foreign input.
#include "dizodi/mesh/access_messages.h"

#include <array>
#include <gtest/gtest.h>
#include <vector>

namespace dizodi::mesh {
namespace {

// On an encoding failure this records a non-fatal test failure and returns no bytes, so the
// optional is not read while empty and the caller's comparison fails as well.
Bytes wire(const AccessMessage& m) {
  auto bytes = encodeAccessMessage(m);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

// Consecutive byte values, so a key that is shifted, reversed or cut shows up in a comparison:
// key16(0xA0) is A0, A1 ... AF.
std::array<std::uint8_t, 16> key16(std::uint8_t first) {
  std::array<std::uint8_t, 16> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

TEST(AccessMessagesTest, SentMessagesAsBytes) {
  // An empty second field makes a SIG model, which takes two bytes in a message. With a company it
  // is a vendor model of four bytes, company first: 0x0001 of 0x0211 goes out as 11 02 01 00.
  const ModelId onOff{0x1000, {}};
  const ModelId vendor{0x0001, 0x0211};
  struct Case {
    const char* name;
    AccessMessage message;
    Bytes bytes;
  };
  // Opcodes go high byte first, parameters low byte first: 0x803D is 80 3D, but element 0x0005 is
  // 05 00. Network transmit keeps the count in the low three bits and the interval steps above
  // them, so 2 and 1 give 2 + (1 << 3) = 0x0A.
  const std::vector<Case> cases{
      {"composition data get page 0", compositionDataGet(0), {0x80, 0x08, 0x00}},
      {"default ttl get", defaultTtlGet(), {0x80, 0x0C}},
      {"network transmit 2 / 1", *networkTransmitSet(2, 1), {0x80, 0x24, 0x0A}},
      {"bind key 2 to a SIG model", *modelAppBind(0x0005, 2, onOff), {0x80, 0x3D, 0x05, 0x00, 0x02, 0x00, 0x00, 0x10}},
      {"bind key 2 to a vendor model",
       *modelAppBind(0x0005, 2, vendor),
       {0x80, 0x3D, 0x05, 0x00, 0x02, 0x00, 0x11, 0x02, 0x01, 0x00}},
      {"subscribe to C000",
       modelSubscriptionAdd(0x0005, 0xC000, onOff),
       {0x80, 0x1B, 0x05, 0x00, 0x00, 0xC0, 0x00, 0x10}},
      {"node reset", nodeReset(), {0x80, 0x49}},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(c.message), c.bytes) << c.name;

  // AppKey Add: both 12-bit indexes in three bytes, then the key.
  auto add = wire(*appKeyAdd(0x000, 0x003, key16(0xA0)));
  ASSERT_EQ(add.size(), 20u);
  EXPECT_EQ(Bytes(add.begin(), add.begin() + 5), (Bytes{0x00, 0x00, 0x30, 0x00, 0xA0}));
  // The indexes form one 24-bit value with the AppKey index on top, sent low byte first: 0x456 <<
  // 12 | 0x123 = 0x456123, hence 23 61 45. The distinct digits reveal swapped indexes or nibbles,
  // which the zeros above would hide.
  const auto packed = *appKeyAdd(0x123, 0x456, key16(0));
  EXPECT_EQ(Bytes(packed.parameters.begin(), packed.parameters.begin() + 3), (Bytes{0x23, 0x61, 0x45}));
  const auto back = decodeAppKeyAdd(packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->netKeyIndex, 0x123);
  EXPECT_EQ(back->appKeyIndex, 0x456);
  EXPECT_EQ(back->key, key16(0));

  // Values that do not fit their fields are refused, not cut.
  EXPECT_FALSE(appKeyAdd(0x1000, 0, key16(0)));
  EXPECT_FALSE(appKeyAdd(0, 0x1000, key16(0)));
  // The count has three bits and the steps have five, so 7 and 31 are the largest values that fit.
  EXPECT_FALSE(networkTransmitSet(8, 1));
  EXPECT_FALSE(networkTransmitSet(2, 32));
  EXPECT_FALSE(modelAppBind(1, 0x1000, onOff));
}

// The top bits of the first byte give the opcode length: 0 means one byte, 10 two and 11 three.
// What follows the opcode is the parameters, which may be empty.
TEST(AccessMessagesTest, OpcodeLengths) {
  struct Case {
    Bytes bytes;
    std::optional<AccessMessage> message;
  };
  // The nullopt rows are no bytes at all, the reserved value 7F, and opcodes cut off before their
  // second or third byte.
  const std::vector<Case> cases{
      {{0x00, 0x01}, AccessMessage{0x00, {0x01}}},
      {{0x80, 0x0E, 0x06}, AccessMessage{0x800E, {0x06}}},
      {{0xE1, 0x11, 0x02, 0x00, 0x01}, AccessMessage{0xE11102, {0x00, 0x01}}},
      {{0xC0, 0x11, 0x11}, AccessMessage{0xC01111, {}}},
      {{}, std::nullopt},
      {{0x7F}, std::nullopt},
      {{0x80}, std::nullopt},
      {{0xE1, 0x11}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeAccessMessage(c.bytes), c.message) << ::testing::PrintToString(c.bytes);
    if (c.message) {
      EXPECT_EQ(wire(*c.message), c.bytes);
    }
  }
  // The encoder refuses values whose top bits do not announce their own length: 0x7F is reserved,
  // 0x7FFF lacks the leading 10 of a two-byte opcode, 0xC000 starts like a three-byte one, and
  // 0x1000000 needs more than 24 bits.
  EXPECT_FALSE(encodeAccessMessage({0x7F, {}}));
  EXPECT_FALSE(encodeAccessMessage({0x7FFF, {}}));
  EXPECT_FALSE(encodeAccessMessage({0xC000, {}}));
  EXPECT_FALSE(encodeAccessMessage({0x1000000, {}}));
  // The company is the low two opcode bytes, low byte first: 11 02 reads as 0x0211.
  EXPECT_EQ((AccessMessage{0xE11102, {}}).vendorCompany(), 0x0211);
}

TEST(AccessMessagesTest, StatusesRoundTripAndRefuseBadLengths) {
  const ModelId vendor{0x0001, 0x0211};
  const auto app = decodeAppKeyStatus(appKeyStatus(kStatusSuccess, 0, 3));
  ASSERT_TRUE(app);
  EXPECT_EQ(app->status, kStatusSuccess);
  EXPECT_EQ(app->appKeyIndex, 3);
  EXPECT_EQ(wire(appKeyStatus(0x04, 0, 3)), (Bytes{0x80, 0x03, 0x04, 0x00, 0x30, 0x00}));

  const auto bound = decodeModelAppStatus(modelAppStatus(0x02, 0x0005, 2, vendor));
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->status, 0x02);
  EXPECT_EQ(bound->elementAddress, 0x0005);
  // The shared value field holds the AppKey index in a bind status and the group address in a
  // subscription status.
  EXPECT_EQ(bound->value, 2);
  EXPECT_EQ(bound->model, vendor);
  const auto sub = decodeModelSubscriptionStatus(modelSubscriptionStatus(0, 5, 0xC15C, {0x1303, {}}));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->value, 0xC15C);
  EXPECT_EQ(sub->model, (ModelId{0x1303, {}}));
  EXPECT_EQ(decodeDefaultTtlStatus(defaultTtlStatus(6)), 6);
  const auto transmit = decodeNetworkTransmitStatus(networkTransmitStatus({2, 1}));
  ASSERT_TRUE(transmit);
  EXPECT_EQ(transmit->count, 2);
  EXPECT_EQ(transmit->intervalSteps, 1);

  // Wrong opcode, short and long parameters.
  EXPECT_FALSE(decodeAppKeyStatus({0x8003, {0x00, 0x00, 0x30}}));
  EXPECT_FALSE(decodeAppKeyStatus({0x8003, {0x00, 0x00, 0x30, 0x00, 0x00}}));
  // Here the length is right, so the opcode check alone has to refuse the message.
  EXPECT_FALSE(decodeAppKeyStatus({0x803E, {0x00, 0x00, 0x30, 0x00}}));
  // Status, element, key index and model take 1 + 2 + 2 + 2 = 7 bytes for a SIG model and 9 for a
  // vendor model. Six and eight bytes fit neither, and eight must not pass as a SIG model with a
  // byte left over.
  EXPECT_FALSE(decodeModelAppStatus({0x803E, {0x00, 0x05, 0x00, 0x02, 0x00, 0x00}}));
  EXPECT_FALSE(decodeModelAppStatus({0x803E, {0x00, 0x05, 0x00, 0x02, 0x00, 0x00, 0x10, 0x00}}));
  EXPECT_FALSE(decodeModelSubscriptionStatus({0x803E, {0x00, 0x05, 0x00, 0x02, 0x00, 0x00, 0x10}}));
  EXPECT_FALSE(decodeDefaultTtlStatus({0x800E, {}}));
  EXPECT_FALSE(decodeNetworkTransmitStatus({0x8025, {0x0A, 0x00}}));
  // One byte short of the 19 that three index bytes and a 16-byte key need.
  EXPECT_FALSE(decodeAppKeyAdd({0x00, Bytes(18, 0)}));
  EXPECT_FALSE(decodeModelAppBind({0x803D, {0x05, 0x00, 0x02}}));
  EXPECT_FALSE(decodeModelSubscriptionAdd({0x801B, {0x05, 0x00, 0x00, 0xC0, 0x00}}));
  EXPECT_FALSE(decodeCompositionDataGet({0x8008, {}}));
}

TEST(AccessMessagesTest, CompositionDataPageZero) {
  // A light: one element with Generic OnOff Server, Light CTL Server and a
  // vendor model of company 0x0211.
  CompositionData light;
  light.companyIdentifier = 0x0211;
  light.productIdentifier = 0x0001;
  light.versionIdentifier = 0x0002;
  light.replayProtectionCount = 0x000A;
  light.features = 0x0003;
  light.elements = {{0x0000, {{0x1000, {}}, {0x1303, {}}, {0x0001, 0x0211}}}};
  const auto message = compositionDataStatus(light);
  ASSERT_TRUE(message);
  // After the opcode 02 and page 00 come five 16-bit header fields, low byte first. The element
  // follows: location, the counts 2 and 1, then the two SIG models and last the vendor model with
  // its company in front.
  EXPECT_EQ(wire(*message), (Bytes{0x02, 0x00, 0x11, 0x02, 0x01, 0x00, 0x02, 0x00, 0x0A, 0x00, 0x03, 0x00,
                                   0x00, 0x00, 0x02, 0x01, 0x00, 0x10, 0x03, 0x13, 0x11, 0x02, 0x01, 0x00}));
  const auto back = decodeCompositionData(*message);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->companyIdentifier, 0x0211);
  ASSERT_EQ(back->elements.size(), 1u);
  EXPECT_EQ(back->elements[0].models, light.elements[0].models);

  // Every shorter prefix of the element fails; another page fails; a header
  // without an element fails.
  for (std::size_t cut = 11; cut < message->parameters.size(); ++cut) {
    // The parameters are 23 bytes long, so the cuts run from 11 to 22. Eleven bytes are exactly
    // the page number and the five header fields, which is the case without an element.
    AccessMessage shorter{kCompositionDataStatus,
                          Bytes(message->parameters.begin(), message->parameters.begin() + static_cast<long>(cut))};
    EXPECT_FALSE(decodeCompositionData(shorter)) << cut;
  }
  auto page1 = *message;
  page1.parameters[0] = 1;
  EXPECT_FALSE(decodeCompositionData(page1));
  // Counts that claim more models than the bytes hold.
  EXPECT_FALSE(decodeCompositionData(
      {kCompositionDataStatus, {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x10}}));
}

TEST(AccessMessagesTest, ProxyFilter) {
  EXPECT_EQ(proxySetFilterType(kFilterTypeInclusion), (Bytes{0x00, 0x00}));
  const std::array<std::uint16_t, 1> all{0xFFFF};
  EXPECT_EQ(proxyAddAddresses(all), (Bytes{0x01, 0xFF, 0xFF}));
  // One message holds 1 to 5 addresses; more are refused, never cut short.
  const std::array<std::uint16_t, 6> six{1, 2, 3, 4, 5, 6};
  // Unlike access parameters, proxy addresses go high byte first. Five of them make 1 + 5 * 2 = 11
  // bytes.
  EXPECT_EQ(proxyAddAddresses(std::span(six).first(5)),
            (Bytes{0x01, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05}));
  EXPECT_FALSE(proxyAddAddresses(six));
  EXPECT_FALSE(proxyAddAddresses({}));
  const auto status = decodeProxyFilterStatus(proxyFilterStatus({kFilterTypeInclusion, 1}));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->listSize, 1);
  EXPECT_EQ(proxyFilterStatus({kFilterTypeInclusion, 0x0102}), (Bytes{0x03, 0x00, 0x01, 0x02}));
  EXPECT_FALSE(decodeProxyFilterStatus(Bytes{0x03, 0x00, 0x01}));
  // Right length but the wrong first byte, so it is the message type that gets this refused.
  EXPECT_FALSE(decodeProxyFilterStatus(Bytes{0x02, 0x00, 0x00, 0x01}));
  EXPECT_FALSE(decodeProxyFilterStatus(Bytes{0x03, 0x02, 0x00, 0x01}));  // no third filter type
}

TEST(AccessMessagesTest, VendorMessages) {
  // Sensors and company 0x0211: E0 + company, address low byte first.
  const auto smoke = RuntimeVendorMessage::hubAddress(0x0102, 0x0211, true);
  EXPECT_EQ(smoke.opCode, 0xE01102u);
  EXPECT_EQ(wire(smoke.accessMessage()), (Bytes{0xE0, 0x11, 0x02, 0x02, 0x01}));
  // The company travels inside the opcode here, and the separate field stays 0; for company 0x1111
  // below the field is filled in.
  EXPECT_EQ(smoke.companyIdentifier, 0);
  // Another company: C0 11 11, address high byte first, model 0x1111, key 1.
  const auto other = RuntimeVendorMessage::hubAddress(0x0102, 0x1111, false);
  EXPECT_EQ(wire(other.accessMessage()), (Bytes{0xC0, 0x11, 0x11, 0x01, 0x02}));
  EXPECT_EQ(other.modelIdentifier, 0x1111);
  EXPECT_EQ(other.applicationKeyIndex, 1);
  EXPECT_EQ(other.companyIdentifier, 0x1111);
  EXPECT_FALSE(other.isSegmented);
  EXPECT_EQ(other.security, RuntimeVendorMessage::Security::low);

  const auto key = RuntimeVendorMessage::secureKey(0x0211, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(key.opCode, 0xE11102u);
  EXPECT_EQ(wire(key.accessMessage()), (Bytes{0xE1, 0x11, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace dizodi::mesh
