#include "dizodi/platform/add_device_timer.h"

#include <utility>

std::shared_ptr<KVXAddDeviceTimer> KVXAddDeviceTimer::make() {
  return std::shared_ptr<KVXAddDeviceTimer>(new KVXAddDeviceTimer());
}

void KVXAddDeviceTimer::start(KVAddDeviceStatus id, double timeoutSeconds, TimeOutHandler timeOutHandler) {
  const std::uint64_t generation = ++generation_;
  {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  std::weak_ptr<KVXAddDeviceTimer> weak = weak_from_this();
  dizodi::platform::libraryQueue()->post(
      [weak, generation, id, timeoutSeconds, handler = std::move(timeOutHandler)]() mutable {
        if (auto self = weak.lock()) self->arm(generation, id, timeoutSeconds, std::move(handler));
      });
}

void KVXAddDeviceTimer::arm(std::uint64_t generation, KVAddDeviceStatus id, double timeoutSeconds,
                            TimeOutHandler handler) {
  dizodi::platform::TimerHandle previous;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_.load()) return;  // superseded or cancelled meanwhile
    previous = std::exchange(timer_, {});
    id_ = id;
    handler_ = std::move(handler);
    armedGeneration_ = generation;
  }
  // The queue may be the app's own: it is called with no lock held.
  previous.cancel();
  // An armed timer keeps itself alive until it fires or is cancelled.
  auto timer = dizodi::platform::libraryQueue()->postAfter(
      dizodi::platform::secondsToDuration(timeoutSeconds),
      [self = shared_from_this(), generation] { self->timeout(generation); });
  std::unique_lock lock(mutex_);
  if (generation != generation_.load()) {
    lock.unlock();
    timer.cancel();  // cancelled or superseded while it was being armed
    return;
  }
  timer_ = std::move(timer);
}

void KVXAddDeviceTimer::timeout(std::uint64_t generation) {
  TimeOutHandler handler;
  KVAddDeviceStatus id;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_.load() || generation != armedGeneration_ || !armed_) return;
    armed_ = false;
    handler = std::exchange(handler_, nullptr);  // dropped after firing: no cycles through captures
    id = id_;
  }
  if (handler) handler(id);  // outside the lock: the handler may restart or cancel
}

void KVXAddDeviceTimer::cancel() {
  ++generation_;
  dizodi::platform::TimerHandle timer;
  TimeOutHandler handler;  // let go outside the lock, with the timer
  {
    std::lock_guard lock(mutex_);
    timer = std::exchange(timer_, {});
    handler = std::exchange(handler_, nullptr);
    armed_ = false;
  }
  timer.cancel();
}

KVAddDeviceStatus KVXAddDeviceTimer::id() const {
  std::lock_guard lock(mutex_);
  return id_;
}

bool KVXAddDeviceTimer::isArmed() const {
  std::lock_guard lock(mutex_);
  return armed_;
}
