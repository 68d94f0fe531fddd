#pragma once
// The bytes the process holds on its heap right now, for tests that show
// memory stays flat. Under a sanitizer its allocator is asked (the C library's
// counters then see nothing).
#include <cstddef>

namespace dizodi::test {

std::size_t heapInUse();

}  // namespace dizodi::test
