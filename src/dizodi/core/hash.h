#pragma once
// Hashing of the records that are equal by one optional id: an absent id
// hashes to a fixed marker, a present one to a presence marker mixed with the
// text, so equal records hash alike.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace dizodi {

inline std::size_t hashOptionalText(const std::optional<std::string>& text) {
  constexpr std::size_t kAbsent = 0x9e3779b97f4a7c15ull & static_cast<std::size_t>(-1);
  if (!text) return kAbsent;
  return std::hash<std::string>{}(*text) ^ (kAbsent >> 1);
}

}  // namespace dizodi
