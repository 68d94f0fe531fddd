// Cost of the mesh stack's building blocks: one network PDU sealed and opened,
// the two-segment AppKey Add built from its access payload, a P-256 key pair
// with its ECDH, and the provisioning key schedule from the ECDH secret.
#include <array>
#include <benchmark/benchmark.h>
#include <cstdint>

#include "dizodi/mesh/internal/crypto/p256.h"
#include "dizodi/mesh/internal/net/lower_transport.h"
#include "dizodi/mesh/internal/net/network_pdu.h"
#include "dizodi/mesh/internal/prov/prov_keys.h"

namespace {

namespace net = dizodi::mesh::net;
namespace prov = dizodi::mesh::prov;
namespace crypto = dizodi::mesh::crypto;

const crypto::Key kNetKey = {0x7d, 0xd7, 0x36, 0x4c, 0xd8, 0x42, 0xad, 0x18,
                             0xc1, 0x7c, 0x2b, 0x82, 0x0c, 0x84, 0xc3, 0xd6};
const crypto::Key kDevKey = {0x9d, 0x6d, 0xd0, 0xe9, 0x6e, 0xb2, 0x5d, 0xc1,
                             0x9a, 0x40, 0xed, 0x99, 0x14, 0xf8, 0xf0, 0x3f};
// Twenty bytes: with the 4-byte MIC that sealing adds, 24, which fills exactly two 12-byte
// segments. A longer payload would need a third and change what the two-segment case measures.
const dizodi::Bytes kAppKeyAdd = {0x00, 0x56, 0x34, 0x12, 0x63, 0x96, 0x47, 0x71, 0x73, 0x4f,
                                  0xbd, 0x76, 0xe3, 0xb4, 0x05, 0x19, 0xd1, 0xd9, 0x4a, 0x48};
const dizodi::Bytes kTransport = {0x03, 0x4b, 0x50, 0x05, 0x7e, 0x40, 0x00, 0x00, 0x01, 0x00, 0x00};

// The keys are derived once, before the loop, so the timing holds only the sealing and the
// opening. Both calls take the same keys and 0x12345678, which the opening needs to match the
// sealing.
void BM_NetworkPduSealAndOpen(benchmark::State& state) {
  const auto keys = net::NetworkKeys::derive(kNetKey);
  const net::NetworkHeader header{true, 0, 1, 0x1201, 0xfffd};
  for (auto _ : state) {
    const auto pdu = net::encodeNetworkPdu(keys, 0x12345678, header, kTransport);
    benchmark::DoNotOptimize(net::decodeNetworkPdu(keys, 0x12345678, *pdu));
  }
}
BENCHMARK(BM_NetworkPduSealAndOpen);

void BM_AppKeyAddTwoSegments(benchmark::State& state) {
  const auto keys = net::NetworkKeys::derive(kNetKey);
  for (auto _ : state) {
    const net::AccessContext ctx{true, false, 0x3129ab, 0x0003, 0x1201, 0x12345678};
    const auto upper = net::sealAccess(kDevKey, ctx, kAppKeyAdd);
    // 0x09ab is the low 13 bits of the sequence number in ctx: 0x3129ab & 0x1fff = 0x09ab. Change
    // the two together.
    const auto segments = net::segmentAccess(false, 0, false, 0x09ab, upper);
    // Each segment goes out in its own network PDU under the next number: 0x3129ab, then 0x3129ac.
    std::uint32_t seq = 0x3129ab;
    for (const auto& s : *segments) {
      const auto lower = net::encodeLowerTransport(s);
      benchmark::DoNotOptimize(
          net::encodeNetworkPdu(keys, 0x12345678, net::NetworkHeader{false, 4, seq++, 0x0003, 0x1201}, *lower));
    }
  }
}
BENCHMARK(BM_AppKeyAddTwoSegments);

void BM_P256KeyPairAndEcdh(benchmark::State& state) {
  // Made outside the loop, so an iteration pays for one key generation and one ECDH.
  const auto peer = crypto::P256KeyPair::generate();
  for (auto _ : state) {
    const auto ours = crypto::P256KeyPair::generate();
    benchmark::DoNotOptimize(ours.ecdh(peer.publicKey()));
  }
}
BENCHMARK(BM_P256KeyPairAndEcdh);

void BM_ProvisioningKeySchedule(benchmark::State& state) {
  crypto::SharedSecret ecdh{};
  ecdh.fill(0xab);
  // 145 bytes: invite, capabilities, start and the two public keys, in the sizes the confirmation
  // inputs have.
  const dizodi::Bytes inputs(1 + 11 + 5 + 64 + 64, 0x01);
  const crypto::Block randomP{}, randomD{};
  for (auto _ : state) {
    // Fresh in each iteration and filled in stages, so the order matters: confirmationValue reads
    // what deriveConfirmationKey stored, and sealing needs the session keys.
    prov::SessionKeys keys;
    prov::deriveConfirmationKey(keys, ecdh, inputs);
    benchmark::DoNotOptimize(prov::confirmationValue(keys, randomP, {}));
    benchmark::DoNotOptimize(prov::confirmationValue(keys, randomD, {}));
    prov::deriveSessionKeys(keys, ecdh, randomP, randomD);
    benchmark::DoNotOptimize(prov::sealProvisioningData(keys, prov::ProvisioningData{}));
  }
}
BENCHMARK(BM_ProvisioningKeySchedule);

}  // namespace

BENCHMARK_MAIN();
