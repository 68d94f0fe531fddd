#pragma once
// A step of a long mesh procedure run on the library queue after a delay,
// only while its object still exists.
#include <chrono>
#include <functional>
#include <memory>

#include "dizodi/platform/scheduler.h"

namespace dizodi::mesh {

template <class T>
platform::TimerHandle runLater(std::weak_ptr<T> weak, double seconds, std::function<void(T&)> step) {
  const auto delay =
      std::chrono::duration_cast<platform::Scheduler::Clock::duration>(std::chrono::duration<double>(seconds));
  return platform::libraryQueue()->postAfter(delay, [weak = std::move(weak), step = std::move(step)] {
    if (auto self = weak.lock()) step(*self);
  });
}

}  // namespace dizodi::mesh
