#pragma once
// The one clock of the process that orders requests and the cache's changes:
// every REST request takes a ticket from it when it leaves (each repeat
// again), and the data cache stamps its own changes with it, so that an
// answer can be told older or newer than a change. Tickets only ever grow;
// they are compared, never counted. Any thread may take one.
#include <cstdint>

namespace dizodi::detail {

std::uint64_t nextTicket();

}  // namespace dizodi::detail
