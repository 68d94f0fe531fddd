// Known answers of the mesh security toolbox, from the published sample data.
#include "dizodi/mesh/internal/crypto/mesh_crypto.h"

#include <gtest/gtest.h>

#include "dizodi/mesh/internal/crypto/p256.h"

#include "mesh/mesh_hex.h"

namespace dizodi::mesh::crypto {
namespace {

using test::hex;
using test::hexArray;
using test::toHex;

// The second argument of k2 separates key sets made from one network key: a single 00 gives the
// master set, while the friendship set uses 01 followed by two addresses and two counters of two
// bytes each.
TEST(MeshCrypto, SaltAndKeyFunctions) {
  EXPECT_EQ(toHex(s1("test")), "b73cefbd641ef2ea598c2b6efb62f79c");

  EXPECT_EQ(toHex(k1(hex("3216d1509884b533248541792b877f98"), hexArray<16>("2ba14ffa0df84a2831938d57d276cab4"),
                     hex("5a09d60797eeb4478aada59db3352a0d"))),
            "f6ed15a8934afbe7d83e8dcb57fcf5d7");

  const Key n = hexArray<16>("f7a2a44f8e8a8029064f173ddc1e2b00");
  const auto master = k2(n, hex("00"));
  // The NID has seven bits, so 0x7f is also its largest value and would expose a mask that is too
  // narrow.
  EXPECT_EQ(master.nid, 0x7f);
  EXPECT_EQ(toHex(master.encryptionKey), "9f589181a0f50de73c8070c7a6d27f46");
  EXPECT_EQ(toHex(master.privacyKey), "4c715bd4a64b938f99b453351653124f");

  const auto friendship = k2(n, hex("010203040506070809"));
  EXPECT_EQ(friendship.nid, 0x73);
  EXPECT_EQ(toHex(friendship.encryptionKey), "11efec0642774992510fb5929646df49");
  EXPECT_EQ(toHex(friendship.privacyKey), "d4d7cc0dfa772d836a8df9df5510d7a7");

  // k3 yields eight bytes and k4 only six bits, so different application keys can share a k4
  // value.
  EXPECT_EQ(toHex(k3(n)), "ff046958233db014");
  EXPECT_EQ(k4(hexArray<16>("3216d1509884b533248541792b877f98")), 0x38);
}

TEST(MeshCrypto, DerivedNetworkKeys) {
  const Key netKey = hexArray<16>("7dd7364cd842ad18c17c2b820c84c3d6");
  const auto material = k2(netKey, hex("00"));
  EXPECT_EQ(material.nid, 0x68);
  EXPECT_EQ(toHex(material.encryptionKey), "0953fa93e7caac9638f58820220a398e");
  EXPECT_EQ(toHex(material.privacyKey), "8b84eedec100067d670971dd2aa700cf");
  EXPECT_EQ(toHex(k3(netKey)), "3ecaff672f673370");
  EXPECT_EQ(toHex(identityKey(netKey)), "84396c435ac48560b5965385253e210c");
  EXPECT_EQ(toHex(beaconKey(netKey)), "5423d967da639a99cb02231a83f7d254");
  EXPECT_EQ(k4(hexArray<16>("63964771734fbd76e3b40519d1d94a48")), 0x26);
}

TEST(MeshCrypto, Nonces) {
  // A nonce has 13 bytes and starts with its type. Here 00 is followed by 80 (control flag set,
  // TTL 0), the 24-bit sequence number, the source, two zero bytes and the IV index, all high byte
  // first.
  EXPECT_EQ(toHex(networkNonce(true, 0, 0x000001, 0x1201, 0x12345678)), "00800000011201000012345678");
  EXPECT_EQ(toHex(deviceNonce(false, 0x3129ab, 0x0003, 0x1201, 0x12345678)), "02003129ab0003120112345678");
  // The flag for the long MIC becomes the top bit of the second byte: 80 here, 00 in the device
  // nonce above.
  EXPECT_EQ(toHex(applicationNonce(true, 0x000007, 0x1201, 0xffff, 0x12345678)), "01800000071201ffff12345678");
  EXPECT_EQ(toHex(proxyNonce(0x000001, 0x0001, 0x00000000)), "03000000010001000000000000");
  EXPECT_EQ(toHex(proxyNonce(0x000001, 0x0001, 0x12345678)), "03000000010001000012345678");
}

TEST(MeshCrypto, CcmSealsAndRefusesTamperedInput) {
  const Key key = hexArray<16>("0953fa93e7caac9638f58820220a398e");
  const Nonce nonce = networkNonce(true, 0, 1, 0x1201, 0x12345678);
  const dizodi::Bytes plain = hex("fffd034b50057e400000010000");
  // The plaintext is the destination fffd and the transport PDU. Its 13 bytes grow by the 8-byte
  // MIC to 21.
  const dizodi::Bytes sealed = ccmEncrypt(key, nonce, plain, 8);
  EXPECT_EQ(toHex(sealed), "b5e5bfdacbaf6cb7fb6bff871f035444ce83a670df");
  EXPECT_EQ(ccmDecrypt(key, nonce, sealed, 8), plain);
  // The first byte is ciphertext and the last belongs to the MIC; a change in either must make
  // authentication fail.
  for (std::size_t i : {std::size_t{0}, sealed.size() - 1}) {
    dizodi::Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(ccmDecrypt(key, nonce, bad, 8)) << i;
  }
  // Two bytes cannot hold a four-byte MIC, so the length has to be checked before the MIC size is
  // subtracted from it.
  EXPECT_FALSE(ccmDecrypt(key, nonce, hex("0102"), 4));
  // An empty plaintext seals to the MIC alone and opens to present but empty bytes, which is a
  // different result from a refusal.
  EXPECT_EQ(ccmDecrypt(key, nonce, ccmEncrypt(key, nonce, {}, 4), 4), dizodi::Bytes{});
}

TEST(MeshCrypto, PrivacyObfuscation) {
  const Key privacy = hexArray<16>("8b84eedec100067d670971dd2aa700cf");
  const dizodi::Bytes random = hex("b5e5bfdacbaf6c");
  EXPECT_EQ(toHex(obfuscate(privacy, 0x12345678, random, hex("800000011201"))), "eca487516765");
  EXPECT_EQ(toHex(obfuscate(privacy, 0x12345678, random, hex("eca487516765"))), "800000011201");
}

TEST(MeshCrypto, P256EcdhAgreesAndRefusesPointsOffTheCurve) {
  const auto provisioner =
      P256KeyPair::fromPrivateKey(hexArray<32>("06a388984c873fc12c8baf14c9b4e0c32d70cd7211e108e972e516e20ed08419"));
  const auto device =
      P256KeyPair::fromPrivateKey(hexArray<32>("52953c01259a5e54a6c99c19485a8cd125079ce69111460f24fd4fbff03b3246"));
  ASSERT_TRUE(provisioner && device);
  EXPECT_EQ(toHex(provisioner->publicKey()),
            "2c31a47b5779809ef44cb5eaaf5c3e43d5f8faad4a8794cb987e9b03745c78dd"
            "919512183898dfbecd52e2408e43871fd021109117bd3ed4eaf8437743715d4f");
  EXPECT_EQ(toHex(device->publicKey()),
            "f465e43ff23d3f1b9dc7dfc04da8758184dbc966204796eccf0d6cf5e16500cc"
            "0201d048bcbbd899eeefc424164e33c201c2b010ca6b4d43a8a155cad8ecb279");
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  const auto a = provisioner->ecdh(device->publicKey());
  const auto b = device->ecdh(provisioner->publicKey());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(toHex(*a), "ab85843a2f6d883f62e5684b38e307335fe6e1945ecd19604105c6f23221eb69");

  PublicKey offCurve = device->publicKey();
  // The last byte belongs to Y. One X has at most two valid Y values, so flipping the lowest bit
  // leaves the curve.
  offCurve[63] ^= 0x01;
  EXPECT_FALSE(isValidPublicKey(offCurve));
  EXPECT_FALSE(provisioner->ecdh(offCurve));
  EXPECT_FALSE(provisioner->ecdh(PublicKey{}));
  EXPECT_TRUE(isValidPublicKey(P256KeyPair::generate().publicKey()));
  EXPECT_FALSE(P256KeyPair::fromPrivateKey({}));
}

}  // namespace
}  // namespace dizodi::mesh::crypto
