#include "dizodi/platform/log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "dizodi/core/json.h"

namespace dizodi {
namespace {

void writeToStderr(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

struct LogState {
  std::mutex mutex;  // guards `handler` and serialises lines
  std::shared_ptr<const LogHandler> handler = std::make_shared<const LogHandler>(writeToStderr);
};

LogState& state() {
  static LogState s;
  return s;
}

}  // namespace

void setLogHandler(LogHandler handler) {
  auto h = std::make_shared<const LogHandler>(std::move(handler));
  std::lock_guard lock(state().mutex);
  state().handler = std::move(h);
}

void resetLogHandler() { setLogHandler(writeToStderr); }

void logLine(std::string_view line) {
  // Every line carries the library's marker, whichever part wrote it.
  if (!line.starts_with("DIZodi")) return logLine(std::string("DIZodi: ").append(line));
  std::lock_guard lock(state().mutex);
  if (*state().handler) (*state().handler)(line);
}

}  // namespace dizodi

namespace dizodi::json {

void logLenientDrop(const char* record, std::string_view key, const DecodeError& e) {
  std::string line = "DIZodi: ";
  line += record;
  line += ": ignored the value of \"";
  line += key;
  line += "\" (";
  line += e.reason();
  line += ")";
  logLine(line);
}

}  // namespace dizodi::json
