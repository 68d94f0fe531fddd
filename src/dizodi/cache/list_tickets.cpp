#include "dizodi/cache/list_tickets.h"

#include <algorithm>
#include <utility>

namespace dizodi::detail {

ListTicket ListTickets::requestSent(ListKind kind) { return {kind, nextTicket(), false, std::nullopt}; }

ListTicket ListTickets::homeRequestSent(ListKind kind, std::optional<std::string> home) {
  return {kind, nextTicket(), true, std::move(home)};
}

bool ListTickets::admit(const ListTicket& ticket) {
  const auto k = static_cast<std::size_t>(ticket.kind);
  auto& whole = stored_.at(k);
  // A change in a home is noted with that home's stored parts; a whole list
  // also gives way to a change in any home, a home's part to one whose home
  // is not known.
  auto& stored = ticket.oneHome ? storedHomes_[{ticket.kind, ticket.home}] : whole;
  const auto changed = ticket.oneHome ? changedAnyHome_.at(k) : changed_.at(k);
  if (ticket.generation <= std::max({whole, stored, changed})) return false;
  stored = ticket.generation;
  held_.set(k);
  admitted_.at(k) = ticket.generation;
  return true;
}

std::optional<std::uint64_t> ListTickets::takeAdmitted(ListKind kind) {
  return std::exchange(admitted_.at(static_cast<std::size_t>(kind)), std::nullopt);
}

void ListTickets::changed(ListKind kind, const std::vector<std::optional<std::string>>& homes) {
  // Until a first answer of its kind is stored there is no list to keep: that
  // answer brings it (a change made meanwhile may be older than it, as before;
  // refusing it would leave the cache with the changed records alone).
  if (!held_.test(static_cast<std::size_t>(kind))) return;
  // A change an answer makes counts from when its request was sent, as a
  // record answer does: the cloud made it then, and a list asked for later
  // holds it. Tickets never go back: an older change leaves a newer one.
  const auto answering = answeringTicket();
  const auto at = answering ? answering : nextTicket();
  auto& whole = changed_.at(static_cast<std::size_t>(kind));
  whole = std::max(whole, at);
  for (const auto& home : homes) {
    auto& part = storedHomes_[{kind, home}];
    part = std::max(part, at);
  }
}

void ListTickets::removedUnheld(ListKind kind, const std::string& uuid) {
  removed(kind, uuid);
  const auto k = static_cast<std::size_t>(kind);
  if (!held_.test(k)) return;
  changed_.at(k) = changedAnyHome_.at(k) = nextTicket();
}

void ListTickets::clear() {
  // Every list request sent so far belongs to the user who left.
  cleared_ = nextTicket();
  stored_.fill(cleared_);
  storedHomes_.clear();
  held_.reset();
  admitted_.fill(std::nullopt);
  heard_.clear();
  heardOrder_.clear();
}

bool ListTickets::admitRecord(const RecordTicket& ticket, const std::optional<std::string>& uuid) {
  // A whole list asked for later holds the record as the cloud had it then,
  // or not at all (stored_ counts a clear() too).
  if (clearedSince(ticket.sentAt) || stored_.at(static_cast<std::size_t>(ticket.kind)) > ticket.sentAt) return false;
  if (!uuid) return true;
  if (newerThan(ticket.kind, *uuid, ticket.sentAt)) return false;
  heard(ticket.kind, *uuid, {ticket.sentAt, Heard::stored});
  return true;
}

void ListTickets::removed(ListKind kind, const std::string& uuid) { heard(kind, uuid, {nextTicket(), Heard::removed}); }

bool ListTickets::newerThan(ListKind kind, const std::string& uuid, std::uint64_t ticket) const {
  const auto it = heard_.find({kind, uuid});
  return it != heard_.end() && it->second.ticket > ticket;
}

std::vector<std::string> ListTickets::removedSince(ListKind kind, std::uint64_t ticket) const {
  return heardSince(kind, ticket, Heard::removed);
}

std::vector<std::string> ListTickets::storedSince(ListKind kind, std::uint64_t ticket) const {
  return heardSince(kind, ticket, Heard::stored);
}

std::vector<std::optional<std::string>> ListTickets::homesStoredSince(ListKind kind, std::uint64_t ticket) const {
  // A change in a home also moves its part on, but a change after `ticket`
  // refuses the whole list before anyone asks.
  std::vector<std::optional<std::string>> out;
  for (auto it = storedHomes_.lower_bound({kind, std::nullopt}); it != storedHomes_.end() && it->first.first == kind;
       ++it) {
    if (it->second > ticket) out.push_back(it->first.second);
  }
  return out;
}

std::vector<std::string> ListTickets::heardSince(ListKind kind, std::uint64_t ticket, Heard what) const {
  std::vector<std::string> out;
  for (auto it = heardOrder_.lower_bound({ticket + 1, Named{}}); it != heardOrder_.end(); ++it) {
    if (it->second.first == kind && heard_.at(it->second).what == what) out.push_back(it->second.second);
  }
  return out;
}

void ListTickets::heard(ListKind kind, const std::string& uuid, Word word) {
  Named name{kind, uuid};
  auto [it, added] = heard_.try_emplace(name, word);
  if (!added) {
    if (it->second.ticket >= word.ticket) return;
    heardOrder_.erase({it->second.ticket, name});
    it->second = word;
  }
  heardOrder_.emplace(word.ticket, std::move(name));
  if (heardOrder_.size() <= kMaxRecordsKept) return;
  const auto oldest = heardOrder_.begin();
  heard_.erase(oldest->second);
  heardOrder_.erase(oldest);
}

}  // namespace dizodi::detail
