#pragma once
// An answer of the loopback cloud held in the server until the test lets it
// go, so that the test can change things while a request is under way:
//
//   HeldAnswer held;
//   cloud.handle("POST", "/partner/x/update", held.handler(body, wake));
//   ... send; run until held.asked(); change the cache; held.release() ...
//
// Copies of its state live in the handler, so a server thread still waiting
// when the test ends wakes safely; the destructor lets it go.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "support/loopback_cloud.h"

namespace dizodi::test {

class HeldAnswer {
 public:
  HeldAnswer() = default;
  ~HeldAnswer() { release(); }
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;

  // Answers 200 with `body` once released; `wake` runs when the request
  // arrives (to wake a queue that waits for a task).
  LoopbackCloud::Handler handler(std::string body, std::function<void()> wake = nullptr) const {
    return [state = state_, body = std::move(body), wake = std::move(wake)](const RecordedRequest&) {
      std::unique_lock lock(state->mutex);
      state->asked = true;
      if (wake) wake();
      state->changed.wait(lock, [&] { return state->released; });
      return Reply{200, body};
    };
  }
  bool asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace dizodi::test
