#include "dizodi/core/ticket_clock.h"

#include <atomic>

namespace dizodi::detail {

std::uint64_t nextTicket() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace dizodi::detail
