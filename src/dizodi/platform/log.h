#pragma once
// The library's one logging function. Lines are plain text with the library's
// markers ("DIZodi: ..."); no line ever carries a secret. The app may redirect
// them; by default they go to stderr.
#include <cstdint>
#include <functional>
#include <string_view>

namespace dizodi {

using LogHandler = std::function<void(std::string_view line)>;

// Replaces the log handler (thread-safe). An empty handler silences the library;
// resetLogHandler() goes back to stderr. The handler may be called from any of
// the library's threads, one line at a time, threads taking their turns in the
// order they came.
//
// From inside, the handler may replace or reset the handler and may log: a
// line it logs goes, once it returns, to the handler current then. A line it
// logs while handling such a line of its own is dropped, so a handler that
// logs for every line it gets still returns. What the handler throws stays
// in logLine: that line is dropped. Dropped lines are counted, and the first
// of each kind is said on stderr. The handler must not wait for another
// thread that logs.
void setLogHandler(LogHandler handler);
void resetLogHandler();

// Writes one line through the current handler. Never throws what the handler
// throws.
void logLine(std::string_view line);

// The lines dropped so far because the handler threw, or because it logged
// while handling a line it had logged itself.
std::uint64_t droppedLogLines();

}  // namespace dizodi
