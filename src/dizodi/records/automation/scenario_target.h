#pragma once
// A command target of scenarios, automations, schedules and smarts: a device,
// a group or a whole location, with its target code `cinf`.
//
// The target code is eight lower-case hexadecimal digits: a 16-bit control
// protocol then a 16-bit address, both big-endian. A protocol or address
// outside 0...65535 has no code: the operations give nothing rather than a
// code for another target.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/json_fwd.h"

struct KVXDevice;
class KVXGroup;
class KVXLocation;

struct KVXScenarioTarget {
  std::optional<std::vector<std::int64_t>> elements{};
  std::optional<std::string> id{};
  std::optional<std::int64_t> pci{};
  std::optional<std::int64_t> _protocol{};  // "protocol"
  std::optional<std::int64_t> srcAddr{};
  std::optional<std::string> cinf{};

  KVXScenarioTarget() = default;
  // A device target: the caller's fields, and the device's code (from its
  // `protocolCTL` and `srcAddr`, not from the `srcAddr` argument).
  KVXScenarioTarget(std::string id, std::optional<std::vector<std::int64_t>> elements, std::optional<std::int64_t> pci,
                    std::optional<std::int64_t> _protocol, std::optional<std::int64_t> srcAddr,
                    const KVXDevice& device);
  // A group target: the caller's fields and the group's code (defined with the
  // group record, home/group.cpp).
  KVXScenarioTarget(std::string id, std::optional<std::vector<std::int64_t>> elements, std::optional<std::int64_t> pci,
                    std::optional<std::int64_t> _protocol, std::optional<std::int64_t> srcAddr, const KVXGroup& group);
  // A whole-location target (code 0002c000); the location is not read.
  KVXScenarioTarget(std::string id, std::optional<std::vector<std::int64_t>> elements, std::optional<std::int64_t> pci,
                    std::optional<std::int64_t> _protocol, std::optional<std::int64_t> srcAddr,
                    const std::shared_ptr<KVXLocation>& location);

  // The code of a device: its protocolCTL then its srcAddr (0 when absent).
  static std::optional<std::string> cinfOf(const KVXDevice& device);
  // The code of a group: protocol 1 then its elementID (0 when absent).
  // Defined with the group record (home/group.cpp).
  static std::optional<std::string> cinfOf(const KVXGroup& group);
  // The code of a whole location: protocol 2, address 0xC000.
  static std::string cinfOfLocation();
  static std::optional<std::string> cinfOf(std::int64_t protocolCtl, std::int64_t address);

  static KVXScenarioTarget fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;

  friend bool operator==(const KVXScenarioTarget&, const KVXScenarioTarget&) = default;

 private:
  static constexpr std::int64_t kGroupProtocol = 1;
  struct Code {
    std::optional<std::string> value;
  };
  KVXScenarioTarget(std::string id, std::optional<std::vector<std::int64_t>> elements, std::optional<std::int64_t> pci,
                    std::optional<std::int64_t> _protocol, std::optional<std::int64_t> srcAddr, Code code);
};

// Hashes `id` alone (targets equal in every field have the same id).
template <>
struct std::hash<KVXScenarioTarget> {
  std::size_t operator()(const KVXScenarioTarget& t) const noexcept;
};
