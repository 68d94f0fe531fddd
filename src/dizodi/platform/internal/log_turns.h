#pragma once
// What the log's turns look like from outside, for tests that make threads
// meet at the handler.
#include <cstddef>

namespace dizodi::detail {

// Threads waiting now for their turn at the log handler.
std::size_t threadsWaitingToLog();

}  // namespace dizodi::detail
