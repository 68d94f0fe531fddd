#pragma once
// When the loaded product-model id lists last changed.
#include <cstdint>

namespace dizodi::device {

// Changes whenever the id lists are loaded: what was worked out from
// getListProductIdOf holds while this stays the same.
std::uint64_t productIdsVersion();

}  // namespace dizodi::device
