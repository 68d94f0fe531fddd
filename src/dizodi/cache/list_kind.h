#pragma once
// The cached lists whose answers are stored in the order they were asked
// for, and the ticket a request for one of them takes when it is sent (the
// order itself is kept by ListTickets, list_tickets.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace dizodi::detail {

enum class ListKind : std::size_t {
  locations,
  groups,
  groupMembers,
  devices,
  scenarios,
  automations,
  schedules,
  smarts,
  smartCmds,
  smartTriggers,
  linkings,
  count
};

// A request's place in the order: the number it took, and for one home's
// part of a list, that home (a home may have no uuid).
struct ListTicket {
  ListKind kind;
  std::uint64_t generation;
  bool oneHome = false;
  std::optional<std::string> home;
};

// A single record's request (an update, a creation, a detail fetch): the list
// its record is of, and the number it took when it was sent.
struct RecordTicket {
  ListKind kind;
  std::uint64_t sentAt;
};

}  // namespace dizodi::detail
