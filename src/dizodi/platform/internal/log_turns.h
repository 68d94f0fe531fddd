#pragma once
// What the log's turns look like from outside, for tests that make threads
// meet at the handler or read what it was given.
#include <cstddef>

namespace dizodi::detail {

// Lines that may wait for the handler before a thread that logs waits for room.
constexpr std::size_t kWaitingLogLines = 1024;
// Lines of other threads one turn at the handler delivers before it hands
// the turn to a thread that waits.
constexpr std::size_t kLogLinesPerTurn = 8192;

// Lines waiting now for the handler: queued behind the thread that holds
// the turn, or held by a thread waiting for room.
std::size_t linesWaitingToLog();

// Returns once every line queued before the call has been delivered (at
// once on the thread that holds the turn, which delivers them itself).
void waitForQueuedLogLines();

}  // namespace dizodi::detail
