/*
 * Hands out process-wide increasing numbers and keeps, per thread, the ticket of the answer in
 * progress.
 */
#include "dizodi/core/ticket_clock.h"

#include <atomic>

namespace dizodi::detail {
namespace {
thread_local std::uint64_t answering = 0;
}  // namespace

std::uint64_t nextTicket() {
  static std::atomic<std::uint64_t> last{0};
  // The first ticket is 1, which leaves 0 free to mean none.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint64_t answeringTicket() { return answering; }

AnsweringTicket::AnsweringTicket(std::uint64_t ticket) : previous_(answering) { answering = ticket; }

AnsweringTicket::~AnsweringTicket() { answering = previous_; }

}  // namespace dizodi::detail
