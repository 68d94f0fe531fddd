/*
 * Keeps a per-thread stack of the sessions that chained calls carry, linked through the objects
 * themselves.
 */
#include "dizodi/rest/request_call.h"

namespace dizodi::detail {

namespace {
// The innermost chain held on this thread.
thread_local ChainedSession* innermost = nullptr;
}  // namespace

ChainedSession::ChainedSession(const SessionMark& mark) : mark_(mark), outer_(innermost) { innermost = this; }

// Chains must end in reverse order on their own thread, or `innermost` could be left pointing at a
// destroyed one.
ChainedSession::~ChainedSession() { innermost = outer_; }

std::optional<SessionMark> ChainedSession::of(const SessionState* state) {
  // Searches outwards, so the newest chain of this state wins.
  for (auto* chained = innermost; chained; chained = chained->outer_) {
    if (chained->mark_.state_.get() == state) return chained->mark_;
  }
  return std::nullopt;
}

}  // namespace dizodi::detail
