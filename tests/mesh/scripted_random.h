#pragma once
// A random source for the mesh stores that answers the given numbers in turn,
// then nothing.
#include <cstdint>
#include <memory>
#include <vector>

#include "dizodi/mesh/internal/store/sequence_store.h"

namespace dizodi::mesh::test {

inline store::RandomNumbers scriptedRandom(std::vector<std::uint32_t> numbers) {
  auto next = std::make_shared<std::size_t>(0);
  return [numbers = std::move(numbers), next]() -> std::optional<std::uint32_t> {
    if (*next >= numbers.size()) return std::nullopt;
    return numbers[(*next)++];
  };
}

}  // namespace dizodi::mesh::test
