#include "dizodi/platform/log.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dizodi/core/json.h"

namespace dizodi {
namespace {

void writeToStderr(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

// The handler runs outside the lock, one line at a time: a thread that finds
// another inside the handler waits its turn, and a line the handler logs
// itself waits until the handler returns, then goes to the handler current
// by then.
struct LogState {
  std::mutex mutex;  // guards the members below
  std::shared_ptr<const LogHandler> handler = std::make_shared<const LogHandler>(writeToStderr);
  std::thread::id inside;          // the thread running the handler, if any
  std::condition_variable turn;    // the handler is free again
  std::deque<std::string> nested;  // lines the handler logged, in order
};

LogState& state() {
  static LogState s;
  return s;
}

// Calls the current handler with `line` (the lock released meanwhile).
void deliver(std::unique_lock<std::mutex>& lock, std::string_view line) {
  auto handler = state().handler;  // kept alive even if it replaces itself
  lock.unlock();
  if (*handler) (*handler)(line);
  lock.lock();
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
  auto& s = state();
  std::unique_lock lock(s.mutex);
  const auto self = std::this_thread::get_id();
  if (s.inside == self) {
    s.nested.emplace_back(line);
    return;
  }
  s.turn.wait(lock, [&] { return s.inside == std::thread::id(); });
  s.inside = self;
  // Frees the handler for the next thread however the calls below end.
  struct Release {
    LogState& s;
    std::unique_lock<std::mutex>& lock;
    ~Release() {
      if (!lock.owns_lock()) lock.lock();
      s.nested.clear();
      s.inside = std::thread::id();
      s.turn.notify_one();
    }
  } release{s, lock};
  deliver(lock, line);
  while (!s.nested.empty()) {
    const std::string next = std::move(s.nested.front());
    s.nested.pop_front();
    deliver(lock, next);
  }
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
