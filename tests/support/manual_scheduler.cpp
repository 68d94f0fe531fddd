#include "support/manual_scheduler.h"

namespace dizodi::test {

void ManualScheduler::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
  }
  cv_.notify_all();
}

platform::TimerHandle ManualScheduler::postAfter(Clock::duration delay, Task task) {
  auto state = std::make_shared<platform::detail::TimerState>();
  std::lock_guard lock(mutex_);
  if (delay < Clock::duration::zero()) delay = Clock::duration::zero();
  timers_.emplace(std::make_pair(now_ + delay, seq_++), Timer{guarded(state, std::move(task)), state});
  return platform::TimerHandle(std::move(state));
}

platform::Scheduler::Clock::time_point ManualScheduler::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualScheduler::isCurrent() const {
  std::lock_guard lock(mutex_);
  return runner_ == std::this_thread::get_id();
}

std::size_t ManualScheduler::runReady() {
  std::size_t n = 0;
  for (;;) {
    Task t;
    {
      std::lock_guard lock(mutex_);
      if (ready_.empty()) return n;
      t = std::move(ready_.front());
      ready_.pop_front();
      runner_ = std::this_thread::get_id();
    }
    t();
    ++n;
  }
}

void ManualScheduler::advance(Clock::duration d) {
  Clock::time_point target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + d;
  }
  runReady();
  for (;;) {
    Task t;
    {
      std::lock_guard lock(mutex_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first.first > target) break;
      now_ = it->first.first;
      t = std::move(it->second.task);
      timers_.erase(it);
      runner_ = std::this_thread::get_id();
    }
    t();
    runReady();
  }
  {
    std::lock_guard lock(mutex_);
    now_ = target;
  }
  runReady();
}

bool ManualScheduler::runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout) {
  auto deadline = std::chrono::steady_clock::now() + realTimeout;
  for (;;) {
    runReady();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [this] { return !ready_.empty(); })) {
      lock.unlock();
      runReady();
      return done();
    }
  }
}

std::size_t ManualScheduler::pendingTimers() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [k, t] : timers_) {
    if (auto s = t.state.lock(); s && !s->done.load()) ++n;
  }
  return n;
}

ScopedManualQueue::ScopedManualQueue() : queue_(std::make_shared<ManualScheduler>()) {
  platform::setLibraryQueue(queue_);
}

ScopedManualQueue::~ScopedManualQueue() { platform::setLibraryQueue(nullptr); }

}  // namespace dizodi::test
