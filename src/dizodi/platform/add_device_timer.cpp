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
  std::lock_guard lock(mutex_);
  if (generation != generation_.load()) return;  // superseded or cancelled meanwhile
  timer_.cancel();
  id_ = id;
  handler_ = std::move(handler);
  armedGeneration_ = generation;
  // An armed timer keeps itself alive until it fires or is cancelled.
  timer_ = dizodi::platform::libraryQueue()->postAfter(
      dizodi::platform::secondsToDuration(timeoutSeconds),
      [self = shared_from_this(), generation] { self->timeout(generation); });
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
  std::lock_guard lock(mutex_);
  timer_.cancel();
  armed_ = false;
  handler_ = nullptr;
}

KVAddDeviceStatus KVXAddDeviceTimer::id() const {
  std::lock_guard lock(mutex_);
  return id_;
}

bool KVXAddDeviceTimer::isArmed() const {
  std::lock_guard lock(mutex_);
  return armed_;
}
