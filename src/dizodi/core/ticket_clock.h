#pragma once
// The one clock of the process that orders requests and the cache's changes:
// every REST request takes a ticket from it each time it leaves (a repeat
// after a token refresh again), and the data cache stamps its own changes
// with it, so that an answer can be told older or newer than a change.
// Tickets only ever grow; they are compared, never counted. Any thread may
// take one.
#include <cstdint>

namespace dizodi::detail {

std::uint64_t nextTicket();

// The ticket the REST request whose answer is being handed on (on this
// thread) took when it last left; 0 while none is. The router sets it around
// each answer, so that what the answer's completion stores counts from the
// request's last attempt: one repeated after a token refresh reached the
// cloud after the requests sent meanwhile.
std::uint64_t answeringTicket();
class AnsweringTicket {
 public:
  explicit AnsweringTicket(std::uint64_t ticket);
  ~AnsweringTicket();
  AnsweringTicket(const AnsweringTicket&) = delete;
  AnsweringTicket& operator=(const AnsweringTicket&) = delete;

 private:
  std::uint64_t previous_;
};

}  // namespace dizodi::detail
