#pragma once
// The order of list answers. A list request takes a ticket when it is sent.
// Its answer may replace the cached list only when the cache holds nothing
// newer: no list of its kind requested later has been stored, and no record
// of that list has been created, changed or removed since (the cloud may have
// made the list before that change, and storing it would undo it; a record
// stored again as it was is no change). The caller
// still gets the answer; only the cache keeps its newer state. One home's part
// of a list gives way to a later whole list, to a later part of the same home
// and to a later change of a record in that home; a whole list gives way to a
// later whole list and to any later change, not to a later part of one home
// (it would otherwise lose the other homes): the homes whose parts were stored
// after it was asked for keep what the cache holds of them (homesStoredSince).
// Changes count once an answer of
// their kind is stored: the first answer after sign-in is stored whatever
// changed meanwhile, as the cache has no list to keep yet, less the records
// removed after it was asked for (removedSince) and with the cache's copies of
// those whose own answers came after it was asked for (storedSince: the cache
// keeps them as it stores the answer takeAdmitted names). A change that an
// answer makes counts from when its request was sent (the cloud answers in
// the order it is asked), any other from when it is made.
//
// Not locked: the data cache owns one and calls it under its own lock.
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/ticket_clock.h"
#include "dizodi/cache/list_kind.h"

namespace dizodi::detail {

class ListTickets {
 public:
  // The ticket of a request for the whole list of `kind`, sent now.
  ListTicket requestSent(ListKind kind);
  // The ticket of a request for `home`'s part of the list of `kind`, sent now.
  ListTicket homeRequestSent(ListKind kind, std::optional<std::string> home);
  // True when the ticket's answer may be stored; the ticket then counts as the
  // newest stored list of its kind (or of its home's part), and is the one
  // takeAdmitted gives next. False for an answer older than the stored list,
  // and for one requested before clear().
  bool admit(const ListTicket& ticket);
  // The number of the list answer of `kind` admitted last and not taken yet
  // (the cache takes it as it stores that answer), then none.
  std::optional<std::uint64_t> takeAdmitted(ListKind kind);
  // A change to the cached list of `kind`: the answers requested before it are
  // older than the cache, the whole lists' and those of the homes given (the
  // homes the changed record left and entered).
  void changed(ListKind kind, const std::vector<std::optional<std::string>>& homes = {});
  // The cache dropped every list (sign-out): every ticket taken so far is
  // refused, and no kind counts as stored.
  void clear();

  // A record's own request (an update, a creation, a detail fetch) takes a
  // ticket too. Its answer may store the record only while the cache holds
  // nothing newer of it: the record has not left the cache after the ticket
  // was taken (the cloud may have answered before the deletion), no answer
  // to a request for it sent later has been stored, nor a whole list of its
  // kind asked for later (the cloud wrote those last, whatever order the
  // answers came back in), and no clear() followed the ticket.
  RecordTicket recordRequestSent(ListKind kind) { return {kind, nextTicket()}; }
  // True when the answer of `ticket` may store the record `uuid` (an answer
  // that names none gives way to a later list and a clear() only); the
  // answer then counts as the newest word on `uuid`.
  bool admitRecord(const RecordTicket& ticket, const std::optional<std::string>& uuid);
  // The record `uuid` left the cache now.
  void removed(ListKind kind, const std::string& uuid);
  // A list answer of `ticket` (a home's part) left the record `uuid` out of
  // what it replaced: it counts as removed then.
  void removedByList(ListKind kind, const std::string& uuid, std::uint64_t ticket) {
    heard(kind, uuid, {ticket, Heard::removed});
  }
  // A list answer of `ticket` (a home's part) held the record `uuid`: it is
  // the word on it as of then, so an answer to a request for it sent before
  // does not take it back. Unlike a record's own answer it is not kept over
  // a whole list asked for before (storedSince): a part and a whole list keep
  // their own order (homesStoredSince).
  void listedByList(ListKind kind, const std::string& uuid, std::uint64_t ticket) {
    heard(kind, uuid, {ticket, Heard::listed});
  }
  // The record `uuid` of `kind` left the cloud now while the cache did not
  // hold it: it counts as removed, and as a change in every home (its home is
  // not known), so no answer asked for before brings it back.
  void removedUnheld(ListKind kind, const std::string& uuid);
  // True when the cache heard of `uuid` after `ticket`: it was removed, or an
  // answer to a later request for it was stored.
  bool newerThan(ListKind kind, const std::string& uuid, std::uint64_t ticket) const;
  // The records removed after `ticket` (and not stored again since), which a
  // list asked for before and stored all the same (the first of its kind
  // after sign-in: there is no list to keep) must not bring back.
  std::vector<std::string> removedSince(ListKind kind, std::uint64_t ticket) const;
  // The records whose own answers (to requests sent after `ticket`) were
  // stored last, and not removed since: such a list holds older copies.
  std::vector<std::string> storedSince(ListKind kind, std::uint64_t ticket) const;
  // The homes whose parts of the list of `kind` were stored after `ticket`:
  // a whole list asked for before holds older copies of them.
  std::vector<std::optional<std::string>> homesStoredSince(ListKind kind, std::uint64_t ticket) const;
  bool clearedSince(std::uint64_t ticket) const { return ticket < cleared_; }
  // The records remembered at most; those heard of longest ago are forgotten
  // first (an answer older than a forgotten word is stored as before).
  static constexpr std::size_t kMaxRecordsKept = 4096;

 private:
  static constexpr std::size_t kKinds = static_cast<std::size_t>(ListKind::count);

  // The newest word on a record: the ticket of its last removal, of the
  // request whose answer was stored last for it, or of the home's part that
  // last held it.
  enum class Heard { stored, removed, listed };
  struct Word {
    std::uint64_t ticket;
    Heard what;
  };
  // Note `word` as the newest on `uuid` unless a newer one is noted.
  void heard(ListKind kind, const std::string& uuid, Word word);
  // The records of `kind` whose newest word came after `ticket` and is `what`.
  std::vector<std::string> heardSince(ListKind kind, std::uint64_t ticket, Heard what) const;

  // Per kind the ticket of the whole list stored last and that of the last
  // change, and per kind and home that of the home's part stored or changed
  // last.
  std::array<std::uint64_t, kKinds> stored_{};
  std::array<std::uint64_t, kKinds> changed_{};
  // Per kind the ticket of the last change in a home not known: every home's
  // part asked for before gives way to it.
  std::array<std::uint64_t, kKinds> changedAnyHome_{};
  // The kinds with an answer stored since the last clear(): only their
  // changes refuse earlier answers.
  std::bitset<kKinds> held_;
  // Per kind the list answer admitted last, until the cache takes it.
  std::array<std::optional<std::uint64_t>, kKinds> admitted_{};
  std::map<std::pair<ListKind, std::optional<std::string>>, std::uint64_t> storedHomes_;
  // The ticket of the last clear().
  std::uint64_t cleared_ = 0;
  // uuid -> the newest word on it, and the uuids by the word's ticket, oldest
  // first, to forget the oldest.
  // A record is named by its kind and uuid (an event may name another kind's
  // uuid).
  using Named = std::pair<ListKind, std::string>;
  std::map<Named, Word> heard_;
  std::set<std::pair<std::uint64_t, Named>> heardOrder_;
};

}  // namespace dizodi::detail
