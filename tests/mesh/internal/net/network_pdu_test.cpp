// Network and transport layers against the published sample messages.
#include "dizodi/mesh/internal/net/network_pdu.h"

#include <gtest/gtest.h>

#include "dizodi/mesh/internal/net/lower_transport.h"

#include "mesh/mesh_hex.h"
#include "mesh/mesh_sample_network.h"

namespace dizodi::mesh::net {
namespace {

using test::hex;
using test::hexArray;
using test::kSampleIvIndex;
using test::sampleNetworkKeys;
using test::toHex;

// One published message: header fields, the transport PDU in clear and the finished network PDU,
// both in hex.
struct ControlSample {
  const char* name;
  std::uint8_t ttl;
  std::uint32_t seq;
  std::uint16_t src;
  std::uint16_t dst;
  const char* transport;
  const char* network;
};

TEST(NetworkPdu, SampleControlMessagesEncodeAndDecode) {
  const ControlSample samples[] = {
      {"#1", 0x00, 0x000001, 0x1201, 0xfffd, "034b50057e400000010000",
       "68eca487516765b5e5bfdacbaf6cb7fb6bff871f035444ce83a670df"},
      {"#2", 0x00, 0x014820, 0x2345, 0x1201, "04320308ba072f", "68d4c826296d7979d7dbc0c9b4d43eebec129d20a620d01e"},
      {"#3", 0x00, 0x2b3832, 0x2fe3, 0x1201, "04fa0205a6000a", "68da062bc96df253273086b8c5ee00bdd9cfcc62a2ddf572"},
  };
  for (const auto& s : samples) {
    const NetworkHeader h{true, s.ttl, s.seq, s.src, s.dst};
    const auto pdu = encodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex, h, hex(s.transport));
    ASSERT_TRUE(pdu) << s.name;
    EXPECT_EQ(toHex(*pdu), s.network) << s.name;
    // Decoding starts from the published bytes and not from the PDU just encoded, so matching
    // mistakes in both directions cannot cancel out.
    const auto back = decodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex, hex(s.network));
    ASSERT_TRUE(back) << s.name;
    EXPECT_EQ(back->header.seq, s.seq);
    EXPECT_EQ(back->header.src, s.src);
    EXPECT_EQ(back->header.dst, s.dst);
    EXPECT_EQ(back->header.ttl, s.ttl);
    EXPECT_TRUE(back->header.ctl);
    EXPECT_EQ(toHex(back->transportPdu), s.transport);
  }
}

TEST(NetworkPdu, SampleTwoSegmentAppKeyAdd) {
  const auto devKey = hexArray<16>("9d6dd0e96eb25dc19a40ed9914f8f03f");
  const dizodi::Bytes access = hex("005634126351a8f2f6682d87a87fec9357e0a69f");
  // The sequence number, addresses and IV index feed the nonce, so opening needs the same context
  // as sealing. The first flag is true with a device key here and false with the application key
  // in the next test.
  const AccessContext ctx{true, false, 0x3129ab, 0x0003, 0x1201, kSampleIvIndex};
  const dizodi::Bytes upper = sealAccess(devKey, ctx, access);
  EXPECT_EQ(toHex(upper), "ee9dddfd2169326d23f3afdfcfdc18c52fdef772e0e17308");
  EXPECT_EQ(openAccess(devKey, ctx, upper), access);

  // Only the low 13 bits of the sequence number go into the segments: 0x3129ab & 0x1fff = 0x09ab.
  // The sealed message is 20 + 4 bytes of MIC = 24, which fills two segments of 12.
  const auto segments = segmentAccess(false, 0, false, 0x3129ab & 0x1fff, upper);
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 2u);
  // The three bytes after 80 hold the 13-bit sequence part shifted by 10, then segment number and
  // last segment number with five bits each: 0x09ab << 10 | 0 << 5 | 1 = 0x26ac01, and 0x26ac21
  // for segment 1.
  const char* lower[] = {"8026ac01ee9dddfd2169326d23f3afdf", "8026ac21cfdc18c52fdef772e0e17308"};
  const char* network[] = {"68cab5c5348a230afba8c63d4e686364979deaf4fd40961145939cda0e",
                           "681615b5dd4a846cae0c032bf0746f44f1b8cc8ce5edc57e55beed49c0"};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto bytes = encodeLowerTransport((*segments)[i]);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(toHex(*bytes), lower[i]);
    // Each segment takes a sequence number of its own, because it is part of the network nonce and
    // a nonce must not repeat under one key. The access layer stays tied to the first number,
    // 0x3129ab.
    const NetworkHeader h{false, 0x04, static_cast<std::uint32_t>(0x3129ab + i), 0x0003, 0x1201};
    const auto pdu = encodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex, h, *bytes);
    ASSERT_TRUE(pdu);
    EXPECT_EQ(toHex(*pdu), network[i]);
  }
}

TEST(NetworkPdu, SampleApplicationKeyMessage) {
  const auto appKey = hexArray<16>("6351a8f2f6682d87a87fec9357e0a69f");
  const char* network = "68110edeecd83c3010a05e1b23a926023da75d25ba91793736";
  const auto pdu = decodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex, hex(network));
  ASSERT_TRUE(pdu);
  EXPECT_FALSE(pdu->header.ctl);
  EXPECT_EQ(pdu->header.ttl, 0x03);
  EXPECT_EQ(pdu->header.seq, 0x000009u);
  EXPECT_EQ(pdu->header.src, 0x1201);
  EXPECT_EQ(pdu->header.dst, 0xffff);
  const auto lower = decodeLowerTransport(false, pdu->transportPdu);
  ASSERT_TRUE(lower);
  const auto& access = std::get<UnsegmentedAccess>(*lower);
  EXPECT_TRUE(access.akf);
  // The AID is only a six-bit hint to the application key. Whether the key really fits is settled
  // when openAccess checks the MIC.
  EXPECT_EQ(access.aid, crypto::k4(appKey));
  // Rebuilt from the decoded header; another sequence number, address or IV index would give
  // another nonce and the payload would not open.
  const AccessContext ctx{false, false, 0x000009, 0x1201, 0xffff, kSampleIvIndex};
  const auto payload = openAccess(appKey, ctx, access.upperPdu);
  ASSERT_TRUE(payload);
  EXPECT_EQ(toHex(*payload), "04000000010703");  // Health Current Status
  EXPECT_EQ(toHex(*encodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex, pdu->header, pdu->transportPdu)), network);
}

TEST(NetworkPdu, RefusedInputs) {
  const dizodi::Bytes good = hex("68eca487516765b5e5bfdacbaf6cb7fb6bff871f035444ce83a670df");
  // The IVI bit picks the previous IV index while an update is in progress.
  EXPECT_TRUE(decodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex + 1, good));
  // The PDU starts with 0x68, so its IVI bit is 0 and it was sealed under an even index. One step
  // up the bit differs and the previous index is tried, which fits. Two steps up the bit matches
  // again, the current index is used, and authentication fails.
  EXPECT_FALSE(decodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex + 2, good));
  for (std::size_t i = 0; i < good.size(); ++i) {
    dizodi::Bytes bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(decodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex, bad)) << i;
  }
  // The smallest access PDU has 1 + 6 + 2 + 1 + 4 = 14 bytes, so 13 are too few; the 30 bytes
  // below are one more than the largest PDU.
  EXPECT_FALSE(decodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex, dizodi::Bytes(good.begin(), good.begin() + 13)));
  dizodi::Bytes tooLong = good;
  tooLong.resize(30, 0);
  EXPECT_FALSE(decodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex, tooLong));
  const auto other = NetworkKeys::derive(hexArray<16>("efb2255e6422d330088e09bb015ed707"));
  EXPECT_FALSE(decodeNetworkPdu(other, kSampleIvIndex, good));

  const dizodi::Bytes transport = hex("034b50057e400000010000");
  // The TTL has seven bits and shares its byte with the control flag, so 0x80 would spill into
  // that flag. The next case exceeds the 24-bit sequence number.
  EXPECT_FALSE(
      encodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex, NetworkHeader{true, 0x80, 1, 0x1201, 0xfffd}, transport));
  EXPECT_FALSE(encodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex, NetworkHeader{true, 0, 0x1000000, 0x1201, 0xfffd},
                                transport));
  // A control message may carry 12 transport bytes and an access message 16, since their MICs take
  // 8 and 4 bytes. Both cases are one byte over.
  EXPECT_FALSE(encodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex, NetworkHeader{true, 0, 1, 0x1201, 0xfffd},
                                dizodi::Bytes(13, 0)));
  EXPECT_FALSE(encodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex, NetworkHeader{false, 0, 1, 0x1201, 0xfffd},
                                dizodi::Bytes(17, 0)));
  EXPECT_FALSE(encodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex, NetworkHeader{false, 0, 1, 0x1201, 0xfffd},
                                dizodi::Bytes{}));
  // Only unicast sources.
  const auto fromGroup =
      encodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex, NetworkHeader{true, 0, 1, 0xc001, 0x1201}, transport);
  // The encoder accepts the group source, which shows that the refusal that follows comes from the
  // decoder.
  ASSERT_TRUE(fromGroup);
  EXPECT_FALSE(decodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex, *fromGroup));
}

// A control PDU sealed by hand (the encoder refuses an empty transport PDU).
dizodi::Bytes handSealedControlPdu(const dizodi::Bytes& plain) {
  const auto& m = sampleNetworkKeys().material;
  const auto sealed =
      crypto::ccmEncrypt(m.encryptionKey, crypto::networkNonce(true, 0, 0x000001, 0x1201, kSampleIvIndex), plain, 8);
  // Control flag with TTL 0, sequence number 1 and source 0x1201. These must equal the nonce
  // arguments above, or the decoder would derive another nonce and refuse the PDU for the wrong
  // reason.
  const std::uint8_t header[6] = {0x80, 0x00, 0x00, 0x01, 0x12, 0x01};
  const auto obfuscated = crypto::obfuscate(m.privacyKey, kSampleIvIndex, ByteView(sealed).first(7), header);
  dizodi::Bytes pdu{static_cast<std::uint8_t>(((kSampleIvIndex & 1) << 7) | m.nid)};
  pdu.insert(pdu.end(), obfuscated.begin(), obfuscated.end());
  pdu.insert(pdu.end(), sealed.begin(), sealed.end());
  return pdu;
}

TEST(NetworkPdu, AControlPduWithoutATransportByteIsRefused) {
  // DST alone: long enough on the air (17 bytes), too short once opened.
  EXPECT_FALSE(decodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex, handSealedControlPdu(hex("fffd"))));
  // One transport byte more and the PDU opens, so the case above fails for its length and not
  // because of the sealing by hand.
  const auto one = decodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex, handSealedControlPdu(hex("fffd0a")));
  ASSERT_TRUE(one);
  EXPECT_EQ(toHex(one->transportPdu), "0a");
}

TEST(LowerTransport, DecodesOnlyWellFormedPdus) {
  struct Case {
    bool ctl;
    const char* bytes;
    bool ok;
  };
  // The segment fields are the low ten bits: in 26ac41 they are 0x041, segment 2 of a message
  // whose last segment is 1. A segment that is not the last must carry its full 12 bytes, while
  // the last may be shorter.
  const Case cases[] = {
      {false, "", false},
      {false, "0001020304", false},  // unsegmented access shorter than a MIC and an opcode
      {false, "000102030405", true},
      {false,
       "01"
       "0102030405",
       false},  // device key with an AID
      {false,
       "00"
       "0102030405060708090a0b0c0d0e0f10",
       false},                     // 16 bytes of upper transport
      {false, "8026ac01", false},  // segment without payload
      {false,
       "8026ac01"
       "ee9dddfd2169326d23f3af",
       false},  // first of two segments, short
      {false, "8026ac21cfdc18c52fdef772e0e17308", true},
      {false, "8026ac41cf", false},     // SegO past SegN
      {true, "00a6ac00000002", true},   // acknowledgement
      {true, "00a6ad00000002", false},  // RFU bits set
      {true, "00a6ac000000", false},
      {true, "0a0102", true},  // unsegmented control
      {true,
       "0a"
       "0102030405060708090a0b0c",
       false},
      {true, "8a00000001", true},   // one control segment
      {true, "8a80000001", false},  // RFU bit of a control segment
      {true, "80000000ff", false},  // segmented opcode 0
  };
  for (const auto& c : cases) {
    const auto decoded = decodeLowerTransport(c.ctl, hex(c.bytes));
    EXPECT_EQ(decoded.has_value(), c.ok) << c.bytes;
    if (decoded) {
      // Accepted PDUs must encode back to the same bytes, so no field is lost in decoding.
      EXPECT_EQ(toHex(*encodeLowerTransport(*decoded)), c.bytes);
    }
  }
  // The result is the latest sequence number not above the given one that ends in the 13 bits. For
  // 0x002001 and 0x1fff the low bits are ahead, so it steps back one block to 0x001fff. For 1 and
  // 2 that would fall below zero, so there is none.
  EXPECT_EQ(seqAuthFrom(0x3129ac, 0x09ab), 0x3129abu);
  EXPECT_EQ(seqAuthFrom(0x002001, 0x1fff), 0x001fffu);
  EXPECT_FALSE(seqAuthFrom(0x000001, 0x0002));
  // 32 segments of 12 bytes hold 384, so one more byte would need a segment number beyond five
  // bits.
  EXPECT_FALSE(segmentAccess(false, 0, false, 0, dizodi::Bytes(385, 0)));
  EXPECT_EQ(segmentAccess(false, 0, false, 0, dizodi::Bytes(384, 0))->size(), 32u);
}

}  // namespace
}  // namespace dizodi::mesh::net
