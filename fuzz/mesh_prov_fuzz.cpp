// Fuzz target for what a device sends during provisioning: provisioning PDUs
// and proxy PDU segments. Decoders never read outside their input, a decoded
// PDU encodes back to its bytes, and an initiator fed any sequence of PDUs
// reports at most once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <vector>

#include "dizodi/mesh/internal/net/proxy_pdu.h"
#include "dizodi/mesh/internal/prov/prov_initiator.h"

#include "mesh_fuzz_queue.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

namespace prov = dizodi::mesh::prov;
namespace net = dizodi::mesh::net;

// Only capabilities are encoded back; other types get the size check alone. decodeCapabilities
// takes the parameters, but the result of encodeCapabilities is compared with the whole PDU, type
// byte included.
void roundTrip(const std::vector<std::uint8_t>& bytes) {
  const auto pdu = prov::decodePdu(bytes);
  if (!pdu) return;
  check(pdu->parameters.size() == prov::parameterSize(pdu->type));
  if (pdu->type == prov::PduType::capabilities) {
    if (const auto caps = prov::decodeCapabilities(pdu->parameters)) check(prov::encodeCapabilities(*caps) == bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool locate = in.ConsumeBool();
  const bool answerCapabilities = in.ConsumeBool();
  auto queue = std::make_shared<dizodi::fuzz::ImmediateQueue>();
  int reports = 0;
  std::unique_ptr<prov::ProvisioningInitiator> initiator;
  prov::ProvisioningInitiator::Callbacks cb;
  cb.send = [](const dizodi::Bytes& pdu) { check(prov::decodePdu(pdu).has_value()); };
  cb.capabilities = [&](const prov::Capabilities&) {
    // In locate mode the capabilities are the final result and count as a report. In provision
    // mode they are a step on the way, answered or left hanging as the input chose.
    if (locate) ++reports;
    if (!locate && answerCapabilities) initiator->provision(prov::ProvisioningData{});
  };
  cb.complete = [&](const dizodi::mesh::crypto::Key&) { ++reports; };
  cb.failed = [&](prov::ProvisioningError, std::optional<prov::FailureCode>) { ++reports; };
  // The callbacks hold the pointer by reference because they exist before the initiator does. It
  // must be assigned before start(), since the capabilities callback dereferences it.
  initiator = std::make_unique<prov::ProvisioningInitiator>(
      queue, locate ? prov::ProvisioningInitiator::Mode::locate : prov::ProvisioningInitiator::Mode::provision, 5, cb);
  initiator->start();

  // Every reassembled message is decoded, whatever its type, but only provisioning PDUs reach the
  // initiator.
  net::ProxyReassembler reassembler(queue, [&](net::ProxyMessage m) {
    roundTrip(m.data);
    if (m.type == net::ProxyMessageType::provisioningPdu) initiator->receive(m.data);
  });
  while (in.remaining_bytes() > 0) {
    const auto chunk = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 70));
    roundTrip(chunk);
    // A chunk is either a whole PDU for the initiator or a proxy segment, so both routes mix
    // within one session.
    if (in.ConsumeBool()) {
      initiator->receive(chunk);
    } else {
      reassembler.receive(chunk);
    }
  }
  // Timers fire before the count is checked, so a timeout that reports after completion or failure
  // is caught too.
  queue->fireAll();
  check(reports <= 1);
  return 0;
}
