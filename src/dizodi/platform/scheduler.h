#pragma once
// The library queue: one serial queue on which all library state lives and
// changes, with delayed tasks that can be cancelled. The default runs an Asio
// io_context on one thread the library owns; tests install a manual clock in
// which time moves only when the test advances it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "dizodi/core/library_mutex.h"

namespace dizodi::platform {

namespace detail {
struct TimerState {
  std::atomic<bool> done{false};  // fired or cancelled
  // Set by the queue: drops what the queue holds for the task (the task and
  // its captures). The first cancel runs it, so a cancelled task holds no
  // memory until its deadline.
  dizodi::detail::LibraryMutex mutex;
  std::function<void()> release;
};
}  // namespace detail

// Handle of a delayed task. Cancelling is thread-safe and idempotent; a task
// cancelled before it starts never runs, and the queue lets go of it at once.
// Copies refer to the same task; dropping the handle does not cancel it.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<detail::TimerState> s) : state_(std::move(s)) {}
  void cancel();
  // True while the task is scheduled and neither fired nor cancelled.
  bool pending() const { return state_ && !state_->done.load(); }

 private:
  std::shared_ptr<detail::TimerState> state_;
};

class Scheduler {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  virtual ~Scheduler() = default;
  // Runs `task` on the queue, after every task posted before it.
  virtual void post(Task task) = 0;
  // Runs `task` on the queue once `delay` has passed on this queue's clock.
  virtual TimerHandle postAfter(Clock::duration delay, Task task) = 0;
  // The queue's clock.
  virtual Clock::time_point now() const = 0;
  // True when called from a task running on this queue.
  virtual bool isCurrent() const = 0;

 protected:
  // Wraps a task so it runs only if not cancelled; marks the state done.
  static Task guarded(const std::shared_ptr<detail::TimerState>& state, Task task);
  // Installs what a cancel of `state` runs to drop the queued task.
  static void setRelease(detail::TimerState& state, std::function<void()> release);
};

// The library queue of the process: an AsioScheduler made on first use unless
// one was installed. Installing replaces it for everything that asks afterwards.
std::shared_ptr<Scheduler> libraryQueue();
void setLibraryQueue(std::shared_ptr<Scheduler> queue);

// Seconds (as the public APIs take them) to the clock's duration; negative or
// not-a-number counts as zero, huge values are capped at about a century.
Scheduler::Clock::duration secondsToDuration(double seconds);

}  // namespace dizodi::platform
