/*
 * Holds tasks and timers until a test pumps them, on a clock that only advance() moves. post() may
 * be called from another thread and wakes runUntil(), while postAfter() files timers by deadline
 * for advance() to fire. The state sits in a Core behind one mutex, and tasks run with it
 * unlocked, so they may post and cancel.
 */
#include "support/manual_scheduler.h"

namespace dizodi::test {

void ManualScheduler::post(Task task) {
  {
    std::lock_guard lock(core_->mutex);
    core_->ready.push_back(std::move(task));
  }
  core_->cv.notify_all();
}

platform::TimerHandle ManualScheduler::postAfter(Clock::duration delay, Task task) {
  auto state = std::make_shared<platform::detail::TimerState>();
  Key key;
  {
    std::lock_guard lock(core_->mutex);
    if (delay < Clock::duration::zero()) delay = Clock::duration::zero();
    // The sequence number makes each key unique, so a cancel removes just its own timer, and equal
    // deadlines fire in the order posted.
    key = Key(core_->now + delay, core_->seq++);
    core_->timers.emplace(key, guarded(state, std::move(task)));
  }
  // The hook holds the Core weakly, so a handle that outlives the queue finds nothing to cancel.
  setRelease(*state, [weak = std::weak_ptr<Core>(core_), key] {
    auto core = weak.lock();
    if (!core) return;
    Task dropped;  // destroyed outside the lock: its captures may cancel timers too
    std::lock_guard lock(core->mutex);
    if (auto it = core->timers.find(key); it != core->timers.end()) {
      dropped = std::move(it->second);
      core->timers.erase(it);
    }
  });
  return platform::TimerHandle(std::move(state));
}

platform::Scheduler::Clock::time_point ManualScheduler::now() const {
  std::lock_guard lock(core_->mutex);
  return core_->now;
}

// The runner is set when a task is taken and stays set after the task returns; before the first
// task it matches no thread.
bool ManualScheduler::isCurrent() const {
  std::lock_guard lock(core_->mutex);
  return core_->runner == std::this_thread::get_id();
}

std::size_t ManualScheduler::runReady() {
  std::size_t n = 0;
  for (;;) {
    Task t;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->ready.empty() || core_->paused) return n;
      t = std::move(core_->ready.front());
      core_->ready.pop_front();
      core_->runner = std::this_thread::get_id();
    }
    t();
    ++n;
  }
}

// With the clock at 0 and timers at 10 and 30, advance(20) fires the first at 10 and stops at 20.
// If that timer posts another with a delay of 5, it is due at 15 and fires in the same call.
void ManualScheduler::advance(Clock::duration d) {
  Clock::time_point target;
  {
    std::lock_guard lock(core_->mutex);
    target = core_->now + d;
  }
  runReady();
  for (;;) {
    Task t;
    {
      std::lock_guard lock(core_->mutex);
      // A task may have paused the queue; the clock then stays at the last deadline fired.
      if (core_->paused) return;
      auto it = core_->timers.begin();
      if (it == core_->timers.end() || it->first.first > target) break;
      core_->now = it->first.first;
      t = std::move(it->second);
      core_->timers.erase(it);
      core_->runner = std::this_thread::get_id();
    }
    t();
    runReady();
  }
  {
    std::lock_guard lock(core_->mutex);
    if (core_->paused) return;
    core_->now = target;
  }
  runReady();
}

void ManualScheduler::pause(bool paused) {
  std::lock_guard lock(core_->mutex);
  core_->paused = paused;
}

// Does not move the clock, so timers do not fire here. Only a posted task ends the wait early; a
// condition that changes without one is seen at the timeout, after a last pump.
bool ManualScheduler::runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout) {
  auto deadline = std::chrono::steady_clock::now() + realTimeout;
  for (;;) {
    runReady();
    if (done()) return true;
    std::unique_lock lock(core_->mutex);
    if (!core_->cv.wait_until(lock, deadline, [this] { return !core_->ready.empty(); })) {
      lock.unlock();
      runReady();
      return done();
    }
  }
}

std::size_t ManualScheduler::pendingTimers() const {
  std::lock_guard lock(core_->mutex);
  return core_->timers.size();
}

void ManualScheduler::discard() {
  for (;;) {
    std::deque<Task> ready;
    std::multimap<Key, Task> timers;
    {
      std::lock_guard lock(core_->mutex);
      ready.swap(core_->ready);
      timers.swap(core_->timers);
    }
    if (ready.empty() && timers.empty()) return;
    // Released here, unlocked: what they hold may post again.
  }
}

ScopedManualQueue::ScopedManualQueue() : queue_(std::make_shared<ManualScheduler>()) {
  platform::setLibraryQueue(queue_);
}

ScopedManualQueue::~ScopedManualQueue() {
  platform::setLibraryQueue(nullptr);
  // What is left unrun goes with the scope: a task may hold an object that
  // holds the queue (a service let go on it, say).
  queue_->discard();
}

}  // namespace dizodi::test
