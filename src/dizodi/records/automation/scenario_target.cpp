/*
 * Builds command targets and the eight-digit code that addresses them. The public constructors for
 * a device and a location work out the code first, then hand it with the caller's fields to one
 * private constructor. Decoding takes the code as it was received and does not recompute it from
 * the other fields.
 */
#include "dizodi/records/automation/scenario_target.h"

#include <cstdio>
#include <utility>

#include "dizodi/core/hash.h"
#include "dizodi/core/json.h"
#include "dizodi/frames/internal/group_address.h"
#include "dizodi/records/device/device.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

namespace {
// First half of the code of a whole-location target.
constexpr std::int64_t kLocationProtocol = 2;
}  // namespace

KVXScenarioTarget::KVXScenarioTarget(std::string id_, std::optional<std::vector<std::int64_t>> elements_,
                                     std::optional<std::int64_t> pci_, std::optional<std::int64_t> protocol_,
                                     std::optional<std::int64_t> srcAddr_, Code code)
    : elements(std::move(elements_)),
      id(std::move(id_)),
      pci(pci_),
      _protocol(protocol_),
      srcAddr(srcAddr_),
      cinf(std::move(code.value)) {}

// Wrapping the result in Code selects the private constructor. If the device's numbers are out of
// range, the target is still built, with cinf absent.
KVXScenarioTarget::KVXScenarioTarget(std::string id, std::optional<std::vector<std::int64_t>> elements,
                                     std::optional<std::int64_t> pci, std::optional<std::int64_t> protocol,
                                     std::optional<std::int64_t> srcAddr, const KVXDevice& device)
    : KVXScenarioTarget(std::move(id), std::move(elements), pci, protocol, srcAddr, Code{cinfOf(device)}) {}

KVXScenarioTarget::KVXScenarioTarget(std::string id, std::optional<std::vector<std::int64_t>> elements,
                                     std::optional<std::int64_t> pci, std::optional<std::int64_t> protocol,
                                     std::optional<std::int64_t> srcAddr, const std::shared_ptr<KVXLocation>&)
    : KVXScenarioTarget(std::move(id), std::move(elements), pci, protocol, srcAddr, Code{cinfOfLocation()}) {}

std::optional<std::string> KVXScenarioTarget::cinfOf(std::int64_t protocolCtl, std::int64_t address) {
  // Besides refusing bad values, this bounds the output: %04x sets a minimum width, not a maximum,
  // so a larger number would print more than four digits.
  if (protocolCtl < 0 || protocolCtl > 0xFFFF || address < 0 || address > 0xFFFF) return std::nullopt;
  // Eight digits and the terminating zero that snprintf writes.
  char text[9];
  // Protocol 2 and address 0xC000 give "0002" and "c000", hence "0002c000". The casts match the
  // unsigned int that %x expects.
  std::snprintf(text, sizeof text, "%04x%04x", static_cast<unsigned>(protocolCtl), static_cast<unsigned>(address));
  return std::string(text, 8);
}

std::optional<std::string> KVXScenarioTarget::cinfOf(const KVXDevice& device) {
  // Absent numbers count as 0, so a device with neither still gets a code, "00000000", rather than
  // none.
  return cinfOf(device.protocolCTL.value_or(0), device.srcAddr.value_or(0));
}

std::string KVXScenarioTarget::cinfOfLocation() {
  // Dereferencing without a check relies on both constants lying within 0 to 0xFFFF; a change to
  // either must keep that true.
  return *cinfOf(kLocationProtocol, dizodi::detail::kWholeHomeGroupAddress);
}

KVXScenarioTarget KVXScenarioTarget::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXScenarioTarget t;
  t.elements = readIfPresent<std::vector<std::int64_t>>(j, "elements");
  t.id = readIfPresent<std::string>(j, "id");
  t.pci = readIfPresent<std::int64_t>(j, "pci");
  t._protocol = readIfPresent<std::int64_t>(j, "protocol");
  t.srcAddr = readIfPresent<std::int64_t>(j, "srcAddr");
  t.cinf = readIfPresent<std::string>(j, "cinf");
  return t;
}

OrderedJson KVXScenarioTarget::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "elements", elements);
  writeIfPresent(o, "id", id);
  writeIfPresent(o, "pci", pci);
  writeIfPresent(o, "protocol", _protocol);
  writeIfPresent(o, "srcAddr", srcAddr);
  writeIfPresent(o, "cinf", cinf);
  return o;
}

// Narrower than equality, which compares every field: targets with one id but different elements
// share a hash and are told apart by operator==.
std::size_t std::hash<KVXScenarioTarget>::operator()(const KVXScenarioTarget& t) const noexcept {
  return dizodi::hashOptionalText(t.id);
}
