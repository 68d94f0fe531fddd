#pragma once
// What a REST request knows of the call it is made for: whether that call has
// ended another way, and the session it began in (see KVXRouter).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "dizodi/core/error.h"
#include "dizodi/core/service_life.h"

class KVXRouter;

namespace dizodi::detail {

// Whether the call a request is made for has already ended another way than
// by the request's answer (its own time-out, a cancel, its service gone);
// asked on the library queue. A request of a call that has ended is not sent,
// neither first nor again after a token refresh: its answer is a transport
// failure, or the answer it got. Empty: the call ends with the answer.
using CallEnded = std::function<bool()>;

// The router's session and whether it closed (see KVXRouter), shared with
// the marks taken of it.
struct SessionState;

// The router's session when a call started (KVXRouter::sessionMark). It has
// ended once the router's session moved on (a sign-out, which also comes
// before another user's sign-in) or the router closed. Take it and ask it on
// any thread; a mark asked after the sign-out's change was seen there (on
// the library queue, always) has ended.
class SessionMark {
 public:
  bool ended() const;

 private:
  friend class ::KVXRouter;
  friend class ChainedSession;
  explicit SessionMark(std::shared_ptr<const SessionState> state);

  std::shared_ptr<const SessionState> state_;
  std::uint64_t session_;
};

// The session a chain of calls carries. A call that a flow makes from
// another call's completion (the next link of a chain, a collaborator's call,
// a retry, a fallback, a follow-on refresh) belongs to the session of the
// call that began the flow, not to the session on when it is made: while a
// ChainedSession is held on a thread, KVXRouter::sessionMark() of its router
// gives its mark there, so every request, hub exchange and flow the inner
// call starts carries that session, and is never sent once it has ended
// (not under a later user's token, nor under none). Hold it on the library
// queue, for the inner call's start only.
class ChainedSession {
 public:
  explicit ChainedSession(const SessionMark& mark);
  ~ChainedSession();
  ChainedSession(const ChainedSession&) = delete;
  ChainedSession& operator=(const ChainedSession&) = delete;

  // The mark of the innermost chain held on this thread for the router
  // whose session is `state`.
  static std::optional<SessionMark> of(const SessionState* state);

 private:
  const SessionMark mark_;
  ChainedSession* outer_;
};

// The next link of a chain begun in `mark`'s session: not made once that
// session has ended (false: the chain then ends once with
// KVXError::unAuthenticated(), "You are not logged in"), else `link` runs
// inside the chain's session (true).
template <class Link>
bool chainLink(const SessionMark& mark, Link&& link) {
  if (mark.ended()) return false;
  const ChainedSession chained(mark);
  std::forward<Link>(link)();
  return true;
}

// `completion` of a call that hands the app a record made in `mark`'s
// session, after steps that outlast a REST answer (a hub exchange): once that
// session has ended the record belongs to the user who left, and the
// completion gets KVXError::unAuthenticated() alone, as a late sign-in answer
// does.
template <class Record>
dizodi::Completion<Record> withinSession(const SessionMark& mark, dizodi::Completion<Record> completion) {
  if (!completion) return completion;
  return [mark, completion = std::move(completion)](std::optional<Record> record, std::optional<KVXError> error) {
    if (mark.ended()) return completion(std::nullopt, KVXError::unAuthenticated());
    completion(std::move(record), std::move(error));
  };
}

// The same for a call that completes with an error alone.
inline dizodi::ErrorCompletion withinSession(const SessionMark& mark, dizodi::ErrorCompletion completion) {
  if (!completion) return completion;
  return [mark, completion = std::move(completion)](std::optional<KVXError> error) {
    if (mark.ended()) return completion(KVXError::unAuthenticated());
    completion(std::move(error));
  };
}

// What a request knows of the call it is made for: whether the call has
// ended another way (CallEnded), and the session the call began in. A
// request whose call's session has ended is not sent, neither first nor
// again after a token refresh, and its call ends with
// KVXError::unAuthenticated() alone, also when its answer comes after the
// session ended: a step that follows a hub's answer never goes out for a
// user who left, under another user's token or under none. Without a
// session the request belongs to the session it is sent in.
struct RequestCall {
  RequestCall() = default;
  RequestCall(CallEnded callEnded)  // NOLINT(google-explicit-constructor): a call known by its end alone
      : ended(std::move(callEnded)) {}
  RequestCall(SessionMark began)  // NOLINT(google-explicit-constructor): a call known by its session alone
      : session(std::move(began)) {}
  RequestCall(CallEnded callEnded, std::optional<SessionMark> began)
      : ended(std::move(callEnded)), session(std::move(began)) {}

  CallEnded ended{};
  std::optional<SessionMark> session{};
  // The service the call belongs to: when it goes, the request ends at once
  // (its caller gets "The library instance of this service is gone") and
  // what the cloud answers later is dropped. Without one, the services of the
  // ServiceCalls held where the request is made (a request whose answer the
  // cache takes also once its service went is made inside a ServiceCall of
  // none, its call's completion held by the service: heldByService).
  std::optional<ServiceMark> service{};

  bool sessionEnded() const { return session && session->ended(); }
  bool serviceGone() const { return service && service->gone(); }
};

}  // namespace dizodi::detail
