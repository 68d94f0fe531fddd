#include "dizodi/platform/log.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dizodi/core/json.h"
#include "dizodi/core/library_mutex.h"
#include "dizodi/platform/internal/log_turns.h"

namespace dizodi {
namespace {

// Waits on `cv` until `ready()`, the lock released meanwhile (and not
// counted as held while it is).
template <class Ready>
void waitForTurn(std::condition_variable& cv, std::unique_lock<detail::LibraryMutex>& lock, Ready ready) {
#ifdef DIZODI_CHECK_LOCKS
  detail::countLibraryLock(-1);
  std::unique_lock<std::mutex> native(lock.mutex()->native(), std::adopt_lock);
  cv.wait(native, ready);
  native.release();
  detail::countLibraryLock(1);
#else
  cv.wait(lock, ready);
#endif
}

void writeToStderr(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

// The handler runs outside the lock, one line at a time. Threads take their
// turns in the order they came (a ticket each), so none waits longer than the
// turns of those before it; a turn that ends wakes the one thread whose turn
// comes next, none of the others. A line the handler logs itself waits until
// the handler returns, then goes to the handler current by then; what the
// handler logs while handling those is dropped, so one turn ends whatever it
// logs.
struct LogState {
  // A thread waiting for its turn, woken alone when its ticket is served.
  struct Waiter {
    std::uint64_t ticket;
    std::condition_variable* turn;
  };
  detail::LibraryMutex mutex;  // guards the members below
  std::shared_ptr<const LogHandler> handler = std::make_shared<const LogHandler>(writeToStderr);
  std::uint64_t nextTicket = 0;    // the ticket the next thread takes
  std::uint64_t serving = 0;       // the ticket whose turn it is
  std::deque<Waiter> waiters;      // in the order of their tickets
  std::thread::id inside;          // the thread running the handler, if any
  bool replaying = false;          // the handler runs for a line it logged itself
  std::deque<std::string> nested;  // lines the handler logged, in order
  std::uint64_t dropped = 0;
  bool saidThrow = false;
  bool saidFeed = false;
};

LogState& state() {
  // Never destroyed: the library's threads may log until the process ends,
  // after the statics of the program's own files are gone.
  static auto* s = new LogState();
  return *s;
}

// Counts a dropped line; the first of its kind is said on stderr, past any
// handler (which is the cause).
void drop(bool& said, const char* why) {
  auto& s = state();
  ++s.dropped;
  if (said) return;
  said = true;
  std::fprintf(stderr, "DIZodi: %s; the line was dropped (said once; dizodi::droppedLogLines() counts them)\n", why);
}

// Calls the current handler with `line` (the lock released meanwhile). The
// handler is kept alive until it returns, even if it replaces itself, and is
// let go before the lock is taken again: what it held may log as it goes.
void deliver(std::unique_lock<detail::LibraryMutex>& lock, std::string_view line) {
  bool threw = false;
  {
    auto handler = state().handler;
    lock.unlock();
    detail::checkNoLibraryLockHeld("the log handler");
    try {
      if (*handler) (*handler)(line);
    } catch (...) {
      threw = true;
    }
  }
  lock.lock();
  if (threw) drop(state().saidThrow, "the log handler threw");
}

}  // namespace

void setLogHandler(LogHandler handler) {
  auto h = std::make_shared<const LogHandler>(std::move(handler));
  std::unique_lock lock(state().mutex);
  state().handler.swap(h);
  lock.unlock();  // the handler replaced goes outside the lock: what it held may log
}

void resetLogHandler() { setLogHandler(writeToStderr); }

void logLine(std::string_view line) {
  // Every line carries the library's marker, whichever part wrote it.
  if (!line.starts_with("DIZodi")) return logLine(std::string("DIZodi: ").append(line));
  auto& s = state();
  std::unique_lock lock(s.mutex);
  const auto self = std::this_thread::get_id();
  if (s.inside == self) {
    if (s.replaying) return drop(s.saidFeed, "the log handler logged while handling a line of its own");
    s.nested.emplace_back(line);
    return;
  }
  const auto ticket = s.nextTicket;
  if (s.serving == ticket) {
    ++s.nextTicket;
  } else {
    std::condition_variable turn;
    s.waiters.push_back({ticket, &turn});  // when this throws, no ticket was taken
    ++s.nextTicket;
    waitForTurn(turn, lock, [&] { return s.serving == ticket; });
    // Those before it left the front each when its turn came.
    s.waiters.pop_front();
  }
  s.inside = self;
  // Hands the turn on however the calls below end: the next ticket's thread
  // is woken (under the lock, as its condition lives on its own stack).
  struct Release {
    LogState& s;
    std::unique_lock<detail::LibraryMutex>& lock;
    ~Release() {
      if (!lock.owns_lock()) lock.lock();
      s.nested.clear();
      s.replaying = false;
      s.inside = std::thread::id();
      ++s.serving;
      if (!s.waiters.empty() && s.waiters.front().ticket == s.serving) s.waiters.front().turn->notify_one();
    }
  } release{s, lock};
  deliver(lock, line);
  s.replaying = true;
  while (!s.nested.empty()) {
    const std::string next = std::move(s.nested.front());
    s.nested.pop_front();
    deliver(lock, next);
  }
}

std::uint64_t droppedLogLines() {
  std::lock_guard lock(state().mutex);
  return state().dropped;
}

std::size_t detail::threadsWaitingToLog() {
  std::lock_guard lock(state().mutex);
  return state().waiters.size();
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
