#pragma once
// A library queue for tests: tasks run on the test's thread when the test pumps
// the queue, and time moves only when the test advances it. Tasks posted from
// other threads (curl, mosquitto, sockets) wait until the test pumps.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "dizodi/platform/scheduler.h"

namespace dizodi::test {

class ManualScheduler final : public platform::Scheduler {
 public:
  ManualScheduler() = default;

  void post(Task task) override;
  platform::TimerHandle postAfter(Clock::duration delay, Task task) override;
  Clock::time_point now() const override;
  bool isCurrent() const override;

  // Runs ready tasks (and tasks they post) until none is left; returns how many ran.
  std::size_t runReady();
  // Moves the clock forward by `d`, running each due timer at its own deadline
  // in deadline order, with the ready tasks in between.
  void advance(Clock::duration d);
  // Pumps the queue until `done()` holds, waiting for tasks posted from other
  // threads; gives up after `realTimeout` of real time. Returns done().
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout = std::chrono::seconds(10));
  // Drops every task and timer without running it, as a killed process
  // would (and what those drop post in turn).
  void discard();
  // While paused, nothing runs and the clock stands: a process that died in
  // the middle of a task does nothing after that task (the task itself runs
  // to its end). Posts and timers are kept for when it goes on.
  void pause(bool paused);
  // Number of timers that are still pending (cancelled ones are gone).
  std::size_t pendingTimers() const;

 private:
  using Key = std::pair<Clock::time_point, std::uint64_t>;
  // Shared with the release hooks of the handles, which may outlive the queue.
  struct Core {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<Task> ready;
    std::multimap<Key, Task> timers;  // a cancelled timer is removed at once
    std::uint64_t seq = 0;
    Clock::time_point now{};  // starts at the clock's epoch
    std::thread::id runner;
    bool paused = false;
  };
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

// Installs a ManualScheduler as the library queue for the life of the object;
// the tasks left unrun at its end are dropped.
class ScopedManualQueue {
 public:
  ScopedManualQueue();
  ~ScopedManualQueue();
  ManualScheduler& operator*() { return *queue_; }
  ManualScheduler* operator->() { return queue_.get(); }
  std::shared_ptr<ManualScheduler> get() { return queue_; }

 private:
  std::shared_ptr<ManualScheduler> queue_;
};

}  // namespace dizodi::test
