// Provisioning: PDU codec, the sample run from the ECDH secret to the device
// key, locate mode and every failure verdict.
#include "dizodi/mesh/internal/prov/prov_initiator.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "mesh/mesh_hex.h"
#include "support/manual_scheduler.h"

namespace dizodi::mesh::prov {
namespace {

using test::hex;
using test::hexArray;
using test::toHex;

// Fixed key pair for the provisioner. ProvRun feeds the private half to the initiator, so the
// public key it sends must equal kProvisionerPublic byte for byte, and every value derived later
// is known in advance.
constexpr const char* kProvisionerPrivate = "06a516693c9aa31a6084545d0c5db641b48572b97203ddffb7ac73f7d0457663";
constexpr const char* kProvisionerPublic =
    "2c31a47b5779809ef44cb5eaaf5c3e43d5f8faad4a8794cb987e9b03745c78dd"
    "919512183898dfbecd52e2408e43871fd021109117bd3ed4eaf8437743715d4f";
constexpr const char* kDevicePublic =
    "f465e43ff23d3f1b9dc7dfc04da8758184dbc966204796eccf0d6cf5e16500cc"
    "0201d048bcbbd899eeefc424164e33c201c2b010ca6b4d43a8a155cad8ecb279";
constexpr const char* kEcdhSecret = "ab802036ccf4bdb973fc42f37d6314aedac6ac0d6bf7dae8755239b0fb12cbcf";
// A whole PDU: the type byte 01 and eleven parameter bytes, with one element and algorithm bits
// 0x0001. The derivation inputs use it without the type byte.
constexpr const char* kCapabilities = "010100010000000000000000";
constexpr const char* kProvisionerRandom = "8b19ac31d58b124c946209b5db1021b9";
constexpr const char* kDeviceRandom = "55a2a2bca04cd32ff6f346bd0a0c1a3a";
// The confirmation value of kDeviceRandom under the sample confirmation key. It holds only for
// this exact set of keys, capabilities and Start parameters; changing one of them means computing
// it anew.
constexpr const char* kDeviceConfirmation = "eeba521c196b52cc2e37aa40329f554e";

// Encodes to 25 bytes (16 + 2 + 1 + 4 + 2). Sealing adds an 8-byte tag, which gives the 33 bytes
// expected in the tests below.
ProvisioningData sampleData() {
  ProvisioningData d;
  d.netKey = hexArray<16>("efb2255e6422d330088e09bb015ed707");
  d.keyIndex = 0x0567;
  d.flags = 0x00;
  d.ivIndex = 0x01020304;
  d.unicastAddress = 0x0b0c;
  return d;
}

TEST(ProvisioningPdu, DecodesOnlyExactSizesAndKnownTypes) {
  EXPECT_EQ(toHex(encodeInvite(5)), "0005");
  EXPECT_EQ(toHex(encodeStart(Start{})), "020000000000");
  EXPECT_EQ(toHex(encodeFailed(FailureCode::confirmationFailed)), "0904");
  // decodePdu splits off the type byte and encodeCapabilities puts it back, so the round trip is
  // compared with the full PDU.
  const auto caps = decodePdu(hex(kCapabilities));
  ASSERT_TRUE(caps);
  ASSERT_TRUE(decodeCapabilities(caps->parameters));
  EXPECT_EQ(toHex(encodeCapabilities(*decodeCapabilities(caps->parameters))), kCapabilities);
  struct Case {
    const char* bytes;
    bool ok;
  };
  // Sizes count the type byte: an invite is exactly two bytes, so "00" is short and "000000" is
  // long, while "08" stands alone. "4000" would pass as an invite if the top two bits of the type
  // byte were masked off, so it pins down that they are not ignored.
  const Case cases[] = {{"", false},
                        {"00", false},
                        {"0000", true},
                        {"000000", false},
                        {"08", true},
                        {"0800", false},
                        {"0a00", false},
                        {"4000", false},
                        {"0904", true},
                        {"05", false},
                        {"06"
                         "00112233445566778899aabbccddeeff",
                         true}};
  for (const auto& c : cases) EXPECT_EQ(decodePdu(hex(c.bytes)).has_value(), c.ok) << c.bytes;
  // No elements, or no algorithm: refused.
  EXPECT_FALSE(decodeCapabilities(hex("0000010000000000000000")));
  // One element but algorithm bits 0x0000. The eleven bytes have no type byte, because
  // decodeCapabilities takes parameters only.
  EXPECT_FALSE(decodeCapabilities(hex("0100000000000000000000")));
}

TEST(ProvisioningKeys, SampleDerivationFromTheEcdhSecret) {
  const auto ecdh = hexArray<32>(kEcdhSecret);
  // The parameters of both sides in protocol order, without type bytes: invite (1), capabilities
  // (11), Start (5), provisioner key (64), device key (64), 145 bytes in all. Another order gives
  // another confirmation salt, and then none of the values below match.
  const dizodi::Bytes inputs =
      hex(std::string("00") + "0100010000000000000000" + "0000000000" + kProvisionerPublic + kDevicePublic);
  SessionKeys keys;
  // Has to run before deriveSessionKeys: the provisioning salt is computed from the confirmation
  // salt that this call leaves in keys.
  deriveConfirmationKey(keys, ecdh, inputs);
  EXPECT_EQ(toHex(keys.confirmationSalt), "5faabe187337c71cc6c973369dcaa79a");
  EXPECT_EQ(toHex(keys.confirmationKey), "e31fe046c68ec339c425fc6629f0336f");
  EXPECT_EQ(toHex(confirmationValue(keys, hexArray<16>(kProvisionerRandom), {})), "b38a114dfdca1fe153bd2c1e0dc46ac2");
  EXPECT_EQ(toHex(confirmationValue(keys, hexArray<16>(kDeviceRandom), {})), kDeviceConfirmation);
  deriveSessionKeys(keys, ecdh, hexArray<16>(kProvisionerRandom), hexArray<16>(kDeviceRandom));
  EXPECT_EQ(toHex(keys.provisioningSalt), "a21c7d45f201cf9489a2fb57145015b4");
  EXPECT_EQ(toHex(keys.sessionKey), "c80253af86b33dfa450bbdb2a191fea3");
  EXPECT_EQ(toHex(keys.sessionNonce), "da7ddbe78b5f62b81d6847487e");
  EXPECT_EQ(toHex(keys.deviceKey), "0520adad5e0142aa3e325087b4ec16d8");
  const dizodi::Bytes sealed = hex("d0bd7f4a89a2ff6222af59a90a60ad58acfe3123356f5cec2973e0ec50783b10c7");
  // The session key and nonce are both derived, not drawn at random, so sealing the same data
  // gives the same bytes and can be compared exactly.
  EXPECT_EQ(sealProvisioningData(keys, sampleData()), sealed);
  const auto opened = openProvisioningData(keys, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(toHex(encodeProvisioningData(*opened)),
            "efb2255e6422d330088e09bb015ed707"
            "0567"
            "00"
            "01020304"
            "0b0c");
  // One flipped bit in the ciphertext, then a missing last byte: both must give no result at all
  // rather than altered data.
  dizodi::Bytes tampered = sealed;
  tampered[3] ^= 0x10;
  EXPECT_FALSE(openProvisioningData(keys, tampered));
  EXPECT_FALSE(openProvisioningData(keys, dizodi::Bytes(sealed.begin(), sealed.end() - 1)));
}

// The device's side of a run with fresh keys, enough to answer an initiator.
struct ScriptedDevice {
  // New for each device, so the run cannot succeed by matching the sample values.
  crypto::P256KeyPair keys = crypto::P256KeyPair::generate();
  crypto::Block random{};
  // Grows with the invite, Start and public key PDUs. It must end up equal to what the initiator
  // collected, or the two confirmation keys differ.
  dizodi::Bytes inputs;
  // Computed when the public key arrives and needed again for the session keys, so it is kept
  // between answers.
  std::optional<crypto::SharedSecret> ecdh;
  SessionKeys session;
  std::optional<ProvisioningData> received;
  crypto::Block provisionerConfirmation{};

  // The device's answer to one PDU of the initiator.
  std::vector<dizodi::Bytes> answer(const dizodi::Bytes& pdu) {
    const auto p = decodePdu(pdu);
    EXPECT_TRUE(p);
    switch (p->type) {
      case PduType::invite: {
        // Assigns instead of appending: an invite starts the collected inputs afresh.
        inputs = p->parameters;
        Capabilities caps;
        caps.elements = 1;
        caps.algorithms = 1;
        const dizodi::Bytes c = encodeCapabilities(caps);
        // Skips the type byte, so 11 of the 12 encoded bytes are added.
        inputs.insert(inputs.end(), c.begin() + 1, c.end());
        return {c};
      }
      case PduType::start:
        // Start gets no reply; the initiator goes on to its public key by itself.
        inputs.insert(inputs.end(), p->parameters.begin(), p->parameters.end());
        return {};
      case PduType::publicKey: {
        inputs.insert(inputs.end(), p->parameters.begin(), p->parameters.end());
        // The provisioner's key goes in first and the device's second, by role. The initiator has
        // to use the same order although it sees the keys from the other side.
        inputs.insert(inputs.end(), keys.publicKey().begin(), keys.publicKey().end());
        crypto::PublicKey theirs{};
        std::copy(p->parameters.begin(), p->parameters.end(), theirs.begin());
        ecdh = keys.ecdh(theirs);
        deriveConfirmationKey(session, *ecdh, inputs);
        return {encodePublicKey(keys.publicKey())};
      }
      case PduType::confirmation:
        std::copy(p->parameters.begin(), p->parameters.end(), provisionerConfirmation.begin());
        // Chosen before the device's confirmation is computed and kept, because the next answer
        // must reveal the very value that was confirmed.
        random = hexArray<16>("00112233445566778899aabbccddeeff");
        return {encodeConfirmation(confirmationValue(session, random, {}))};
      case PduType::random: {
        crypto::Block theirs{};
        std::copy(p->parameters.begin(), p->parameters.end(), theirs.begin());
        // The provisioner's random is only now known, so its earlier confirmation can be
        // recomputed and compared.
        EXPECT_EQ(confirmationValue(session, theirs, {}), provisionerConfirmation);
        // Provisioner's random first, then the device's, as in the sample derivation. Swapped, the
        // device key would differ from the initiator's.
        deriveSessionKeys(session, *ecdh, theirs, random);
        return {encodeRandom(random)};
      }
      case PduType::data:
        // Complete is answered even if opening fails, so a test has to check received itself.
        received = openProvisioningData(session, p->parameters);
        return {encodeComplete()};
      default:
        return {};
    }
  }
};

TEST(ProvisioningInitiator, FreshKeysOnBothSidesAgreeOnTheDeviceKey) {
  auto queue = std::make_shared<dizodi::test::ManualScheduler>();
  ScriptedDevice device;
  std::optional<crypto::Key> deviceKey;
  // Declared before the callbacks, which capture it by reference and use it only after it has been
  // assigned and started.
  std::unique_ptr<ProvisioningInitiator> initiator;
  ProvisioningInitiator::Callbacks cb;
  cb.send = [&](const dizodi::Bytes& pdu) {
    // Replies are posted rather than delivered inside the send callback, so the initiator finishes
    // its current step first. Each reply is captured by value because the vector it comes from is
    // gone when the task runs.
    for (auto& reply : device.answer(pdu)) queue->post([&, reply] { initiator->receive(reply); });
  };
  // Calls provision from within the callback, so the initiator must accept its data while it is
  // still reporting the capabilities.
  cb.capabilities = [&](const Capabilities&) { EXPECT_TRUE(initiator->provision(sampleData())); };
  cb.complete = [&](const crypto::Key& key) { deviceKey = key; };
  cb.failed = [](ProvisioningError e, std::optional<FailureCode>) { ADD_FAILURE() << describe(e); };
  initiator = std::make_unique<ProvisioningInitiator>(queue, ProvisioningInitiator::Mode::provision, 0, cb);
  initiator->start();
  queue->runReady();
  ASSERT_TRUE(deviceKey);
  // Each side derived its key from its own private key and the other's public key; equality shows
  // that the inputs, randoms and secret all agreed.
  EXPECT_EQ(*deviceKey, device.session.deviceKey);
  ASSERT_TRUE(device.received);
  EXPECT_EQ(device.received->unicastAddress, 0x0b0c);
  EXPECT_EQ(device.received->netKey, sampleData().netKey);
}

// Drives one initiator and records what it sends and reports.
struct ProvRun {
  std::shared_ptr<dizodi::test::ManualScheduler> queue = std::make_shared<dizodi::test::ManualScheduler>();
  std::vector<std::string> sent;
  std::vector<std::string> capabilities;
  std::vector<std::string> completions;
  std::vector<std::pair<ProvisioningError, std::optional<FailureCode>>> failures;
  std::unique_ptr<ProvisioningInitiator> initiator;

  // The callbacks capture this, so a ProvRun must stay where it was constructed.
  explicit ProvRun(ProvisioningInitiator::Mode mode, std::uint8_t attention = 0) {
    ProvisioningInitiator::Callbacks cb;
    cb.send = [this](const dizodi::Bytes& pdu) { sent.push_back(toHex(pdu)); };
    cb.capabilities = [this](const Capabilities& c) { capabilities.push_back(toHex(encodeCapabilities(c))); };
    cb.complete = [this](const crypto::Key& key) { completions.push_back(toHex(key)); };
    cb.failed = [this](ProvisioningError e, std::optional<FailureCode> code) { failures.emplace_back(e, code); };
    ProvisioningInitiator::Sources sources;
    // Replaces the generated key pair, and the next line the random value, so that sent PDUs can
    // be compared with fixed bytes.
    sources.keyPair = [] { return *crypto::P256KeyPair::fromPrivateKey(hexArray<32>(kProvisionerPrivate)); };
    sources.random = [] { return hexArray<16>(kProvisionerRandom); };
    initiator = std::make_unique<ProvisioningInitiator>(queue, mode, attention, cb, sources);
  }
  // Runs the initiator directly, not through the queue; the tests read sent and failures right
  // after it.
  void deliver(const std::string& pdu) { initiator->receive(hex(pdu)); }
  // Invite, capabilities, Start and our public key.
  void toPublicKey() {
    // Leaves three PDUs in sent. Time has not moved on the manual clock, so the full time limit is
    // still ahead.
    initiator->start();
    deliver(kCapabilities);
    ASSERT_TRUE(initiator->provision(sampleData()));
  }
};

TEST(ProvisioningInitiator, SampleRunEndsWithTheDeviceKey) {
  ProvRun run(ProvisioningInitiator::Mode::provision);
  run.toPublicKey();
  // Each delivery triggers the next PDU: the key brings out our confirmation, the confirmation our
  // random, the random the sealed data, and "08" the completion.
  run.deliver(std::string("03") + kDevicePublic);
  run.deliver(std::string("05") + kDeviceConfirmation);
  run.deliver(std::string("06") + kDeviceRandom);
  run.deliver("08");
  const std::vector<std::string> expected = {
      "0000",
      "020000000000",
      std::string("03") + kProvisionerPublic,
      "05b38a114dfdca1fe153bd2c1e0dc46ac2",
      std::string("06") + kProvisionerRandom,
      "07d0bd7f4a89a2ff6222af59a90a60ad58acfe3123356f5cec2973e0ec50783b10c7",
  };
  EXPECT_EQ(run.sent, expected);
  EXPECT_EQ(run.capabilities, std::vector<std::string>{kCapabilities});
  EXPECT_EQ(run.completions, std::vector<std::string>{"0520adad5e0142aa3e325087b4ec16d8"});
  EXPECT_TRUE(run.failures.empty());
  // A finished run must also have cancelled its time limit.
  EXPECT_EQ(run.queue->pendingTimers(), 0u);
}

TEST(ProvisioningInitiator, LocateSendsInviteWithAttentionAndNeverStart) {
  ProvRun run(ProvisioningInitiator::Mode::locate, 5);
  run.initiator->start();
  run.deliver(kCapabilities);
  EXPECT_EQ(run.sent, std::vector<std::string>{"0005"});
  EXPECT_EQ(run.capabilities.size(), 1u);
  // In locate mode the capabilities are the end of the run, which is why provision is refused
  // next.
  EXPECT_TRUE(run.initiator->finished());
  EXPECT_FALSE(run.initiator->provision(sampleData()));
  // Twice the time limit, to show that no timeout is reported after the end.
  run.queue->advance(std::chrono::seconds(120));
  EXPECT_TRUE(run.failures.empty());
  EXPECT_EQ(run.sent.size(), 1u);
}

TEST(ProvisioningInitiator, EachFailureIsReportedOnceWithItsOwnError) {
  crypto::PublicKey offCurve = hexArray<64>(kDevicePublic);
  // Changes the last bit of the Y coordinate. The key keeps its 64 bytes, so the size check passes
  // and the curve check has to catch it.
  offCurve[63] ^= 0x01;
  struct Case {
    const char* name;
    std::vector<std::string> device;  // after the public keys were exchanged
    ProvisioningError error;
    std::optional<FailureCode> code;
  };
  // The reflected cases return the initiator's own key or confirmation, known beforehand from the
  // fixed sources. The wrong confirmation reveals a random ending in 3b where 3a was confirmed.
  // "08" is well formed but too early, whereas "0301" has one byte of a 64-byte key. Only the
  // device's own failure carries a code.
  const std::vector<Case> cases = {
      {"device failure", {"0904"}, ProvisioningError::deviceReportedFailure, FailureCode::confirmationFailed},
      {"reflected key", {std::string("03") + kProvisionerPublic}, ProvisioningError::reflectedPublicKey, {}},
      {"key off the curve", {"03" + toHex(offCurve)}, ProvisioningError::invalidPublicKey, {}},
      {"reflected confirmation",
       {std::string("03") + kDevicePublic, "05b38a114dfdca1fe153bd2c1e0dc46ac2"},
       ProvisioningError::reflectedConfirmation,
       {}},
      {"wrong confirmation",
       {std::string("03") + kDevicePublic, std::string("05") + kDeviceConfirmation,
        "0655a2a2bca04cd32ff6f346bd0a0c1a3b"},
       ProvisioningError::confirmationFailed,
       {}},
      {"unexpected PDU", {"08"}, ProvisioningError::unexpectedPdu, {}},
      {"malformed PDU", {"0301"}, ProvisioningError::invalidPdu, {}},
  };
  for (const auto& c : cases) {
    ProvRun run(ProvisioningInitiator::Mode::provision);
    run.toPublicKey();
    for (const auto& pdu : c.device) run.deliver(pdu);
    run.deliver("08");  // nothing after the end
    // Passes the time limit too, so a timer left running would show up as a second failure.
    run.queue->advance(std::chrono::seconds(60));
    ASSERT_EQ(run.failures.size(), 1u) << c.name;
    EXPECT_EQ(run.failures[0].first, c.error) << c.name;
    EXPECT_EQ(run.failures[0].second, c.code) << c.name;
    EXPECT_TRUE(run.completions.empty()) << c.name;
    // No provisioning data ever leaves after a failure.
    for (const auto& pdu : run.sent) EXPECT_NE(pdu.substr(0, 2), "07") << c.name;
  }
}

TEST(ProvisioningInitiator, SixtySecondLimitOnTheLibraryClock) {
  ProvRun run(ProvisioningInitiator::Mode::provision);
  run.toPublicKey();
  // One second short of the limit nothing is reported; the next second brings exactly one timeout.
  run.queue->advance(std::chrono::seconds(59));
  EXPECT_TRUE(run.failures.empty());
  run.queue->advance(std::chrono::seconds(1));
  ASSERT_EQ(run.failures.size(), 1u);
  EXPECT_EQ(run.failures[0].first, ProvisioningError::timeout);
  // A valid key, but too late: it must bring out no confirmation, so sent stays at three PDUs.
  run.deliver(std::string("03") + kDevicePublic);
  run.queue->advance(std::chrono::seconds(60));
  EXPECT_EQ(run.failures.size(), 1u);
  EXPECT_EQ(run.sent.size(), 3u);
}

TEST(ProvisioningInitiator, ProvisioningDataMustFitItsFields) {
  ProvRun run(ProvisioningInitiator::Mode::provision);
  run.initiator->start();
  run.deliver("010200010000000000000000");  // two elements
  auto data = sampleData();
  // Both elements need a unicast address, from 0x0001 to 0x7fff. Starting at 0x7fff would put the
  // second one at 0x8000, outside the range.
  for (std::uint16_t address : {std::uint16_t{0x0000}, std::uint16_t{0x7fff}, std::uint16_t{0x8000}}) {
    data.unicastAddress = address;
    EXPECT_FALSE(run.initiator->provision(data)) << address;
  }
  // The highest start that fits two elements: 0x7ffe and 0x7fff. With the address valid, the next
  // refusal can only come from the key index, which has 12 bits.
  data.unicastAddress = 0x7ffe;
  data.keyIndex = 0x1000;
  EXPECT_FALSE(run.initiator->provision(data));
  data.keyIndex = 0x0fff;
  // Only the two lowest flag bits are accepted; the key index is now at its maximum of 0x0fff.
  data.flags = 0x04;
  EXPECT_FALSE(run.initiator->provision(data));
  // Refused data sends nothing and does not end the run, so the corrected data below is still
  // accepted and adds Start and the public key.
  EXPECT_EQ(run.sent.size(), 1u);
  data.flags = 0x03;
  EXPECT_TRUE(run.initiator->provision(data));
  EXPECT_EQ(run.sent.size(), 3u);
  EXPECT_TRUE(run.failures.empty());
}

TEST(ProvisioningInitiator, UnsupportedAlgorithmEndsTheRun) {
  ProvRun run(ProvisioningInitiator::Mode::provision);
  run.initiator->start();
  // Algorithm bits 0x0002: not empty, so the PDU decodes, but without the bit 0x0001 that the
  // sample device offers. The run fails on receipt, before provision is called.
  run.deliver("010100020000000000000000");
  ASSERT_EQ(run.failures.size(), 1u);
  EXPECT_EQ(run.failures[0].first, ProvisioningError::unsupportedDevice);
}

}  // namespace
}  // namespace dizodi::mesh::prov
