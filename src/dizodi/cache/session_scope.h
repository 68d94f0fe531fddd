#pragma once
// A flow's session: what a flow that outlives its first step (a setup, an
// add, a wait for a hub or cloud event, a scan, a timer) takes when it starts
// and reaches the user's world through.
//
// The scope holds the router's session as it was when the flow started
// (SessionMark). Through it alone the flow reads the user's data in the
// cache (the app information, the selected home, the partner, the lists),
// sends its cloud requests (call(): a request of an ended session is never
// sent) and decides whether anything may still go to a hub or a device
// (ended()). Once the session has ended (a sign-out, also one before another
// user's sign-in, or an end after a refused token refresh) every read
// refuses and the flow's end hook runs once, at once, inside the sign-out:
// the flow stops there and ends its completion once with
// KVXError::unAuthenticated() ("You are not logged in"). Nothing of a later
// session is ever read for the flow.
//
// A scope is a small value: copy it into each step of the flow. Use it on the
// library queue.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "dizodi/core/error.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/rest/request_call.h"

class KVXDataManager;
class KVXRouter;

namespace dizodi {
struct ServiceContext;
}  // namespace dizodi

namespace dizodi::detail {

class SessionScope {
 public:
  // The session now on at `router`, whose user's data is in `cache`.
  SessionScope(KVXRouter& router, KVXDataManager& cache);
  explicit SessionScope(const dizodi::ServiceContext& context);

  // Whether the session the flow began in has ended.
  bool ended() const { return mark_.ended(); }
  const SessionMark& mark() const { return mark_; }
  // What a cloud request of the flow carries: the flow's own end (optional)
  // and its session, so nothing is sent once that has ended.
  RequestCall call(CallEnded callEnded = {}) const { return {std::move(callEnded), mark_}; }
  // The user's data while the session is on; null once it has ended.
  const KVXDataManager* cache() const { return ended() ? nullptr : cache_; }
  KVXDataManager* cache() { return ended() ? nullptr : cache_; }
  // The router, for what the flow needs of it beyond its requests (the
  // hosts, the environment): null once the session has ended.
  const KVXRouter* router() const { return ended() ? nullptr : router_; }
  KVXRouter* router() { return ended() ? nullptr : router_; }

  // A watch that runs `stop` once when the session ends, inside the
  // sign-out, for as long as the watch is held. A scope whose session has
  // already ended gives an empty watch: ask ended() first.
  using Watch = std::shared_ptr<const std::function<void()>>;
  [[nodiscard]] Watch whenEnded(std::function<void()> stop) const;

  // The error a flow of an ended session ends with.
  static KVXError endedError() { return KVXError::unAuthenticated(); }

 private:
  KVXRouter* router_;
  KVXDataManager* cache_;
  SessionMark mark_;
};

// The completion of a flow that waits on the cloud beyond a hub's answer or
// its own first step, held by the flow's session: when the session ends, the
// completion gets "You are not logged in" once, from a task posted to the
// queue right after the sign-out, and the flow stops at its next step. Until
// then take() hands the completion to the step that ends the flow. A small
// value: copy it into each step; the watch lasts while a copy is held.
template <class T>
class SessionHeldCompletion {
 public:
  SessionHeldCompletion(const SessionScope& session, std::shared_ptr<platform::Scheduler> queue,
                        dizodi::Completion<T> completion)
      : slot_(std::make_shared<Slot>(std::move(completion))) {
    watch_ = session.whenEnded([weak = std::weak_ptr<Slot>(slot_), queue = std::move(queue)] {
      auto slot = weak.lock();
      if (!slot || !*slot) return;
      auto end = std::move(**slot);
      slot->reset();
      if (end) queue->post([end] { end(std::nullopt, SessionScope::endedError()); });
    });
  }

  // Whether the flow has ended (its session took the completion, or a step
  // took it).
  bool ended() const { return !*slot_; }
  // The completion (which may be empty), once; none once the flow has ended.
  std::optional<dizodi::Completion<T>> take() const {
    auto taken = std::move(*slot_);
    slot_->reset();
    return taken;
  }
  // What a request of the flow knows of the flow's end.
  CallEnded callEnded() const {
    return [weak = std::weak_ptr<Slot>(slot_)] {
      auto slot = weak.lock();
      return !slot || !*slot;
    };
  }

 private:
  // Engaged while the flow goes on.
  using Slot = std::optional<dizodi::Completion<T>>;
  std::shared_ptr<Slot> slot_;
  SessionScope::Watch watch_;
};

}  // namespace dizodi::detail
