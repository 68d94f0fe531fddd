/*
 * Works out which mesh address a home could hand out next, using its cached devices and an
 * optional number from the cloud. The device scan picks one device by its parsed address and turns
 * it into a proposal, and the last step adds one and compares with the cloud. The functions keep
 * no state, so each result depends on the arguments and the product lookup.
 */
#include "dizodi/records/home/internal/mesh_address.h"

#include <algorithm>
#include <limits>

#include "dizodi/records/device/product_catalogue.h"

namespace dizodi::home {

namespace {

constexpr std::int64_t kLowestProposal = 2;

// An absent product id is looked up as empty text. An unresolved product gives nullopt, which
// compares unequal to each transport, so the scan skips that device.
std::optional<KVXProtocolType> transportOf(const KVXDevice& device) {
  auto type = getProductTypeBy(device.productID.value_or(std::string()));
  return type ? protocolType(*type) : std::nullopt;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::int64_t readHexAddress(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const int d = hexDigit(text[i]);
    if (d < 0) break;
    // Tested before multiplying, because signed overflow is undefined. `value * 16 + d` fits
    // exactly when `value` is at most (kMax - d) / 16.
    if (value > (kMax - d) / 16) return kMax;  // saturates: no address past it is handed out
    // For "0x1F" the value goes 0, 1, then 1 * 16 + 15 = 31.
    value = value * 16 + d;
  }
  return value;
}

std::int64_t localMeshProposal(const std::vector<KVXDevice>& devices) {
  const KVXDevice* top = nullptr;
  std::int64_t topKey = 0;
  for (const auto& d : devices) {
    const auto transport = transportOf(d);
    if (transport != KVXProtocolType::BLUETOOTH_MESH && transport != KVXProtocolType::Sarn) continue;
    if (transport != KVXProtocolType::Sarn) {
      // A mesh device counts only under a Wi-Fi+BLE root (absent ids match).
      auto root =
          std::find_if(devices.begin(), devices.end(), [&](const KVXDevice& r) { return r.uuid == d.rootUuid; });
      if (root == devices.end() || transportOf(*root) != KVXProtocolType::Sarn) continue;
    }
    const std::int64_t key = d.nwkAddr ? readHexAddress(*d.nwkAddr) : 0;
    // `!top` lets a device with key 0 be chosen, and the strict comparison keeps the earlier
    // device on a tie.
    if (!top || key > topKey) {
      top = &d;
      topKey = key;
    }
  }
  if (!top) return kLowestProposal;
  std::int64_t highestElement = 0;
  if (top->elementIDS && !top->elementIDS->empty()) {
    highestElement = *std::max_element(top->elementIDS->begin(), top->elementIDS->end());
  }
  // Only the chosen device's elements count: address "0010" (16) with elements 16, 17 and 18
  // proposes 18.
  const std::int64_t proposal = top->nwkAddr ? std::max(topKey, highestElement) : highestElement;
  return proposal < 3 ? kLowestProposal : proposal;
}

std::optional<std::int64_t> nextMeshAddress(std::int64_t local, std::optional<std::int64_t> cloud) {
  // Past the largest address nothing is free: no number can be larger.
  if (local == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  // The cloud's number is used as it is, without adding one: local 18 gives 25 with cloud 25, but
  // 19 with cloud 10 or none.
  const std::int64_t next = local + 1;
  return cloud ? std::max(next, *cloud) : next;
}

}  // namespace dizodi::home
