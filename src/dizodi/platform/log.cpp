#include "dizodi/platform/log.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/json.h"
#include "dizodi/core/library_mutex.h"
#include "dizodi/platform/internal/log_turns.h"

namespace dizodi {
namespace {

using detail::kLogLinesPerTurn;
using detail::kWaitingLogLines;

// Waits on `cv` until `ready()`, the lock released meanwhile (and not
// counted as held while it is).
template <class Ready>
void waitFor(std::condition_variable& cv, std::unique_lock<detail::LibraryMutex>& lock, Ready ready) {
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

// The handler runs outside the lock, one line at a time, on the thread that
// holds the turn. A thread whose line comes while another holds it leaves
// the line in the queue and returns; the thread holding the turn delivers
// the queue's lines in the order they came before it lets the turn go. A
// thread waits only when the queue is full, or when the turn has delivered
// its share of other threads' lines: then the turn goes to the first thread
// that waits, which delivers what is left before its own line. A line the
// handler logs itself waits until the handler returns, then goes to the
// handler current by then; what the handler logs while handling those is
// dropped, so each line's delivery ends whatever the handler logs.
struct LogState {
  // A thread waiting for room in the queue or for the turn.
  struct Waiter {
    enum class Outcome { waiting, queued, turn };
    std::string_view line;
    std::condition_variable* wake;
    Outcome outcome = Outcome::waiting;
  };
  detail::LibraryMutex mutex;  // guards the members up to `dropped`
  std::shared_ptr<const LogHandler> handler = std::make_shared<const LogHandler>(writeToStderr);
  std::atomic<std::uint64_t> handlerVersion{1};  // changed with `handler`, read without the lock
  bool busy = false;                             // a thread holds the turn
  std::vector<std::string> queue;                // its first `queued` hold lines, in the order they came
  std::size_t queued = 0;
  std::size_t served = 0;       // lines of other threads the turn has taken
  std::deque<Waiter*> waiters;  // in the order they came
  std::uint64_t accepted = 0;   // lines ever queued
  std::uint64_t delivered = 0;  // of those, lines ever delivered
  int flushing = 0;             // threads waiting for `delivered`
  std::condition_variable deliveredMore;
  std::uint64_t dropped = 0;
  bool saidThrow = false;
  bool saidFeed = false;
  // Only the thread holding the turn touches these.
  std::vector<std::string> batch;  // the lines it delivers now (kept for their room)
  std::deque<std::string> nested;  // lines the handler logged, in order
  bool replaying = false;          // the handler runs for a line it logged itself
};

// Whether this thread holds the turn (and the handler may run on it).
thread_local bool holdsTurn = false;

LogState& state() {
  // Never destroyed: the library's threads may log until the process ends,
  // after the statics of the program's own files are gone.
  static auto* s = new LogState();
  return *s;
}

// Counts a dropped line; the first of its kind is said on stderr, past any
// handler (which is the cause). Takes the lock.
void drop(bool LogState::*said, const char* why) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  ++s.dropped;
  if (s.*said) return;
  s.*said = true;
  std::fprintf(stderr, "DIZodi: %s; the line was dropped (said once; dizodi::droppedLogLines() counts them)\n", why);
}

void enqueue(LogState& s, std::string_view line) {
  if (s.queued < s.queue.size()) {
    s.queue[s.queued].assign(line);
  } else {
    s.queue.emplace_back(line);
  }
  ++s.queued;
  ++s.accepted;
}

// Lets waiting threads' lines into the queue, in the order they came, while
// there is room and the turn has not delivered its share.
void admitWaiters(LogState& s) {
  while (!s.waiters.empty() && s.queued < kWaitingLogLines && s.served < kLogLinesPerTurn) {
    auto* w = s.waiters.front();
    s.waiters.pop_front();
    enqueue(s, w->line);
    w->outcome = LogState::Waiter::Outcome::queued;
    w->wake->notify_one();  // under the lock: the condition lives on the waiter's stack
  }
}

// The handler as this turn knows it: a copy, taken again only when the
// handler changed, so that delivering a line needs no lock. The copy keeps
// a handler alive while it runs, even one that replaces itself, and is let
// go as soon as the handler changed: what it held may log as it goes.
class Turn {
 public:
  // Under the lock.
  explicit Turn(LogState& s) : s_(s), handler_(s.handler), version_(s.handlerVersion.load()) {}

  // Delivers `line`, then the lines the handler logged meanwhile.
  void deliver(std::string_view line) {
    deliverOne(line);
    replayNested();
  }

  // Under the lock: true, and the copy let go, when it is the current
  // handler (so letting it go destroys nothing). Otherwise the caller lets
  // go of it by letGo(), outside the lock.
  bool releaseIfCurrent() {
    if (handler_ && version_ != s_.handlerVersion.load(std::memory_order_relaxed)) return false;
    handler_.reset();
    return true;
  }

  // Lets go of a handler replaced meanwhile, delivering what that logs.
  void letGo() {
    handler_.reset();
    version_ = 0;
    replayNested();
  }

 private:
  void deliverOne(std::string_view line) {
    if (s_.handlerVersion.load(std::memory_order_acquire) != version_) refresh();
    detail::checkNoLibraryLockHeld("the log handler");
    bool threw = false;
    try {
      if (*handler_) (*handler_)(line);
    } catch (...) {
      threw = true;
    }
    if (s_.handlerVersion.load(std::memory_order_acquire) != version_) handler_.reset();
    if (threw) drop(&LogState::saidThrow, "the log handler threw");
  }

  void replayNested() {
    s_.replaying = true;
    while (!s_.nested.empty()) {
      const std::string next = std::move(s_.nested.front());
      s_.nested.pop_front();
      deliverOne(next);
    }
    s_.replaying = false;
  }

  void refresh() {
    std::shared_ptr<const LogHandler> old;  // let go after the lock
    std::lock_guard lock(s_.mutex);
    old = std::exchange(handler_, s_.handler);
    version_ = s_.handlerVersion.load(std::memory_order_relaxed);
  }

  LogState& s_;
  std::shared_ptr<const LogHandler> handler_;
  std::uint64_t version_;
};

// Delivers `own` (after the lines queued, when `queueFirst`), then the
// queue, until it is empty or the turn has delivered its share and a thread
// waits. Called with the lock held and the turn taken; returns with the
// turn let go or handed on.
void holdTurn(std::unique_lock<detail::LibraryMutex>& lock, std::string_view own, bool queueFirst) {
  auto& s = state();
  holdsTurn = true;
  s.served = 0;
  s.nested.clear();
  s.replaying = false;
  Turn turn(s);
  // Lets the turn go however the calls below end: to the first thread that
  // waits, if any, otherwise to whoever comes next.
  struct Release {
    LogState& s;
    std::unique_lock<detail::LibraryMutex>& lock;
    ~Release() {
      if (!lock.owns_lock()) lock.lock();
      holdsTurn = false;
      if (s.waiters.empty()) {
        s.busy = false;
      } else {
        auto* next = s.waiters.front();
        s.waiters.pop_front();
        next->outcome = LogState::Waiter::Outcome::turn;
        next->wake->notify_one();
      }
      lock.unlock();
    }
  } release{s, lock};
  if (queueFirst) {
    enqueue(s, own);
  } else {
    lock.unlock();
    turn.deliver(own);
    lock.lock();
  }
  for (;;) {
    if (s.queued == 0) admitWaiters(s);
    const bool handOver = s.served >= kLogLinesPerTurn && !s.waiters.empty();
    if (s.queued == 0 || handOver) {
      if (turn.releaseIfCurrent()) return;
      lock.unlock();
      turn.letGo();
      lock.lock();
      continue;
    }
    std::swap(s.queue, s.batch);
    const auto n = std::exchange(s.queued, 0);
    s.served += n;
    admitWaiters(s);
    lock.unlock();
    for (std::size_t i = 0; i < n; ++i) turn.deliver(s.batch[i]);
    lock.lock();
    s.delivered += n;
    if (s.flushing > 0) s.deliveredMore.notify_all();
  }
}

}  // namespace

void setLogHandler(LogHandler handler) {
  auto h = std::make_shared<const LogHandler>(std::move(handler));
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.handler.swap(h);
  s.handlerVersion.fetch_add(1, std::memory_order_release);
  lock.unlock();  // the handler replaced goes outside the lock: what it held may log
}

void resetLogHandler() { setLogHandler(writeToStderr); }

void logLine(std::string_view line) {
  // Every line carries the library's marker, whichever part wrote it.
  if (!line.starts_with("DIZodi")) return logLine(std::string("DIZodi: ").append(line));
  auto& s = state();
  if (holdsTurn) {
    // From inside the handler, or from what a handler let go held.
    if (s.replaying) return drop(&LogState::saidFeed, "the log handler logged while handling a line of its own");
    s.nested.emplace_back(line);
    return;
  }
  // Whichever thread delivers the line, the call that logs it holds no lock
  // of the library: it might have been the one to call the handler.
  detail::checkNoLibraryLockHeld("the log handler");
  std::unique_lock lock(s.mutex);
  if (s.busy) {
    if (s.waiters.empty() && s.queued < kWaitingLogLines && s.served < kLogLinesPerTurn) return enqueue(s, line);
    std::condition_variable wake;
    LogState::Waiter self{line, &wake};
    s.waiters.push_back(&self);  // when this throws, nothing waits
    waitFor(wake, lock, [&] { return self.outcome != LogState::Waiter::Outcome::waiting; });
    if (self.outcome == LogState::Waiter::Outcome::queued) return;
    // The turn was handed on to this thread, with the lines left in the queue.
  }
  s.busy = true;
  holdTurn(lock, line, s.queued > 0);  // lines left in the queue came first
}

std::uint64_t droppedLogLines() {
  std::lock_guard lock(state().mutex);
  return state().dropped;
}

std::size_t detail::linesWaitingToLog() {
  std::lock_guard lock(state().mutex);
  return state().queued + state().waiters.size();
}

void detail::waitForQueuedLogLines() {
  if (holdsTurn) return;
  auto& s = state();
  std::unique_lock lock(s.mutex);
  const auto target = s.accepted;
  ++s.flushing;
  waitFor(s.deliveredMore, lock, [&] { return s.delivered >= target; });
  --s.flushing;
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
