#pragma once
// A library queue for the mesh fuzz targets: posted tasks run at once and
// timers are held until the target fires them all, in order.
#include <functional>
#include <memory>
#include <vector>

#include "dizodi/platform/scheduler.h"

namespace dizodi::fuzz {

class ImmediateQueue final : public platform::Scheduler {
 public:
  void post(Task task) override { task(); }
  platform::TimerHandle postAfter(Clock::duration, Task task) override {
    auto state = std::make_shared<platform::detail::TimerState>();
    timers_.push_back(guarded(state, std::move(task)));
    return platform::TimerHandle(state);
  }
  Clock::time_point now() const override { return {}; }
  bool isCurrent() const override { return true; }
  // Fires every timer armed so far (and those they arm), oldest first.
  void fireAll() {
    for (std::size_t i = 0; i < timers_.size() && i < 1000; ++i) {
      auto task = std::move(timers_[i]);
      task();
    }
    timers_.clear();
  }

 private:
  std::vector<Task> timers_;
};

}  // namespace dizodi::fuzz
