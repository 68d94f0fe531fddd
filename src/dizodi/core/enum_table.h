#pragma once
// Raw-value tables for the library's enumerations.
//
// Every enumeration whose cases carry a wire or JSON raw value specialises
// dizodi::EnumTraits with a constexpr table of its cases in declaration order:
//
//   template <> struct dizodi::EnumTraits<KVXSystemTarget> {
//     using Raw = std::string_view;
//     static constexpr std::array cases{
//         dizodi::EnumCase<KVXSystemTarget, Raw>{KVXSystemTarget::CLIENT, "default", "CLIENT"},
//         ...};
//   };
//
// and then gets, for free: fromRawValue<E>(raw), rawValue(e), caseName(e),
// allCases<E>(), and JSON coding through the checked JSON layer (an unknown raw
// value fails the decode, as for any other wrongly typed value).
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace dizodi {

template <class E, class RawT>
struct EnumCase {
  E value;
  RawT raw;
  std::string_view name;
};

template <class E>
struct EnumTraits;  // specialised per enumeration

template <class E>
concept RawEnum = requires {
  EnumTraits<E>::cases;
};

template <RawEnum E>
using RawOf = typename EnumTraits<E>::Raw;

// All cases, in declaration order.
template <RawEnum E>
constexpr const auto& allCases() {
  return EnumTraits<E>::cases;
}

// The case with this raw value, or nothing when no case has it.
template <RawEnum E>
constexpr std::optional<E> fromRawValue(const RawOf<E>& raw) {
  for (const auto& c : EnumTraits<E>::cases) {
    if (c.raw == raw) return c.value;
  }
  return std::nullopt;
}

// Integer-backed enumerations can be looked up from any integer type; a value
// outside the raw type's range names no case.
template <RawEnum E, class I>
requires(std::is_integral_v<RawOf<E>>&& std::is_integral_v<I> && !std::is_same_v<I, RawOf<E>> &&
         !std::is_same_v<I, bool>) constexpr std::optional<E> fromRawValue(I raw) {
  if (!std::in_range<RawOf<E>>(raw)) return std::nullopt;
  return fromRawValue<E>(static_cast<RawOf<E>>(raw));
}

// The case with this name, as spelled in the table (for data files that name cases).
template <RawEnum E>
constexpr std::optional<E> fromCaseName(std::string_view name) {
  for (const auto& c : EnumTraits<E>::cases) {
    if (c.name == name) return c.value;
  }
  return std::nullopt;
}

template <RawEnum E>
constexpr RawOf<E> rawValue(E e) {
  for (const auto& c : EnumTraits<E>::cases) {
    if (c.value == e) return c.raw;
  }
  return RawOf<E>{};  // unreachable for a declared case
}

template <RawEnum E>
constexpr std::string_view caseName(E e) {
  for (const auto& c : EnumTraits<E>::cases) {
    if (c.value == e) return c.name;
  }
  return {};
}

// Position of a case in declaration order (for enumerations compared by order).
template <RawEnum E>
constexpr std::size_t caseIndex(E e) {
  const auto& cs = EnumTraits<E>::cases;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (cs[i].value == e) return i;
  }
  return cs.size();
}

}  // namespace dizodi
