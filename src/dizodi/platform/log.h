#pragma once
// The library's one logging function. Lines are plain text with the library's
// markers ("DIZodi: ..."); no line ever carries a secret. The app may redirect
// them; by default they go to stderr.
#include <functional>
#include <string_view>

namespace dizodi {

using LogHandler = std::function<void(std::string_view line)>;

// Replaces the log handler (thread-safe). An empty handler silences the library;
// resetLogHandler() goes back to stderr. The handler may be called from any of
// the library's threads, one line at a time. It may log, replace or reset the
// handler from inside: a line it logs goes, once it returns, to the handler
// current then.
void setLogHandler(LogHandler handler);
void resetLogHandler();

// Writes one line through the current handler.
void logLine(std::string_view line);

}  // namespace dizodi
