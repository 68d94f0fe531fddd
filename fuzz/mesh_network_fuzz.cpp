// Fuzz target for the mesh network path: raw network PDUs, beacons, proxy
// configuration and, past the network encryption (the fuzzer cannot forge a
// NetMIC), lower transport PDUs sealed with the test network's keys and fed
// to a transport with reassembly, acknowledgements and replay protection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <vector>

#include "dizodi/mesh/internal/net/beacon.h"
#include "dizodi/mesh/internal/net/proxy_config.h"
#include "dizodi/mesh/internal/net/transport.h"

#include "mesh_fuzz_queue.h"

namespace {

namespace net = dizodi::mesh::net;

void check(bool ok) {
  if (!ok) std::abort();
}

// The keys are derived once per process and shared by every input. The transport and the sealing
// code both use them, so a PDU sealed below opens at the receiver.
const net::NetworkKeys& keys() {
  static const net::NetworkKeys k = net::NetworkKeys::derive(
      {0x7d, 0xd7, 0x36, 0x4c, 0xd8, 0x42, 0xad, 0x18, 0xc1, 0x7c, 0x2b, 0x82, 0x0c, 0x84, 0xc3, 0xd6});
  return k;
}

// Goes both to setIvIndex and to each seal and open, so the two ends agree on the IV index.
constexpr std::uint32_t kIv = 0x12345678;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  auto queue = std::make_shared<dizodi::fuzz::ImmediateQueue>();
  std::uint32_t seq = 1;
  net::MeshTransport::Callbacks cb;
  cb.nextSequence = [&]() -> std::optional<std::uint32_t> { return seq++; };
  cb.sendNetworkPdu = [](const dizodi::Bytes& pdu) { check(pdu.size() <= net::kMaxNetworkPdu); };
  cb.accessReceived = [](const net::AccessMessage& m) { check(m.parameters.size() <= net::kMaxUpperTransport); };
  net::MeshTransport transport(queue, keys(), 0x0001, net::TransportTiming{}, cb);
  transport.setIvIndex(kIv);
  transport.setDeviceKey(0x1201, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  transport.setAppKey(0, {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1});
  std::uint32_t peerSeq = 1;

  while (in.remaining_bytes() > 0) {
    const int kind = in.ConsumeIntegralInRange<int>(0, 3);
    if (kind == 0) {
      // Raw bytes from the bearer.
      const auto raw = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 40));
      // The same bytes go to the transport and to each parser on its own. Where nothing can be
      // encoded back, the result is dropped and only a crash or bad read counts.
      transport.receive(raw);
      net::decodeNetworkPdu(keys(), kIv, raw, net::NonceKind::proxy);
      net::verifySecureBeacon(keys(), raw);
      net::matchesNodeIdentity(keys(), 0x1201, raw);
      if (const auto m = net::decodeProxyConfig(raw)) check(net::encodeProxyConfig(*m) == dizodi::Bytes(raw));
      if (const auto split = net::splitOpcode(raw)) check(net::accessPayload(split->opcode, split->parameters) == raw);
      continue;
    }
    // A decrypted transport PDU from a peer, sealed so it reaches the transport.
    const bool ctl = in.ConsumeBool();
    const auto ttl = in.ConsumeIntegralInRange<std::uint8_t>(0, 127);
    // About half the PDUs aim at 0x0001, the transport's own address, because a random 16-bit
    // destination would seldom match it.
    const std::uint16_t dst = in.ConsumeBool() ? 0x0001 : in.ConsumeIntegral<std::uint16_t>();
    // A control PDU carries an 8-byte NetMIC and an access PDU a 4-byte one. With the 9-byte
    // header, 9 + 12 + 8 and 9 + 16 + 4 both come to 29 bytes.
    const auto lower = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, ctl ? 12 : 16));
    if (const auto decoded = net::decodeLowerTransport(ctl, lower)) {
      const auto again = net::encodeLowerTransport(*decoded);
      check(again.has_value() && *again == lower);
    }
    // A step of 0 repeats the last sequence number and so exercises replay protection; 2 or 3
    // leaves a gap.
    peerSeq += in.ConsumeIntegralInRange<std::uint32_t>(0, 3);
    const net::NetworkHeader header{ctl, ttl, peerSeq & net::kMaxSequence, 0x1201, dst};
    if (const auto pdu = net::encodeNetworkPdu(keys(), kIv, header, lower)) {
      const auto back = net::decodeNetworkPdu(keys(), kIv, *pdu);
      check(back.has_value() && back->transportPdu == lower);
      transport.receive(*pdu);
    }
    // Kinds 1 and 2 leave timers pending, so more segments can arrive before one fires.
    if (kind == 3) queue->fireAll();
  }
  // Runs the leftover timers while the transport and the locals its callbacks capture still exist.
  queue->fireAll();
  return 0;
}
