// The cache's group and member changes with a completion, and the group list
// update by change kind: what each leaves in the lists and views, and the
// order of the completion and the notification.
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/platform/key_value_store.h"

#include "support/cache_records.h"
#include "support/notification_log.h"
#include "support/scoped_settings.h"

namespace {

using namespace dizodi::test;
using E = KVXSyncEvent;

// Joins tags with single spaces inside brackets: {"m1@1", "m2@1"} gives "[m1@1 m2@1]" and an empty
// list gives "[]".
std::string joined(const std::vector<std::string>& tags) {
  std::string out = "[";
  // Until the first tag is added, out holds just the bracket (size 1), so no space comes before
  // that tag.
  for (const auto& t : tags) out += (out.size() > 1 ? " " : "") + t;
  return out + "]";
}

// A home with devices d1 (in g1), groups g1 and g2, and g1's member m1.
struct Home {
  Home() {
    cache.setLocationList({location("A")});
    cache.setAllDevices({device("d1", "A", "g1")});
    cache.setGroupList({group("g1", "A"), group("g2", "A")});
    cache.setAllGroupMembers({member("m1", "g1", "d1")});
    cache.updateGroupMembersInGroups();
  }

  // What the cache holds: the groups (uuid@version), g1's members on the
  // cached object, and the home's groups.
  std::string state() const {
    std::string out;
    // Each tag brings its own trailing space, which is why the next piece starts straight with the
    // bar.
    for (const auto& t : tags(cache.groupList())) out += t + " ";
    const auto g1 = cache.groupWithUuid("g1");
    // A lookup that finds no group prints "-", which keeps a missing g1 apart from a cached g1
    // without members, printed as "[]".
    out += "| g1 members " + (g1 ? joined(tags(g1->groupMembers())) : "-");
    out += " | members " + joined(tags(cache.allGroupMembers()));
    // Indexing needs at least one stored home; the constructor stores A, and no case below touches
    // the home list.
    out += " | home " + joined(tags(cache.locationList()[0]->groups()));
    return out;
  }

  FreshCache cache;
};

TEST(GroupChanges, EachOperationChangesItsListAndAnnouncesAfterItsCompletion) {
  using Op = std::function<void(KVXDataManager&, KVXDataManager::Completion)>;
  // One operation run on a fresh Home, with the state() text it must leave and the log entries it
  // must produce, in order.
  struct Case {
    const char* name;
    Op op;
    std::string state;
    std::vector<std::string> notes;
  };
  // Doubles as the expected state of the cases that change nothing.
  const std::string before = "g1@1 g2@1 | g1 members [m1@1] | members [m1@1] | home [g1@1 g2@1]";
  const std::vector<Case> cases = {
      {"a cached uuid replaces the group in its place, with its members",
       [](auto& c, auto done) { c.addGroup(group("g1", "A", "2"), done); },
       "g1@2 g2@1 | g1 members [m1@1] | members [m1@1] | home [g1@2 g2@1]",
       {"completion", "GROUP_UPDATED"}},
      {"a new group is appended",
       [](auto& c, auto done) { c.addGroup(group("g3", "A"), done); },
       "g1@1 g2@1 g3@1 | g1 members [m1@1] | members [m1@1] | home [g1@1 g2@1 g3@1]",
       {"completion", "GROUP_UPDATED"}},
      {"a replaced group keeps its members",
       [](auto& c, auto done) { c.replaceGroup(group("g1", "A", "2"), done); },
       "g1@2 g2@1 | g1 members [m1@1] | members [m1@1] | home [g1@2 g2@1]",
       {"completion", "GROUP_UPDATED"}},
      {"replacing an uncached group changes and posts nothing",
       [](auto& c, auto done) { c.replaceGroup(group("g9", "A", "2"), done); },
       before,
       {"completion"}},
      {"a removed group leaves list and home",
       [](auto& c, auto done) { c.removeGroup("g2", done); },
       "g1@1 | g1 members [m1@1] | members [m1@1] | home [g1@1]",
       {"completion", "GROUP_UPDATED"}},
      {"removing an uncached group changes and posts nothing",
       [](auto& c, auto done) { c.removeGroup("g9", done); },
       before,
       {"completion"}},
      {"a member with a cached uuid replaces it",
       [](auto& c, auto done) { c.addGroupMember(member("m1", "g1", "d1", "2"), done); },
       "g1@1 g2@1 | g1 members [m1@2] | members [m1@2] | home [g1@1 g2@1]",
       {"completion", "GROUP_MEMBER_UPDATED"}},
      {"a new member is appended",
       [](auto& c, auto done) { c.addGroupMember(member("m2", "g1", "d1"), done); },
       "g1@1 g2@1 | g1 members [m1@1 m2@1] | members [m1@1 m2@1] | home [g1@1 g2@1]",
       {"completion", "GROUP_MEMBER_UPDATED"}},
      {"a removed member leaves its group",
       [](auto& c, auto done) { c.removeGroupMember("m1", done); },
       "g1@1 g2@1 | g1 members [] | members [] | home [g1@1 g2@1]",
       {"completion", "GROUP_MEMBER_UPDATED"}},
      {"removing an uncached member changes and posts nothing",
       [](auto& c, auto done) { c.removeGroupMember("m9", done); },
       before,
       {"completion"}},
      {"EGU keeps the cached group's members",
       [](auto& c, auto done) {
         // updateGroupList takes no completion, so the case calls done itself once it returns.
         // GROUP_UPDATED ahead of "completion" in the notes therefore shows that the update posts
         // before returning, whereas addGroup and the other calls given done post after it.
         c.updateGroupList(group("g1", "A", "2"), std::nullopt, E::EGU);
         done();
       },
       "g1@2 g2@1 | g1 members [m1@1] | members [m1@1] | home [g1@2 g2@1]",
       {"GROUP_UPDATED", "completion"}},
      {"EGC of an uncached group appends it",
       [](auto& c, auto done) {
         c.updateGroupList(group("g3", "A"), std::nullopt, E::EGC);
         done();
       },
       "g1@1 g2@1 g3@1 | g1 members [m1@1] | members [m1@1] | home [g1@1 g2@1 g3@1]",
       {"GROUP_UPDATED", "completion"}},
      {"EGD of an uncached id posts nothing",
       [](auto& c, auto done) {
         // An EGD names its group by id alone, so the record is null.
         c.updateGroupList(nullptr, "g9", E::EGD);
         done();
       },
       before,
       {"completion"}},
      {"EDC changes nothing",
       [](auto& c, auto done) {
         // Both the record and the id match the cached g1, so an unchanged state can only come
         // from the code being ignored, not from a failed lookup.
         c.updateGroupList(group("g1", "A", "2"), "g1", E::EDC);
         done();
       },
       before,
       {"completion"}},
  };
  // Declared outside the loop so that it outlives every cache built in it.
  dizodi::test::ScopedKeyValueStore memoryStore(std::make_shared<dizodi::platform::MemoryKeyValueStore>());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Home fresh;
    ASSERT_EQ(fresh.state(), before);
    // Created after the fixture is filled, so that the entries compared below come from the
    // operation and not from the setters.
    NotificationLog log;
    int calls = 0;
    // The callback holds references to calls and log, so it has to run within this iteration; the
    // check right after the call expects it to have run already.
    k.op(fresh.cache, [&] {
      ++calls;
      log.note("completion");
    });
    // Exactly one call is required even where nothing changes, which catches a dropped completion
    // as well as a repeated one.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fresh.state(), k.state);
    EXPECT_EQ(log.entries(), k.notes);
    // Comes last, so nothing it does to the cache can affect the comparisons above.
    expectViewsMatchAFullRebuild(fresh.cache);
  }
}

}  // namespace
