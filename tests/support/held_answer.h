#pragma once
// An answer of the loopback cloud held in the server until the test lets it
// go, so that the test can change things, or drop what sent the request,
// while the request is under way:
//
//   HeldAnswer held;
//   cloud.handle("POST", "/partner/x/update", held.handler(body, wake));
//   ... send; run until held.asked() (or held.waitUntilAsked()); change the
//   cache; held.release() ...
//
// Copies of its state live in the handler, so a server thread still waiting
// when the test ends wakes safely; the destructor lets it go.
#include <chrono>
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

  // Answers `reply` once released; `wake` runs when the request arrives (to
  // wake a queue that waits for a task).
  LoopbackCloud::Handler holding(Reply reply = Reply{}, std::function<void()> wake = nullptr) const {
    return answering([reply = std::move(reply)](const RecordedRequest&) { return reply; }, std::move(wake));
  }
  // Answers what `answer` makes of the request when it arrives, once released.
  LoopbackCloud::Handler answering(LoopbackCloud::Handler answer, std::function<void()> wake = nullptr) const {
    return [state = state_, answer = std::move(answer), wake = std::move(wake)](const RecordedRequest& request) {
      Reply reply = answer(request);
      std::unique_lock lock(state->mutex);
      state->asked = true;
      state->changed.notify_all();
      if (wake) wake();
      state->changed.wait(lock, [&] { return state->released; });
      return reply;
    };
  }
  // Answers 200 with `body` once released.
  LoopbackCloud::Handler handler(std::string body, std::function<void()> wake = nullptr) const {
    return holding(Reply{200, std::move(body)}, std::move(wake));
  }
  bool asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
  }
  // Waits up to 10 s for the request to arrive; false when it did not.
  bool waitUntilAsked() const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(10), [this] { return state_->asked; });
  }
  void release() const {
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
