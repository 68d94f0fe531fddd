/*
 * Finds the command type of a 16-bit code by binary search in a table built and sorted at compile
 * time from the enum's case list.
 */
#include "dizodi/frames/command_type.h"

#include <algorithm>

namespace dizodi::detail {
namespace {

struct CodeEntry {
  std::uint16_t code;
  KVXCommandType type;
};

// The search below relies on this order by code; the size follows the case list, so a new case
// needs no change here.
constexpr auto kSortedCodes = [] {
  const auto& cs = EnumTraits<KVXCommandType>::cases;
  std::array<CodeEntry, std::tuple_size_v<std::remove_cvref_t<decltype(cs)>>> out{};
  for (std::size_t i = 0; i < cs.size(); ++i) out[i] = {static_cast<std::uint16_t>(cs[i].raw), cs[i].value};
  std::sort(out.begin(), out.end(), [](const CodeEntry& a, const CodeEntry& b) { return a.code < b.code; });
  return out;
}();

// Without this check the 16-bit cast above could fold 0x10001 onto code 1.
static_assert(
    [] {
      for (const auto& c : EnumTraits<KVXCommandType>::cases) {
        if (c.raw < 0 || c.raw > 0xFFFF || static_cast<std::int64_t>(c.value) != c.raw) return false;
      }
      return true;
    }(),
    "every command type code is its enumerator's value and fits 16 bits");

}  // namespace

std::optional<KVXCommandType> commandTypeOfCode(std::uint16_t code) {
  const auto it = std::lower_bound(kSortedCodes.begin(), kSortedCodes.end(), code,
                                   [](const CodeEntry& e, std::uint16_t c) { return e.code < c; });
  // An unknown code lands on the next larger entry or on the end.
  if (it == kSortedCodes.end() || it->code != code) return std::nullopt;
  return it->type;
}

}  // namespace dizodi::detail
