// The order of list answers on its own: what an answer gives way to between
// its request and its arrival, for a whole list and for one home's part.
#include "dizodi/cache/list_tickets.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using dizodi::detail::ListKind;
using dizodi::detail::ListTickets;
using Homes = std::vector<std::optional<std::string>>;
using Step = std::function<void(ListTickets&)>;

// The kind the tickets under test are of; another kind beside it.
constexpr ListKind kKind = ListKind::scenarios;
constexpr ListKind kOther = ListKind::schedules;

// What may happen meanwhile: a later request answered and stored, a later
// request still under way, a change, a sign-out.
Step nothing() {
  return [](ListTickets&) {};
}
Step storedWhole(ListKind kind = kKind) {
  return [kind](ListTickets& t) { ASSERT_TRUE(t.admit(t.requestSent(kind))); };
}
Step storedHome(std::string home) {
  return [home](ListTickets& t) { ASSERT_TRUE(t.admit(t.homeRequestSent(kKind, home))); };
}
Step askedWhole() {
  return [](ListTickets& t) { t.requestSent(kKind); };
}
Step changed(Homes homes = {}, ListKind kind = kKind) {
  return [homes, kind](ListTickets& t) { t.changed(kind, homes); };
}
Step cleared() {
  return [](ListTickets& t) { t.clear(); };
}

// An answer of every kind stored, as after a home's first load.
void holdEveryKind(ListTickets& tickets) {
  for (std::size_t k = 0; k < static_cast<std::size_t>(ListKind::count); ++k)
    ASSERT_TRUE(tickets.admit(tickets.requestSent(static_cast<ListKind>(k))));
}

TEST(ListTickets, AnAnswerGivesWayToWhatIsNewerThanItsRequest) {
  struct Case {
    const char* name;
    bool homeA;  // the ticket under test: home A's part, else the whole list
    Step meanwhile;
    bool admitted;
    bool held = true;  // an answer of every kind was stored before the request
  };
  const std::vector<Case> cases = {
      {"whole: nothing", false, nothing(), true},
      {"whole: a later whole list stored", false, storedWhole(), false},
      {"whole: a later whole list still under way", false, askedWhole(), true},
      {"whole: a later whole list of another kind stored", false, storedWhole(kOther), true},
      {"whole: a later part of one home stored", false, storedHome("A"), true},
      {"whole: a later change", false, changed(), false},
      {"whole: a later change in one home", false, changed({"B"}), false},
      {"whole: a later change of another kind", false, changed({}, kOther), true},
      {"whole: a later change before any answer of the kind", false, changed(), true, false},
      {"whole: a sign-out", false, cleared(), false},
      {"home: nothing", true, nothing(), true},
      {"home: a later whole list stored", true, storedWhole(), false},
      {"home: a later part of the same home stored", true, storedHome("A"), false},
      {"home: a later part of another home stored", true, storedHome("B"), true},
      {"home: a later change in the home", true, changed({"A"}), false},
      {"home: a later change moving a record into the home", true, changed({"B", "A"}), false},
      {"home: a later change in another home", true, changed({"B"}), true},
      {"home: a later change in a home without uuid", true, changed({std::nullopt}), true},
      {"home: a later change in the home of another kind", true, changed({"A"}, kOther), true},
      {"home: a later change before any answer of the kind", true, changed({"A"}), true, false},
      {"home: a sign-out", true, cleared(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListTickets tickets;
    if (c.held) holdEveryKind(tickets);
    const auto ticket = c.homeA ? tickets.homeRequestSent(kKind, "A") : tickets.requestSent(kKind);
    c.meanwhile(tickets);
    EXPECT_EQ(tickets.admit(ticket), c.admitted);
  }
}

// A stored answer is the newest of its kind: the same ticket again, and any
// ticket taken before it, is refused; answers arriving in request order are
// all stored.
TEST(ListTickets, AStoredAnswerIsTheNewest) {
  for (const bool homeA : {false, true}) {
    SCOPED_TRACE(homeA ? "one home's part" : "whole list");
    ListTickets tickets;
    const auto take = [&] { return homeA ? tickets.homeRequestSent(kKind, "A") : tickets.requestSent(kKind); };
    const auto first = take();
    const auto second = take();
    const auto third = take();
    EXPECT_TRUE(tickets.admit(first));
    EXPECT_FALSE(tickets.admit(first));
    EXPECT_TRUE(tickets.admit(third));
    EXPECT_FALSE(tickets.admit(second));
  }
}

// Changes count once an answer of their kind is stored, whole or one home's
// part; a sign-out forgets that, and the first answer after it is stored
// whatever changed meanwhile.
TEST(ListTickets, ChangesCountOnceAnAnswerOfTheirKindIsStored) {
  for (const bool homeFirst : {false, true}) {
    SCOPED_TRACE(homeFirst ? "first answer: one home's part" : "first answer: the whole list");
    ListTickets tickets;
    for (const bool afterSignOut : {false, true}) {
      SCOPED_TRACE(afterSignOut ? "after a sign-out" : "after sign-in");
      if (afterSignOut) tickets.clear();
      const auto first = homeFirst ? tickets.homeRequestSent(kKind, "A") : tickets.requestSent(kKind);
      tickets.changed(kKind, {"A"});
      EXPECT_TRUE(tickets.admit(first));
      const auto next = tickets.requestSent(kKind);
      tickets.changed(kKind, {"A"});
      EXPECT_FALSE(tickets.admit(next));
    }
  }
}

// A change made while the answer of its own request is handed on counts
// from when that request was sent: a list asked for after it holds the
// change and is stored; one asked for before gives way, in the home the
// change names and in the whole list. Tickets never go back: an earlier
// change does not undo a later one.
TEST(ListTickets, AChangeByAnAnswerCountsFromItsRequest) {
  for (const bool homeA : {false, true}) {
    SCOPED_TRACE(homeA ? "one home's part" : "whole list");
    ListTickets tickets;
    holdEveryKind(tickets);
    const auto take = [&] { return homeA ? tickets.homeRequestSent(kKind, "A") : tickets.requestSent(kKind); };
    const auto changedByAnswer = [&](std::uint64_t sent) {
      const dizodi::detail::AnsweringTicket answering(sent);
      tickets.changed(kKind, {"A"});
    };
    const auto asked = take();
    const auto sent = dizodi::detail::nextTicket();
    const auto later = take();
    const auto latest = take();
    changedByAnswer(sent);
    EXPECT_FALSE(tickets.admit(asked));
    EXPECT_TRUE(tickets.admit(later));
    tickets.changed(kKind, {"A"});
    changedByAnswer(sent);
    EXPECT_FALSE(tickets.admit(latest));
  }
}

// A record's own request gives way to the removal of its record made after
// the request was sent, not to one made before it, nor to another record's;
// a sign-out forgets the removals with the tickets.
TEST(ListTickets, ARemovalOutlivesTheRecordRequestsSentBeforeIt) {
  struct Case {
    const char* name;
    std::function<void(ListTickets&, std::uint64_t& ticket)> meanwhile;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"nothing", [](ListTickets&, std::uint64_t&) {}, false},
      {"its record removed", [](ListTickets& t, std::uint64_t&) { t.removed(kKind, "x"); }, true},
      {"another record removed", [](ListTickets& t, std::uint64_t&) { t.removed(kKind, "y"); }, false},
      {"its uuid removed from another kind's list",
       [](ListTickets& t, std::uint64_t&) { t.removed(ListKind::devices, "x"); }, false},
      {"its record removed before the request",
       [](ListTickets& t, std::uint64_t& ticket) {
         t.removed(kKind, "x");
         ticket = t.recordRequestSent(kKind).sentAt;
       },
       false},
      {"removed, then a sign-out",
       [](ListTickets& t, std::uint64_t&) {
         t.removed(kKind, "x");
         t.clear();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListTickets tickets;
    auto ticket = tickets.recordRequestSent(kKind).sentAt;
    c.meanwhile(tickets, ticket);
    EXPECT_EQ(tickets.newerThan(kKind, "x", ticket), c.removed);
  }
}

// A record's answer gives way to what the cloud wrote after its request was
// sent: the stored answer of a later request for the same record (answers
// may come back in any order), and a whole list of its kind asked for later;
// not to a request still under way, another record's answer, another kind's
// list, nor a list asked for before it.
TEST(ListTickets, ARecordAnswerGivesWayToALaterStoredAnswerOfItsRecordOrKind) {
  using dizodi::detail::ListTicket;
  struct Case {
    const char* name;
    // After the request, before its answer; `before` was asked for just before the request.
    std::function<void(ListTickets&, const ListTicket& before)> meanwhile;
    bool stored;
  };
  auto laterAnswer = [](const char* uuid) {
    return [uuid](ListTickets& t, const ListTicket&) {
      ASSERT_TRUE(t.admitRecord(t.recordRequestSent(kKind), std::string(uuid)));
    };
  };
  auto step = [](Step s) { return [s](ListTickets& t, const ListTicket&) { s(t); }; };
  const std::vector<Case> cases = {
      {"nothing", step(nothing()), true},
      {"a later request for it stored", laterAnswer("x"), false},
      {"a later request for it under way", [](ListTickets& t, const ListTicket&) { (void)t.recordRequestSent(kKind); },
       true},
      {"a later request for another record stored", laterAnswer("y"), true},
      {"a later whole list of its kind stored", step(storedWhole()), false},
      {"a later whole list of another kind stored", step(storedWhole(kOther)), true},
      {"a whole list asked for before it stored",
       [](ListTickets& t, const ListTicket& before) { ASSERT_TRUE(t.admit(before)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListTickets tickets;
    const ListTicket before = tickets.requestSent(kKind);
    const auto ticket = tickets.recordRequestSent(kKind);
    c.meanwhile(tickets, before);
    EXPECT_EQ(tickets.admitRecord(ticket, std::string("x")), c.stored);
    // Its own answer stored again is no newer word; one naming no record
    // gives way to a later list alone.
    EXPECT_EQ(tickets.admitRecord(ticket, std::string("x")), c.stored);
    EXPECT_EQ(tickets.admitRecord(ticket, std::nullopt),
              std::string(c.name) != "a later whole list of its kind stored");
  }
}

// A clear() (sign-out) outlives every record request sent before it, not
// those sent after it.
TEST(ListTickets, AClearOutlivesTheRecordRequestsSentBeforeIt) {
  ListTickets tickets;
  const auto before = tickets.recordRequestSent(kKind).sentAt;
  EXPECT_FALSE(tickets.clearedSince(before));
  tickets.clear();
  const auto after = tickets.recordRequestSent(kKind).sentAt;
  EXPECT_TRUE(tickets.clearedSince(before));
  EXPECT_FALSE(tickets.clearedSince(after));
}

// A uuid removed again counts from its last removal: it is forgotten after
// the uuids removed before that, whatever their number.
TEST(ListTickets, ARemovalMadeAgainIsForgottenLast) {
  ListTickets tickets;
  const auto ticket = tickets.recordRequestSent(kKind).sentAt;
  for (std::size_t i = 0; i < ListTickets::kMaxRecordsKept; ++i) tickets.removed(kKind, "r" + std::to_string(i));
  tickets.removed(kKind, "r0");
  tickets.removed(kKind, "one more");
  EXPECT_TRUE(tickets.newerThan(kKind, "r0", ticket));
  EXPECT_FALSE(tickets.newerThan(kKind, "r1", ticket));
  EXPECT_TRUE(tickets.newerThan(kKind, "r2", ticket));
  EXPECT_TRUE(tickets.newerThan(kKind, "one more", ticket));
}

// At most kMaxRecordsKept removals are remembered; the oldest goes first.
TEST(ListTickets, RemovalsKeptAreBounded) {
  for (const std::size_t removals : {ListTickets::kMaxRecordsKept, ListTickets::kMaxRecordsKept + 1}) {
    SCOPED_TRACE(removals);
    ListTickets tickets;
    const auto ticket = tickets.recordRequestSent(kKind).sentAt;
    for (std::size_t i = 0; i < removals; ++i) tickets.removed(kKind, "r" + std::to_string(i));
    EXPECT_EQ(tickets.newerThan(kKind, "r0", ticket), removals == ListTickets::kMaxRecordsKept);
    EXPECT_TRUE(tickets.newerThan(kKind, "r1", ticket));
    EXPECT_TRUE(tickets.newerThan(kKind, "r" + std::to_string(removals - 1), ticket));
  }
}

}  // namespace
