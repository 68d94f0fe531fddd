/*
 * Registers recording handlers on an observable, changes its value and compares the log of calls
 * with the expected one. Each log entry joins a tag, the raw option and the value, so one vector
 * comparison checks who was called, for which reason, with what and in which order. The observers
 * are shared pointers that matter only for their identity and lifetime: a callback lives as long
 * as its observer does. Later tests let handlers remove, add, release or write from inside a
 * delivery, where the order of registration decides the outcome.
 */
#include "dizodi/core/observable.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using Opt = KVXObservableOptions;
constexpr auto kInitial = KVXObservableOptions::initial;
constexpr auto kOld = KVXObservableOptions::old;
constexpr auto kNew = KVXObservableOptions::new_;

// What a handler saw: "<tag>:<option raw>:<value>".
struct Recorder {
  std::vector<std::string> seen;
  // The closure keeps a pointer to this Recorder and its own copy of the tag, so the Recorder must
  // stay alive and in place for as long as the closure can be called. An empty optional is logged
  // as "-".
  KVXObservable<std::optional<std::string>>::Closure closure(std::string tag) {
    return [this, tag](const std::optional<std::string>& v, Opt o) {
      seen.push_back(tag + ":" + std::to_string(o.rawValue) + ":" + v.value_or("-"));
    };
  }
};

std::shared_ptr<int> makeObserver() { return std::make_shared<int>(0); }

TEST(KVXObservableOptions, RawValuesAndSetOperations) {
  EXPECT_EQ(kInitial.rawValue, 1);
  EXPECT_EQ(kOld.rawValue, 2);
  EXPECT_EQ(kNew.rawValue, 4);

  // Listing options unites their bits: 2 and 4 give 6.
  const Opt both{kOld, kNew};
  EXPECT_EQ(both.rawValue, 6);
  EXPECT_TRUE(both.contains(kOld));
  EXPECT_FALSE(both.contains(kInitial));
  EXPECT_EQ(both | kInitial, Opt(7));
  EXPECT_EQ(both & kNew, kNew);
  // The symmetric difference keeps the bits found on one side only: 6 is 110, 5 is 101, so 011 or
  // 3 remains.
  EXPECT_EQ(both ^ Opt(5), Opt(3));
  EXPECT_EQ(both - kOld, kNew);
  EXPECT_TRUE(kOld.isSubset(both));
  EXPECT_FALSE(both.isSubset(kOld));
  EXPECT_TRUE(both.isSuperset(kNew));
  EXPECT_TRUE(kInitial.isDisjoint(both));
  EXPECT_TRUE(Opt{}.isEmpty());
  EXPECT_TRUE(Opt({}).isEmpty());

  Opt s;
  EXPECT_TRUE(s.insert(kOld));
  EXPECT_FALSE(s.insert(kOld));
  // update returns what the set already shared with the argument. Here s holds 2, so updating with
  // 6 returns 2 and leaves 6.
  EXPECT_EQ(s.update(both), kOld);
  EXPECT_EQ(s, both);
  // remove returns only the members that were really taken out: of 3 (bits 1 and 2) the set 6
  // holds just 2, which leaves 4.
  EXPECT_EQ(s.remove(Opt(3)), kOld);
  EXPECT_EQ(s, kNew);
  EXPECT_TRUE(s.remove(kOld).isEmpty());
}

// Which callbacks a change reaches, by the options they were registered with.
TEST(KVXObservable, DeliversByOptionsInOrderOldThenNew) {
  struct Case {
    const char* name;
    std::vector<Opt> options;
    std::vector<std::string> atRegistration;
    std::vector<std::string> afterChange;
  };
  // Options are matched as whole elements, not bit by bit: {kNew, kOld} gets both calls, while a
  // single element with the raw value 6 equals neither and gets none. The order of the elements
  // does not matter, as old still comes before new.
  const std::vector<Case> cases = {
      {"new alone", {kNew}, {}, {"c:4:b"}},
      {"old alone", {kOld}, {}, {"c:2:a"}},
      {"initial alone", {kInitial}, {"c:1:a"}, {"c:1:a"}},
      {"old and new as two elements", {kNew, kOld}, {}, {"c:2:a", "c:4:b"}},
      {"old and new combined in one element", {Opt{kOld, kNew}}, {}, {}},
      {"all three", {kInitial, kOld, kNew}, {"c:1:a"}, {"c:1:a", "c:2:a", "c:4:b"}},
      {"no options", {}, {}, {}},
  };
  // The log is not cleared between the two checks, so afterChange also contains the entries from
  // registration. For "initial alone" both lists are equal because the change adds no call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KVXObservable<std::optional<std::string>> obs(std::string("a"));
    Recorder r;
    // This reference has to last through setValue, because a callback whose observer is gone is
    // skipped.
    auto owner = makeObserver();
    obs.addObserver(owner, c.options, r.closure("c"));
    EXPECT_EQ(r.seen, c.atRegistration);
    obs.setValue(std::string("b"));
    EXPECT_EQ(r.seen, c.afterChange);
    EXPECT_EQ(obs.value(), std::optional<std::string>("b"));
  }
}

TEST(KVXObservable, OldDeliveryReachesEveryCallbackBeforeAnyNewDelivery) {
  KVXObservable<std::optional<std::string>> obs;
  Recorder r;
  auto a = makeObserver();
  auto b = makeObserver();
  obs.addObserver(a, {kOld, kNew}, r.closure("a"));
  obs.addObserver(b, {kOld, kNew}, r.closure("b"));
  // The value starts empty, so the old deliveries of this first change show "-"; those of the
  // second show "x".
  obs.setValue(std::string("x"));
  obs.setValue(std::string("x"));  // the same value again is a change too
  EXPECT_EQ(r.seen, (std::vector<std::string>{"a:2:-", "b:2:-", "a:4:x", "b:4:x", "a:2:x", "b:2:x", "a:4:x", "b:4:x"}));
}

TEST(KVXObservable, AddingAgainReplacesTheObserversCallback) {
  KVXObservable<std::optional<std::string>> obs;
  Recorder r;
  auto owner = makeObserver();
  obs.addObserver(owner, {kNew}, r.closure("first"));
  obs.addObserver(owner, {kNew}, r.closure("second"));
  EXPECT_EQ(obs.callbackCount(), 1u);
  obs.setValue(std::string("v"));
  EXPECT_EQ(r.seen, std::vector<std::string>{"second:4:v"});
}

TEST(KVXObservable, ObserversAreComparedByIdentityNotValue) {
  KVXObservable<std::optional<std::string>> obs;
  Recorder r;
  // Both observers point to an equal 7, so a comparison by value would mix them up and the count
  // below would not stay at 2.
  auto a = std::make_shared<int>(7);
  auto b = std::make_shared<int>(7);
  obs.addObserver(a, {kNew}, r.closure("a"));
  obs.addObserver(b, {kNew}, r.closure("b"));
  obs.removeObserver(std::make_shared<int>(7));  // equal value, other object: nothing
  obs.removeObserver(nullptr);                   // no callback without observer: nothing
  EXPECT_EQ(obs.callbackCount(), 2u);
  obs.removeObserver(a);
  obs.setValue(std::string("v"));
  EXPECT_EQ(r.seen, std::vector<std::string>{"b:4:v"});
}

TEST(KVXObservable, CallbackWithoutObserverGetsOnlyItsInitialCall) {
  KVXObservable<std::optional<std::string>> obs(std::string("start"));
  Recorder r;
  // The initial call is made during addObserver itself and needs no observer. With nothing to keep
  // the callback alive, the following change discards it without calling it.
  obs.addObserver(nullptr, {kInitial, kNew}, r.closure("anon"));
  EXPECT_EQ(r.seen, std::vector<std::string>{"anon:1:start"});
  obs.setValue(std::string("next"));
  EXPECT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(obs.callbackCount(), 0u);  // dropped at the change
}

TEST(KVXObservable, ReleasedObserverIsNeverCalledAgain) {
  KVXObservable<std::optional<std::string>> obs;
  Recorder r;
  auto gone = makeObserver();
  auto stays = makeObserver();
  obs.addObserver(gone, {kOld, kNew}, r.closure("gone"));
  obs.addObserver(stays, {kNew}, r.closure("stays"));
  gone.reset();
  // Releasing an observer does not shrink the list by itself. The dead entry is still counted here
  // and goes only with the next change.
  EXPECT_EQ(obs.callbackCount(), 2u);
  obs.setValue(std::string("v"));
  EXPECT_EQ(r.seen, std::vector<std::string>{"stays:4:v"});
  EXPECT_EQ(obs.callbackCount(), 1u);

  // Released in the middle of a change (by an earlier handler): skipped at once.
  auto victim = makeObserver();
  auto killer = makeObserver();
  // The killer must be registered before the victim, so that its handler runs first and drops the
  // last reference while the same change is still being delivered.
  obs.addObserver(killer, {kNew}, [&](const std::optional<std::string>&, Opt) { victim.reset(); });
  obs.addObserver(victim, {kNew}, r.closure("victim"));
  r.seen.clear();
  obs.setValue(std::string("w"));
  EXPECT_EQ(r.seen, std::vector<std::string>{"stays:4:w"});
}

TEST(KVXObservable, RemovingAReleasedObserverWithNull) {
  KVXObservable<std::optional<std::string>> obs;
  auto gone = makeObserver();
  auto stays = makeObserver();
  // Empty handlers do no harm here: kNew makes no call at registration, and the test never sets a
  // value.
  obs.addObserver(gone, {kNew}, nullptr);
  obs.addObserver(stays, {kNew}, nullptr);
  obs.addObserver(nullptr, {kNew}, nullptr);
  gone.reset();
  // A null argument matches each callback that has no living observer, so the count goes from 3 to
  // 1.
  obs.removeObserver(nullptr);  // the anonymous one and the released one
  EXPECT_EQ(obs.callbackCount(), 1u);
  obs.removeObserver(makeObserver());  // an observer with no callback: nothing changes
  EXPECT_EQ(obs.callbackCount(), 1u);
}

TEST(KVXObservable, HandlersMayUnregisterAndRegisterDuringDelivery) {
  KVXObservable<std::optional<std::string>> obs;
  Recorder r;
  auto a = makeObserver();
  auto b = makeObserver();
  auto c = makeObserver();
  auto late = makeObserver();
  // a removes itself, b removes c, and a callback added meanwhile waits for the next change.
  obs.addObserver(a, {kNew}, [&](const std::optional<std::string>& v, Opt o) {
    r.closure("a")(v, o);
    obs.removeObserver(a);
    obs.addObserver(late, {kNew}, r.closure("late"));
  });
  // b runs before c, so c is removed before its turn and must miss even the change in progress.
  obs.addObserver(b, {kNew}, [&](const std::optional<std::string>& v, Opt o) {
    r.closure("b")(v, o);
    obs.removeObserver(c);
  });
  obs.addObserver(c, {kNew}, r.closure("c"));
  obs.setValue(std::string("1"));
  EXPECT_EQ(r.seen, (std::vector<std::string>{"a:4:1", "b:4:1"}));
  r.seen.clear();
  // The callback for late takes its place after b, in order of registration, and a is no longer
  // there to register it again.
  obs.setValue(std::string("2"));
  EXPECT_EQ(r.seen, (std::vector<std::string>{"b:4:2", "late:4:2"}));
}

TEST(KVXObservable, HandlerMayWriteTheValueAgain) {
  KVXObservable<std::optional<std::string>> obs;
  std::vector<std::string> seen;
  auto owner = makeObserver();
  obs.addObserver(owner, {kNew}, [&](const std::optional<std::string>& v, Opt) {
    seen.push_back(v.value_or("-"));
    // The condition ends the recursion: "ping" leads to one more change, and the handler writes
    // nothing when it sees "pong".
    if (v == "ping") obs.setValue(std::string("pong"));
  });
  obs.setValue(std::string("ping"));
  EXPECT_EQ(seen, (std::vector<std::string>{"ping", "pong"}));
  EXPECT_EQ(obs.value(), std::optional<std::string>("pong"));
}

TEST(KVXObservable, InitialHandlerMayRemoveItself) {
  KVXObservable<std::optional<std::string>> obs(std::string("now"));
  auto owner = makeObserver();
  int calls = 0;
  // This handler runs while addObserver is still at work. The removal has to hold even so:
  // registration must not leave the callback in the list afterwards, or the change to nullopt
  // would raise calls to 2.
  obs.addObserver(owner, {kInitial, kNew}, [&](const std::optional<std::string>&, Opt) {
    ++calls;
    obs.removeObserver(owner);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(obs.callbackCount(), 0u);
  obs.setValue(std::nullopt);
  EXPECT_EQ(calls, 1);
}

}  // namespace
