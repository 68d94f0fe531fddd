// Secure network beacons, the IV index, proxy advertisement checks, proxy
// configuration messages and proxy PDU segmentation.
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "dizodi/mesh/internal/net/beacon.h"
#include "dizodi/mesh/internal/net/proxy_config.h"
#include "dizodi/mesh/internal/net/proxy_pdu.h"

#include "mesh/mesh_hex.h"
#include "mesh/mesh_sample_network.h"
#include "support/manual_scheduler.h"

namespace dizodi::mesh::net {
namespace {

using test::hex;
using test::hexArray;
using test::sampleNetworkKeys;
using test::toHex;

TEST(SecureBeacon, SampleBeaconsAuthenticateAndTamperingIsRefused) {
  struct Case {
    SecureBeacon beacon;
    const char* bytes;
  };
  // The bytes are type 01, flags, the 8-byte network ID, the IV index and an 8-byte authentication
  // value. An IV update in progress sets flag bit 1, hence 02 in the second beacon.
  const Case cases[] = {
      {{false, false, 0x12345678}, "01003ecaff672f673370123456788ea261582f364f6f"},
      {{false, true, 0x12345679}, "01023ecaff672f67337012345679c2af80ad072a135c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toHex(makeSecureBeacon(sampleNetworkKeys(), c.beacon)), c.bytes);
    const auto back = verifySecureBeacon(sampleNetworkKeys(), hex(c.bytes));
    ASSERT_TRUE(back) << c.bytes;
    EXPECT_EQ(back->ivIndex, c.beacon.ivIndex);
    EXPECT_EQ(back->ivUpdate, c.beacon.ivUpdate);
    const dizodi::Bytes good = hex(c.bytes);
    // One bit is flipped in each position in turn, so the type, flags, network ID, IV index and
    // authentication value are all covered.
    for (std::size_t i = 0; i < good.size(); ++i) {
      dizodi::Bytes bad = good;
      bad[i] ^= 0x04;
      EXPECT_FALSE(verifySecureBeacon(sampleNetworkKeys(), bad)) << i;
    }
    EXPECT_FALSE(verifySecureBeacon(sampleNetworkKeys(), dizodi::Bytes(good.begin(), good.end() - 1)));
  }
  const auto otherNetwork = NetworkKeys::derive(hexArray<16>("efb2255e6422d330088e09bb015ed707"));
  EXPECT_FALSE(verifySecureBeacon(otherNetwork, hex(cases[0].bytes)));
}

TEST(SecureBeacon, IvIndexNeverGoesDown) {
  IvIndexState iv;
  EXPECT_FALSE(iv.current());
  EXPECT_FALSE(iv.transmitIvIndex());
  EXPECT_TRUE(iv.accept({false, false, 0x12345678}));
  // A refused beacon leaves the state as it was, which the next check confirms.
  EXPECT_FALSE(iv.accept({false, false, 0x12345677}));
  EXPECT_EQ(iv.current(), 0x12345678u);
  EXPECT_TRUE(iv.accept({false, true, 0x12345679}));
  EXPECT_TRUE(iv.ivUpdateInProgress());
  // While the update is in progress nodes still send with the previous index, 0x12345679 - 1. The
  // same index with the flag cleared ends the update, and only then is the new one used for
  // sending.
  EXPECT_EQ(iv.transmitIvIndex(), 0x12345678u);
  EXPECT_TRUE(iv.accept({false, false, 0x12345679}));
  EXPECT_EQ(iv.transmitIvIndex(), 0x12345679u);
  // Once the update to this index is finished, it cannot be reopened by a beacon that carries the
  // same index with the flag set.
  EXPECT_FALSE(iv.accept({false, true, 0x12345679}));
  // A jump of up to 42 is accepted. The refusal of 43 does not move the state, so the last check
  // still counts from 0x12345679.
  EXPECT_FALSE(iv.accept({false, false, 0x12345679 + 43}));
  EXPECT_TRUE(iv.accept({false, false, 0x12345679 + 42}));
}

TEST(ProxyAdvertisement, NetworkIdAndNodeIdentity) {
  EXPECT_TRUE(matchesNetworkId(sampleNetworkKeys(), hex("003ecaff672f673370")));
  EXPECT_FALSE(matchesNetworkId(sampleNetworkKeys(), hex("003ecaff672f673371")));
  EXPECT_FALSE(matchesNetworkId(sampleNetworkKeys(), hex("003ecaff672f6733")));
  const dizodi::Bytes random = hex("34ae608fbbc1f2c6");
  EXPECT_EQ(toHex(nodeIdentityHash(sampleNetworkKeys(), random, 0x1201)), "00861765aefcc57b");
  // Type 01, the 8-byte hash and the 8 random bytes it was made with, 17 bytes in all. The
  // receiver recomputes the hash from the random part and the address it expects, so 0x1202 does
  // not match.
  const dizodi::Bytes serviceData = hex("0100861765aefcc57b34ae608fbbc1f2c6");
  EXPECT_TRUE(matchesNodeIdentity(sampleNetworkKeys(), 0x1201, serviceData));
  EXPECT_FALSE(matchesNodeIdentity(sampleNetworkKeys(), 0x1202, serviceData));
  EXPECT_FALSE(matchesNodeIdentity(sampleNetworkKeys(), 0x1201, hex("0100861765aefcc57b34ae608fbbc1f2")));
  EXPECT_FALSE(matchesNodeIdentity(sampleNetworkKeys(), 0x1201, hex("003ecaff672f673370")));
}

TEST(ProxyConfiguration, FilterMessagesOnTheProxyNonce) {
  const auto type =
      sealProxyConfig(sampleNetworkKeys(), 0x12345678, 0x000001, 0x0001, SetFilterType{FilterType::inclusion});
  ASSERT_TRUE(type);
  const auto opened = openProxyConfig(sampleNetworkKeys(), 0x12345678, *type);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->src, 0x0001);
  EXPECT_EQ(toHex(*encodeProxyConfig(opened->message)), "0000");
  // The same bytes do not open as an ordinary network PDU (other nonce).
  EXPECT_FALSE(decodeNetworkPdu(sampleNetworkKeys(), 0x12345678, *type));

  const auto add = sealProxyConfig(sampleNetworkKeys(), 0x12345678, 0x000002, 0x0001, AddAddresses{{0xffff}});
  ASSERT_TRUE(add);
  EXPECT_EQ(toHex(*encodeProxyConfig(openProxyConfig(sampleNetworkKeys(), 0x12345678, *add)->message)), "01ffff");

  const auto status = decodeProxyConfig(hex("03000001"));
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<FilterStatus>(*status).type, FilterType::inclusion);
  EXPECT_EQ(std::get<FilterStatus>(*status).listSize, 1);
  // In order: nothing, an unknown filter type, a missing type, no address, half an address, six
  // addresses, a status one byte short, and an unknown opcode.
  for (const char* bad : {"", "0002", "00", "01", "01ff", "01000100020003000400050006", "030000", "0400"}) {
    EXPECT_FALSE(decodeProxyConfig(hex(bad))) << bad;
  }
  EXPECT_FALSE(encodeProxyConfig(AddAddresses{{1, 2, 3, 4, 5, 6}}));
}

TEST(ProxySar, PublicKeyAtMtu23SplitsAndReassembles) {
  dizodi::Bytes publicKeyPdu = hex("03");
  for (int i = 0; i < 64; ++i) publicKeyPdu.push_back(static_cast<std::uint8_t>(i));
  // A write of 20 bytes has one header byte and 19 of payload, so the 65-byte PDU splits into 19 +
  // 19 + 19 + 8.
  const auto writes = segmentProxyMessage({ProxyMessageType::provisioningPdu, publicKeyPdu}, 20);
  ASSERT_TRUE(writes);
  ASSERT_EQ(writes->size(), 4u);
  // The top two bits of the header give the position and the low six the type: 01 with type 3 is
  // 0x43. The second 03 is the first byte of the PDU itself.
  EXPECT_EQ(toHex((*writes)[0]).substr(0, 4), "4303");  // first
  EXPECT_EQ((*writes)[1][0], 0x83);                     // continuation
  EXPECT_EQ((*writes)[2][0], 0x83);
  EXPECT_EQ((*writes)[3][0], 0xc3);  // last
  for (const auto& w : *writes) EXPECT_LE(w.size(), 20u);
  EXPECT_EQ((*writes)[3].size(), 1u + 65 - 3 * 19);

  // At MTU 69 (66-byte writes) the same PDU goes in one piece.
  const auto whole = segmentProxyMessage({ProxyMessageType::provisioningPdu, publicKeyPdu}, 66);
  // The header and 65 bytes fill the 66 exactly. A complete message has 00 in the top bits, so the
  // header is just the type.
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ((*whole)[0][0], 0x03);

  auto queue = std::make_shared<dizodi::test::ManualScheduler>();
  std::vector<ProxyMessage> got;
  ProxyReassembler reassembler(queue, [&](ProxyMessage m) { got.push_back(std::move(m)); });
  for (const auto& w : *writes) reassembler.receive(w);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, ProxyMessageType::provisioningPdu);
  EXPECT_EQ(got[0].data, publicKeyPdu);
  // The timeout of an open message must end with its last segment, or it would fire later on a
  // message already delivered.
  EXPECT_EQ(queue->pendingTimers(), 0u);
}

TEST(ProxySar, AMessageOver384BytesIsDropped) {
  // 384 bytes: the largest segmented access message (32 segments of 12).
  for (const std::size_t size : {std::size_t{384}, std::size_t{385}}) {
    SCOPED_TRACE(size);
    auto queue = std::make_shared<dizodi::test::ManualScheduler>();
    std::vector<ProxyMessage> got;
    ProxyReassembler r(queue, [&](ProxyMessage m) { got.push_back(std::move(m)); });
    // Segments of 19 bytes: first, continuations, last.
    for (std::size_t sent = 0; sent < size;) {
      const std::size_t n = std::min<std::size_t>(size - sent, 19);
      // The order of the tests matters: the first segment is marked before the end is considered.
      // Type 0 leaves the low bits clear. Both sizes take 21 writes, the last with 4 or 5 bytes.
      const std::uint8_t sar = sent == 0 ? 0x40 : (sent + n == size ? 0xc0 : 0x80);
      dizodi::Bytes write{sar};
      write.insert(write.end(), n, 0x5a);
      r.receive(write);
      sent += n;
    }
    if (size == 384) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].data.size(), 384u);
    } else {
      EXPECT_TRUE(got.empty());
      // The oversized message must also leave the reassembler idle, not just go undelivered.
      EXPECT_FALSE(r.inProgress());
    }
  }
}

TEST(ProxySar, AbandonedAndUnexpectedSegmentsAreDropped) {
  dizodi::Bytes data(65, 0x5a);
  const auto writes = *segmentProxyMessage({ProxyMessageType::provisioningPdu, data}, 20);
  auto queue = std::make_shared<dizodi::test::ManualScheduler>();
  std::vector<ProxyMessage> got;
  ProxyReassembler r(queue, [&](ProxyMessage m) { got.push_back(std::move(m)); });

  // Abandoned: 19 s is still in time, at 20 s the open message is dropped.
  r.receive(writes[0]);
  r.receive(writes[1]);
  queue->advance(std::chrono::seconds(19));
  EXPECT_TRUE(r.inProgress());
  queue->advance(std::chrono::seconds(1));
  EXPECT_FALSE(r.inProgress());
  // The count goes up once for the open message, not once for each of its two segments.
  EXPECT_EQ(r.dropped(), 1u);
  r.receive(writes[2]);
  r.receive(writes[3]);
  EXPECT_TRUE(got.empty());
  // The two late segments find no open message and count separately: 1 + 2 = 3.
  EXPECT_EQ(r.dropped(), 3u);

  // A segment of another type inside a message ends it.
  r.receive(writes[0]);
  dizodi::Bytes wrongType = writes[1];
  // The position bits still say continuation and only the type changes from 3 to 0, so the type
  // comparison is what ends the message. The last segment after it then finds nothing open.
  wrongType[0] = 0x80;  // continuation of a network PDU
  r.receive(wrongType);
  r.receive(writes[3]);
  EXPECT_TRUE(got.empty());

  // A new first segment replaces an open message; the new one completes.
  r.receive(writes[0]);
  // The loop sends the first segment a second time. If the old one were kept, the result would
  // have 19 bytes too many, and the comparison with data would fail.
  for (const auto& w : writes) r.receive(w);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, data);

  // Reserved message types and bare headers are dropped.
  r.receive(hex("04aa"));
  r.receive(hex("00"));
  EXPECT_EQ(got.size(), 1u);
}

}  // namespace
}  // namespace dizodi::mesh::net
