/*
 * Ties work started on a thread to the services whose calls are in progress there. ServiceCall
 * objects form a per-thread stack linked through outer_, which ofThisThread walks to gather their
 * shared states into one ServiceMark. Destroying a ServiceLife sets its state's flag and runs the
 * hooks whenGone stored there; marks still held keep that state readable.
 */
#include "dizodi/core/service_life.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "dizodi/core/library_mutex.h"
#include "dizodi/core/service_context.h"

namespace dizodi::detail {

struct ServiceLifeState {
  std::atomic<bool> gone{false};
  LibraryMutex mutex;
  std::vector<std::weak_ptr<const std::function<void()>>> hooks;
};

namespace {
// The innermost service call held on this thread.
thread_local ServiceCall* innermostCall = nullptr;
}  // namespace

bool ServiceMark::gone() const {
  return std::any_of(states_.begin(), states_.end(),
                     [](const auto& state) { return state->gone.load(std::memory_order_acquire); });
}

bool ServiceMark::whenGone(const std::weak_ptr<const std::function<void()>>& hook) const {
  bool registered = true;
  for (const auto& state : states_) {
    std::lock_guard lock(state->mutex);
    // The destructor sets the flag under this same mutex, so a hook is either stored before the
    // list is taken or refused here.
    if (state->gone.load(std::memory_order_acquire)) {
      registered = false;
      continue;
    }
    std::erase_if(state->hooks, [](const auto& weak) { return weak.expired(); });
    state->hooks.push_back(hook);
  }
  return registered;
}

std::optional<ServiceMark> ServiceMark::ofThisThread() {
  std::vector<std::shared_ptr<ServiceLifeState>> states;
  // An empty mark ends the walk: with A outermost, then an empty one, then B innermost, only B's
  // states are collected.
  for (const ServiceCall* call = innermostCall; call && call->mark_; call = call->outer_) {
    for (const auto& state : call->mark_->states_) {
      if (std::find(states.begin(), states.end(), state) == states.end()) states.push_back(state);
    }
  }
  if (states.empty()) return std::nullopt;
  return ServiceMark(std::move(states));
}

ServiceMark ServiceLife::callMark() const {
  std::vector<std::shared_ptr<ServiceLifeState>> states{state_};
  if (const auto around = ServiceMark::ofThisThread()) {
    for (const auto& state : around->states_) {
      if (state != state_) states.push_back(state);
    }
  }
  return ServiceMark(std::move(states));
}

ServiceCall::ServiceCall(std::optional<ServiceMark> mark) : mark_(std::move(mark)), outer_(innermostCall) {
  innermostCall = this;
}

ServiceCall::~ServiceCall() { innermostCall = outer_; }

std::function<void()> stepOfThisCall(std::function<void()> task) {
  // The mark is captured now, on the calling thread; if there is none, the task runs under an
  // empty mark.
  return [service = ServiceMark::ofThisThread(), task = std::move(task)] {
    const ServiceCall call(service);
    task();
  };
}

ServiceLife::ServiceLife() : state_(std::make_shared<ServiceLifeState>()) {}

ServiceLife::ServiceLife(dizodi::ServiceContext& context) : ServiceLife() { context.service = mark(); }

ServiceLife::~ServiceLife() {
  std::vector<std::weak_ptr<const std::function<void()>>> hooks;
  {
    std::lock_guard lock(state_->mutex);
    state_->gone.store(true, std::memory_order_release);
    hooks = std::exchange(state_->hooks, {});
  }
  // Hooks run after the mutex is released, so one may call whenGone on this state without
  // deadlocking.
  for (const auto& weak : hooks) {
    if (const auto hook = weak.lock()) (*hook)();
  }
}

}  // namespace dizodi::detail
