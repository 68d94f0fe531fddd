#include "dizodi/cache/list_tickets.h"

#include <algorithm>

namespace dizodi::detail {

ListTicket ListTickets::requestSent(ListKind kind) { return {kind, ++last_, false, std::nullopt}; }

ListTicket ListTickets::homeRequestSent(ListKind kind, std::optional<std::string> home) {
  return {kind, ++last_, true, std::move(home)};
}

bool ListTickets::admit(const ListTicket& ticket) {
  const auto k = static_cast<std::size_t>(ticket.kind);
  auto& whole = stored_.at(k);
  // A change in a home is noted with that home's stored parts; a whole list
  // also gives way to a change in any home.
  auto& stored = ticket.oneHome ? storedHomes_[{ticket.kind, ticket.home}] : whole;
  const auto changed = ticket.oneHome ? 0 : changed_.at(k);
  if (ticket.generation <= std::max({whole, stored, changed})) return false;
  stored = ticket.generation;
  held_.set(k);
  return true;
}

void ListTickets::changed(ListKind kind, const std::vector<std::optional<std::string>>& homes) {
  // Until a first answer of its kind is stored there is no list to keep: that
  // answer brings it (a change made meanwhile may be older than it, as before;
  // refusing it would leave the cache with the changed records alone).
  if (!held_.test(static_cast<std::size_t>(kind))) return;
  const auto now = ++last_;
  changed_.at(static_cast<std::size_t>(kind)) = now;
  for (const auto& home : homes) storedHomes_[{kind, home}] = now;
}

void ListTickets::clear() {
  // Every list request sent so far belongs to the user who left.
  stored_.fill(++last_);
  cleared_ = last_;
  storedHomes_.clear();
  held_.reset();
  removed_.clear();
  removedOrder_.clear();
}

void ListTickets::removed(const std::string& uuid) {
  // A uuid removed again (rare: it came back first) moves to the back.
  auto [it, added] = removed_.try_emplace(uuid, 0);
  if (!added) removedOrder_.erase(std::find(removedOrder_.begin(), removedOrder_.end(), uuid));
  it->second = ++last_;
  removedOrder_.push_back(uuid);
  if (removedOrder_.size() <= kMaxRemovedKept) return;
  removed_.erase(removedOrder_.front());
  removedOrder_.pop_front();
}

bool ListTickets::removedSince(const std::string& uuid, std::uint64_t ticket) const {
  const auto it = removed_.find(uuid);
  return it != removed_.end() && it->second > ticket;
}

}  // namespace dizodi::detail
