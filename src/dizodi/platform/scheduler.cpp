/*
 * Settles the race between a delayed task and its cancellation, and holds the process-wide queue.
 * Task and cancel both exchange one shared flag, and only the first to do so goes on. The default
 * queue is kept apart from the slot in use, so the exit hook can stop it even after another was
 * installed.
 */
#include "dizodi/platform/scheduler.h"

#include <asio/error.hpp>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "dizodi/core/library_mutex.h"
#include "dizodi/platform/queue/internal/asio_scheduler.h"
#include "dizodi/platform/tls/openssl_init.h"

namespace dizodi::platform {

void TimerHandle::cancel() {
  if (!state_ || state_->done.exchange(true)) return;
  // Moved out under the mutex but called after unlocking, since it runs the queue's own code.
  std::function<void()> release;
  {
    std::lock_guard lock(state_->mutex);
    release = std::move(state_->release);
  }
  if (release) release();
}

Scheduler::Task Scheduler::guarded(const std::shared_ptr<detail::TimerState>& state, Task task) {
  return [state, task = std::move(task)] {
    if (state->done.exchange(true)) return;
    {
      std::lock_guard lock(state->mutex);
      state->release = nullptr;
    }
    task();
  };
}

void Scheduler::setRelease(detail::TimerState& state, std::function<void()> release) {
  std::lock_guard lock(state.mutex);
  // A short delay may fire before this call; a release stored then would never be cleared.
  if (!state.done.load()) state.release = std::move(release);
}

namespace {
dizodi::detail::LibraryMutex& queueMutex() {
  static dizodi::detail::LibraryMutex m;
  return m;
}
std::shared_ptr<Scheduler>& queueSlot() {
  // Never destroyed: the library queue outlives every static that its tasks use.
  static auto* slot = new std::shared_ptr<Scheduler>();
  return *slot;
}

// The default queue is stopped at exit, before the statics its tasks may use
// (Asio's error categories among them) are destroyed.
std::shared_ptr<AsioScheduler>& defaultQueue() {
  static auto* q = new std::shared_ptr<AsioScheduler>();
  return *q;
}

void stopDefaultQueueAtExit() {
  std::shared_ptr<AsioScheduler> q;
  {
    std::lock_guard lock(queueMutex());
    q = defaultQueue();
  }
  // Shutdown waits for the running task, so it is skipped when that task itself called exit.
  if (q && !q->isCurrent()) q->shutdown();
}

}  // namespace

std::shared_ptr<Scheduler> libraryQueue() {
  std::lock_guard lock(queueMutex());
  auto& slot = queueSlot();
  // Also empty after a null queue was installed; the existing default is then reused and the hook
  // not registered twice.
  if (!slot) {
    auto& def = defaultQueue();
    if (!def) {
      (void)asio::system_category();
      (void)asio::error::get_misc_category();
      def = std::make_shared<AsioScheduler>();
      initialiseOpenSsl();  // its clean-up then runs after this hook
      std::atexit(stopDefaultQueueAtExit);
    }
    slot = def;
  }
  return slot;
}

void setLibraryQueue(std::shared_ptr<Scheduler> queue) {
  std::shared_ptr<Scheduler> old;
  {
    std::lock_guard lock(queueMutex());
    old = std::exchange(queueSlot(), std::move(queue));
  }
  // `old` is released here, outside the lock.
}

Scheduler::Clock::duration secondsToDuration(double seconds) {
  // Written as a negation because comparisons with not-a-number are false.
  if (!(seconds > 0)) return Scheduler::Clock::duration::zero();
  // 3,153,600,000 seconds is about 3.15e18 nanoseconds, within a signed 64-bit count (about
  // 9.22e18).
  constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
  seconds = std::fmin(seconds, kMaxSeconds);
  return std::chrono::duration_cast<Scheduler::Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace dizodi::platform
