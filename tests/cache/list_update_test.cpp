// The list updates by change kind, one table run against every flat list of
// the cache: create, update, delete, the codes a list ignores, the duplicate,
// absent-id and missing-argument cases, the notifications each posts, and a
// change made while a list request is under way against that list's answer.
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/platform/key_value_store.h"
#include "dizodi/services/automation/internal/service_steps.h"

#include "support/cache_records.h"
#include "support/notification_log.h"
#include "support/scoped_settings.h"

namespace {

using namespace dizodi::test;
using E = KVXSyncEvent;
using N = KVXNotificationEvent;
using K = KVXDataManager::ListKind;

// One flat list of the cache: how to build a record, store a list, apply an
// update and read the list back, its codes, and what one change posts.
struct DeviceList {
  using R = KVXDevice;
  static constexpr K kind = K::devices;
  static constexpr E create = E::EDC, update = E::EDU, remove = E::EDD;
  static std::vector<std::string> posts() { return {"REFRESH_DEVICE_LIST"}; }
  static R make(Id uuid, std::string v) { return device(std::move(uuid), {}, {}, {}, std::move(v)); }
  static void store(KVXDataManager& c, std::vector<R> l) { c.setAllDevices(std::move(l)); }
  static std::vector<R> read(const KVXDataManager& c) { return c.allDevices(); }
  static void apply(KVXDataManager& c, std::optional<R> r, Id u, E e) {
    c.updateDeviceList(std::move(r), std::move(u), e);
  }
};
struct ScenarioList {
  using R = KVXScenario;
  static constexpr K kind = K::scenarios;
  static constexpr E create = E::ESC, update = E::ESU, remove = E::ESD;
  static std::vector<std::string> posts() { return {"LIST_SCENARIO_UPDATED"}; }
  static R make(Id uuid, std::string v) { return placed<R>(std::move(uuid), {}, std::move(v)); }
  static void store(KVXDataManager& c, std::vector<R> l) { c.setScenarioList(std::move(l)); }
  static std::vector<R> read(const KVXDataManager& c) { return c.scenarioList(); }
  static void apply(KVXDataManager& c, std::optional<R> r, Id u, E e) {
    c.updateScenarioList(std::move(r), std::move(u), e);
  }
};
struct AutomationList {
  using R = KVXAutomation;
  static constexpr K kind = K::automations;
  static constexpr E create = E::EAC, update = E::EAU, remove = E::EAD;
  static std::vector<std::string> posts() { return {"LIST_AUTOMATION_UPDATED"}; }
  static R make(Id uuid, std::string v) { return placed<R>(std::move(uuid), {}, std::move(v)); }
  static void store(KVXDataManager& c, std::vector<R> l) { c.setAutomationList(std::move(l)); }
  static std::vector<R> read(const KVXDataManager& c) { return c.automationList(); }
  static void apply(KVXDataManager& c, std::optional<R> r, Id u, E e) {
    c.updateAutomationList(std::move(r), std::move(u), e);
  }
};
struct ScheduleList {
  using R = KVXSchedule;
  static constexpr K kind = K::schedules;
  static constexpr E create = E::ESCC, update = E::ESCU, remove = E::ESCD;
  static std::vector<std::string> posts() { return {"SCHEDULE_SMART_UPDATED", "LIST_SCHEDULES_UPDATED"}; }
  static R make(Id uuid, std::string v) { return placed<R>(std::move(uuid), {}, std::move(v)); }
  static void store(KVXDataManager& c, std::vector<R> l) { c.setScheduleList(std::move(l)); }
  static std::vector<R> read(const KVXDataManager& c) { return c.scheduleList(); }
  static void apply(KVXDataManager& c, std::optional<R> r, Id u, E e) {
    c.updateScheduleList(std::move(r), std::move(u), e);
  }
};
struct GroupMemberList {
  using R = KVXGroupMember;
  static constexpr K kind = K::groupMembers;
  static constexpr E create = E::EMGU, update = E::EMGU, remove = E::EMGD;  // no create code of its own
  static std::vector<std::string> posts() { return {"GROUP_MEMBER_UPDATED"}; }
  static R make(Id uuid, std::string v) { return member(std::move(uuid), {}, {}, std::move(v)); }
  static void store(KVXDataManager& c, std::vector<R> l) { c.setAllGroupMembers(std::move(l)); }
  static std::vector<R> read(const KVXDataManager& c) { return c.allGroupMembers(); }
  static void apply(KVXDataManager& c, std::optional<R> r, Id u, E e) {
    c.updateGroupMemberList(std::move(r), std::move(u), e);
  }
};
struct GroupList {
  using R = std::shared_ptr<KVXGroup>;
  static constexpr K kind = K::groups;
  static constexpr E create = E::EGC, update = E::EGU, remove = E::EGD;
  static std::vector<std::string> posts() { return {"GROUP_UPDATED"}; }
  static R make(Id uuid, std::string v) { return group(std::move(uuid), {}, std::move(v)); }
  static void store(KVXDataManager& c, std::vector<R> l) { c.setGroupList(std::move(l)); }
  static std::vector<R> read(const KVXDataManager& c) { return c.groupList(); }
  static void apply(KVXDataManager& c, std::optional<R> r, Id u, E e) {
    c.updateGroupList(r ? *r : nullptr, std::move(u), e);
  }
};
struct SmartList {
  using R = KVXSmart;
  static constexpr K kind = K::smarts;
  static constexpr E create = E::ESMC, update = E::ESMU, remove = E::ESMD;
  static std::vector<std::string> posts() { return {"LIST_SMART_UPDATED"}; }
  static R make(Id uuid, std::string v) { return smart(std::move(uuid), {}, {}, std::move(v)); }
  static void store(KVXDataManager& c, std::vector<R> l) { c.setSmartList(std::move(l)); }
  static std::vector<R> read(const KVXDataManager& c) { return c.smartList(); }
  static void apply(KVXDataManager& c, std::optional<R> r, Id u, E e) {
    c.updateSmartList(std::move(r), std::move(u), e);
  }
};
struct SmartCmdList {
  using R = KVXSmartCmd;
  static constexpr K kind = K::smartCmds;
  static constexpr E create = E::ESMCC, update = E::ESMCU, remove = E::ESMCD;
  // The smarts' rebuild posts the name, then the update posts it again.
  static std::vector<std::string> posts() { return {"LIST_SMART_CMD_UPDATED", "LIST_SMART_CMD_UPDATED"}; }
  static R make(Id uuid, std::string v) { return smartCmd(std::move(uuid), {}, {}, std::move(v)); }
  static void store(KVXDataManager& c, std::vector<R> l) { c.setSmartCmdList(std::move(l)); }
  static std::vector<R> read(const KVXDataManager& c) { return c.smartCmdList(); }
  static void apply(KVXDataManager& c, std::optional<R> r, Id u, E e) {
    c.updateSmartCmdList(std::move(r), std::move(u), e);
  }
};
struct SmartTriggerList {
  using R = KVXSmartTrigger;
  static constexpr K kind = K::smartTriggers;
  static constexpr E create = E::ESTEC, update = E::ESTEU, remove = E::ESTED;
  static std::vector<std::string> posts() { return {"LIST_SMART_TRIGGER_UPDATED", "LIST_SMART_TRIGGER_UPDATED"}; }
  static R make(Id uuid, std::string v) { return smartTrigger(std::move(uuid), {}, {}, std::move(v)); }
  static void store(KVXDataManager& c, std::vector<R> l) { c.setSmartTriggerList(std::move(l)); }
  static std::vector<R> read(const KVXDataManager& c) { return c.smartTriggerList(); }
  static void apply(KVXDataManager& c, std::optional<R> r, Id u, E e) {
    c.updateSmartTriggerList(std::move(r), std::move(u), e);
  }
};
struct LinkingList {
  using R = KVXLinkingInfo;
  static constexpr K kind = K::linkings;
  static constexpr E create = E::ELIEC, update = E::ELIEU, remove = E::ELIED;
  static std::vector<std::string> posts() { return {"USER_LINKING_UPDATED"}; }
  static R make(Id uuid, std::string v) { return linking(std::move(uuid), std::move(v)); }
  static void store(KVXDataManager& c, std::vector<R> l) { c.setUserLinkings(std::move(l)); }
  static std::vector<R> read(const KVXDataManager& c) { return c.userLinkings(); }
  static void apply(KVXDataManager& c, std::optional<R> r, Id u, E e) {
    c.updateLinkingList(std::move(r), std::move(u), e);
  }
};

template <class L>
class ListUpdate : public ::testing::Test {};
using Lists = ::testing::Types<DeviceList, ScenarioList, AutomationList, ScheduleList, GroupMemberList, GroupList,
                               SmartList, SmartCmdList, SmartTriggerList, LinkingList>;
TYPED_TEST_SUITE(ListUpdate, Lists);

// A cached record is "uuid@version"; "-" stands for an absent uuid.
struct Tagged {
  Id uuid;
  std::string version;
};

enum class Op { Create, Update, Remove };

TYPED_TEST(ListUpdate, ChangesByKind) {
  using L = TypeParam;
  struct Case {
    const char* name;
    std::vector<Tagged> cached;
    Op op;
    std::optional<Tagged> record;  // create and update
    Id uuid;                       // delete
    std::vector<std::string> expected;
    bool posts;
  };
  const Id a = "a", b = "b", c = "c", none = std::nullopt;
  const std::vector<Case> cases = {
      {"create appends a new record",
       {{a, "1"}, {b, "1"}},
       Op::Create,
       Tagged{c, "1"},
       {},
       {"a@1", "b@1", "c@1"},
       true},
      {"update of an uncached record appends it", {{a, "1"}}, Op::Update, Tagged{c, "2"}, {}, {"a@1", "c@2"}, true},
      {"create of a cached record replaces it in place",
       {{a, "1"}, {b, "1"}},
       Op::Create,
       Tagged{a, "2"},
       {},
       {"a@2", "b@1"},
       true},
      {"update replaces in place",
       {{a, "1"}, {b, "1"}, {c, "1"}},
       Op::Update,
       Tagged{b, "2"},
       {},
       {"a@1", "b@2", "c@1"},
       true},
      {"update replaces only the first of two",
       {{a, "1"}, {a, "2"}},
       Op::Update,
       Tagged{a, "3"},
       {},
       {"a@3", "a@2"},
       true},
      {"the uuid argument is not read for an update", {{a, "1"}}, Op::Update, Tagged{c, "1"}, a, {"a@1", "c@1"}, true},
      {"a record without uuid replaces the first without uuid",
       {{none, "1"}, {a, "1"}, {none, "2"}},
       Op::Update,
       Tagged{none, "3"},
       {},
       {"-@3", "a@1", "-@2"},
       true},
      {"an update without record changes nothing", {{a, "1"}}, Op::Update, std::nullopt, a, {"a@1"}, false},
      {"delete removes the record", {{a, "1"}, {b, "1"}, {c, "1"}}, Op::Remove, std::nullopt, b, {"a@1", "c@1"}, true},
      {"delete removes only the first of two", {{a, "1"}, {a, "2"}}, Op::Remove, std::nullopt, a, {"a@2"}, true},
      {"the record is not read for a delete", {{a, "1"}, {b, "1"}}, Op::Remove, Tagged{b, "1"}, a, {"b@1"}, true},
      {"delete of an uncached uuid changes nothing", {{a, "1"}}, Op::Remove, std::nullopt, c, {"a@1"}, false},
      {"delete without uuid changes nothing",
       {{a, "1"}, {none, "1"}},
       Op::Remove,
       std::nullopt,
       none,
       {"a@1", "-@1"},
       false},
      {"delete never removes a record without uuid", {{none, "1"}}, Op::Remove, std::nullopt, "", {"-@1"}, false},
      {"delete from an empty list changes nothing", {}, Op::Remove, std::nullopt, a, {}, false},
  };
  dizodi::test::ScopedKeyValueStore memoryStore(std::make_shared<dizodi::platform::MemoryKeyValueStore>());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FreshCache cache;
    std::vector<typename L::R> cached;
    for (const auto& t : k.cached) cached.push_back(L::make(t.uuid, t.version));
    L::store(cache, cached);
    NotificationLog log;
    const E event = k.op == Op::Create ? L::create : k.op == Op::Update ? L::update : L::remove;
    std::optional<typename L::R> record;
    if (k.record) record = L::make(k.record->uuid, k.record->version);
    L::apply(cache, record, k.uuid, event);
    EXPECT_EQ(tags(L::read(cache)), k.expected);
    EXPECT_EQ(log.entries(), k.posts ? L::posts() : std::vector<std::string>{});
  }
}

// Every code that is not the list's own changes nothing and posts nothing,
// with a record and a uuid that would otherwise change the list.
TYPED_TEST(ListUpdate, OtherCodesAreIgnored) {
  using L = TypeParam;
  dizodi::test::ScopedKeyValueStore memoryStore(std::make_shared<dizodi::platform::MemoryKeyValueStore>());
  FreshCache cache;
  L::store(cache, {L::make("a", "1")});
  NotificationLog log;
  for (const auto& code : dizodi::allCases<KVXSyncEvent>()) {
    if (code.value == L::create || code.value == L::update || code.value == L::remove) continue;
    SCOPED_TRACE(std::string(code.raw));
    L::apply(cache, L::make("a", "2"), std::string("a"), code.value);
    L::apply(cache, L::make("n", "1"), std::string("a"), code.value);
  }
  EXPECT_EQ(tags(L::read(cache)), std::vector<std::string>{"a@1"});
  EXPECT_TRUE(log.entries().empty());
}

// A create or update whose record the cloud wrote before the cached one (both
// stamped in one format) is an answer that arrived late: the cached record
// stays. Records without a stamp of their own (schedules) are always replaced.
TYPED_TEST(ListUpdate, ARecordWrittenBeforeTheCachedOneChangesNothing) {
  using L = TypeParam;
  const std::string at1 = "2024-01-01T00:00:01.000Z", at2 = "2024-01-01T00:00:02.000Z";
  struct Case {
    const char* name;
    std::string cached, incoming;
    bool replaced;  // for records with a stamp
  };
  const std::vector<Case> cases = {
      {"an earlier stamp", at2, at1, false},
      {"a later stamp", at1, at2, true},
      {"the same stamp", at2, at2, true},
      {"an earlier stamp in another format", at2, "2024-01-01T00:00:01Z", true},
  };
  dizodi::test::ScopedKeyValueStore memoryStore(std::make_shared<dizodi::platform::MemoryKeyValueStore>());
  for (const auto& k : cases) {
    for (const E event : {L::create, L::update}) {
      SCOPED_TRACE(std::string(k.name) + (event == L::create ? ", create" : ", update"));
      FreshCache cache;
      L::store(cache, {L::make("a", k.cached), L::make("b", "1")});
      L::apply(cache, L::make("a", k.incoming), {}, event);
      auto record = L::make("a", "1");
      const bool stamped = requires { record.updatedAt; }
      || requires { record->updatedAt; };
      const auto expected = k.replaced || !stamped ? k.incoming : k.cached;
      EXPECT_EQ(tags(L::read(cache)), (std::vector<std::string>{"a@" + expected, "b@1"}));
    }
  }
}

// The cache holds a stored answer of every kind, as after a home's first load.
void holdEveryList(KVXDataManager& cache) {
  for (std::size_t k = 0; k < static_cast<std::size_t>(K::count); ++k)
    EXPECT_TRUE(cache.admitListAnswer(cache.listRequestSent(static_cast<K>(k))));
}

// A change made while a list request is under way outlives that request's
// answer (the cloud may have made the list before the change, and storing it
// would undo the change); a list asked for after the change is stored.
TYPED_TEST(ListUpdate, AChangeOutlivesTheAnswerOfAnEarlierListRequest) {
  using L = TypeParam;
  struct Case {
    const char* name;
    Op op;
    Tagged record;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"create", Op::Create, {"c", "1"}, {"a@1", "b@1", "c@1"}},
      {"update", Op::Update, {"b", "2"}, {"a@1", "b@2"}},
      {"delete", Op::Remove, {"b", "1"}, {"a@1"}},
  };
  dizodi::test::ScopedKeyValueStore memoryStore(std::make_shared<dizodi::platform::MemoryKeyValueStore>());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FreshCache cache;
    holdEveryList(cache);
    const std::vector<typename L::R> older{L::make("a", "1"), L::make("b", "1")};
    L::store(cache, older);
    const auto ticket = cache.listRequestSent(L::kind);
    const E event = k.op == Op::Create ? L::create : k.op == Op::Update ? L::update : L::remove;
    L::apply(cache, L::make(k.record.uuid, k.record.version), k.record.uuid, event);
    if (cache.admitListAnswer(ticket)) L::store(cache, older);
    EXPECT_EQ(tags(L::read(cache)), k.expected);
    EXPECT_TRUE(cache.admitListAnswer(cache.listRequestSent(L::kind)));
  }
}

// A record removed while the cache did not hold it (its creation's answer was
// not stored, say) stays removed: a list asked for before the removal, which
// still holds it, is not stored, nor is a detail answer asked for before.
TYPED_TEST(ListUpdate, ARemovalOfAnUncachedRecordOutlivesEarlierAnswers) {
  using L = TypeParam;
  dizodi::test::ScopedKeyValueStore memoryStore(std::make_shared<dizodi::platform::MemoryKeyValueStore>());
  FreshCache cache;
  holdEveryList(cache);
  L::store(cache, {L::make("a", "1")});
  const auto list = cache.listRequestSent(L::kind);
  const auto detail = cache.recordRequestSent(L::kind);
  L::apply(cache, std::nullopt, std::string("b"), L::remove);
  if (cache.admitListAnswer(list)) L::store(cache, {L::make("a", "1"), L::make("b", "1")});
  EXPECT_EQ(tags(L::read(cache)), std::vector<std::string>{"a@1"});
  EXPECT_FALSE(cache.admitRecordAnswer(detail, std::string("b")));
  EXPECT_TRUE(cache.admitListAnswer(cache.listRequestSent(L::kind)));
}

// Only a change of what the list holds outlives the answer of an earlier list
// request: the same record again, however often and by either code, leaves
// the answer free to be stored.
TYPED_TEST(ListUpdate, AnUpdateThatChangesNothingLeavesTheAnswerFree) {
  using L = TypeParam;
  struct Case {
    const char* name;
    std::vector<std::pair<E, Tagged>> changes;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, true},
      {"the same records again", {{L::update, {"b", "1"}}, {L::create, {"a", "1"}}, {L::update, {"b", "1"}}}, true},
      {"the same records, then one changed", {{L::update, {"b", "1"}}, {L::update, {"b", "2"}}}, false},
      {"a changed record, then the same again", {{L::update, {"b", "2"}}, {L::update, {"b", "2"}}}, false},
      {"a new record", {{L::create, {"c", "1"}}}, false},
  };
  dizodi::test::ScopedKeyValueStore memoryStore(std::make_shared<dizodi::platform::MemoryKeyValueStore>());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FreshCache cache;
    holdEveryList(cache);
    L::store(cache, {L::make("a", "1"), L::make("b", "1")});
    const auto ticket = cache.listRequestSent(L::kind);
    for (const auto& [event, record] : k.changes) L::apply(cache, L::make(record.uuid, record.version), {}, event);
    EXPECT_EQ(cache.admitListAnswer(ticket), k.admitted);
  }
}

// Until a first answer of a kind is stored (after sign-in, or after a
// sign-out) a change refuses nothing: the first answer brings the list, else
// the cache would hold the changed record alone.
TYPED_TEST(ListUpdate, TheFirstAnswerIsStoredWhateverCameMeanwhile) {
  using L = TypeParam;
  dizodi::test::ScopedKeyValueStore memoryStore(std::make_shared<dizodi::platform::MemoryKeyValueStore>());
  FreshCache cache;
  const std::vector<typename L::R> first{L::make("a", "1"), L::make("b", "1")};
  for (const bool afterSignOut : {false, true}) {
    SCOPED_TRACE(afterSignOut ? "after a sign-out" : "after sign-in");
    if (afterSignOut) {
      holdEveryList(cache);
      cache.clearUserData();
    }
    const auto ticket = cache.listRequestSent(L::kind);
    L::apply(cache, L::make("c", "1"), std::string("c"), L::create);
    ASSERT_TRUE(cache.admitListAnswer(ticket));
    L::store(cache, first);
    EXPECT_EQ(tags(L::read(cache)), (std::vector<std::string>{"a@1", "b@1"}));
  }
}

// That first answer leaves out the records removed after it was asked for:
// the removal is the cloud's later word on them.
TYPED_TEST(ListUpdate, TheFirstAnswerLeavesOutWhatWasRemovedMeanwhile) {
  using L = TypeParam;
  dizodi::test::ScopedKeyValueStore memoryStore(std::make_shared<dizodi::platform::MemoryKeyValueStore>());
  FreshCache cache;
  const auto ticket = cache.listRequestSent(L::kind);
  L::apply(cache, std::nullopt, std::string("b"), L::remove);
  const std::optional<std::vector<typename L::R>> answer{{L::make("a", "1"), L::make("b", "1")}};
  EXPECT_TRUE(cache.storeIfNewest(ticket, answer, [&](const auto& list) { L::store(cache, list); }));
  EXPECT_EQ(tags(L::read(cache)), std::vector<std::string>{"a@1"});
}

// The homes have no views of their own to test with the lists above; their
// first answer keeps what was stored meanwhile all the same.
struct LocationList {
  using R = std::shared_ptr<KVXLocation>;
  static constexpr K kind = K::locations;
  static constexpr E create = E::ELC, update = E::ELU, remove = E::ELD;
  static R make(Id uuid, std::string v) { return location(std::move(uuid), std::move(v)); }
  static void store(KVXDataManager& c, std::vector<R> l) { c.setLocationList(std::move(l)); }
  static std::vector<R> read(const KVXDataManager& c) { return c.locationList(); }
  static void apply(KVXDataManager& c, std::optional<R> r, Id u, E e) {
    c.updateLocationList(r ? *r : nullptr, std::move(u), e);
  }
};
template <class L>
class FirstAnswer : public ::testing::Test {};
using FirstAnswerLists =
    ::testing::Types<DeviceList, ScenarioList, AutomationList, ScheduleList, GroupMemberList, GroupList, SmartList,
                     SmartCmdList, SmartTriggerList, LinkingList, LocationList>;
TYPED_TEST_SUITE(FirstAnswer, FirstAnswerLists);

// It keeps the records whose own answers (a create, an update) were stored
// after it was asked for, in the answer's place or after it: the cloud wrote
// those later. A record asked for before the list gives way to the list, as
// it would to any list asked for later.
TYPED_TEST(FirstAnswer, KeepsWhatWasStoredMeanwhile) {
  using L = TypeParam;
  dizodi::test::ScopedKeyValueStore memoryStore(std::make_shared<dizodi::platform::MemoryKeyValueStore>());
  for (const bool afterSignOut : {false, true}) {
    SCOPED_TRACE(afterSignOut ? "after a sign-out" : "after sign-in");
    FreshCache cache;
    if (afterSignOut) {
      holdEveryList(cache);
      L::store(cache, {L::make("a", "0"), L::make("b", "0")});
      cache.clearUserData();
    }
    const auto earlier = cache.recordRequestSent(L::kind);
    const auto ticket = cache.listRequestSent(L::kind);
    const auto updated = cache.recordRequestSent(L::kind);
    const auto created = cache.recordRequestSent(L::kind);
    auto answered = [&](const KVXDataManager::RecordTicket& t, const char* uuid, const char* version, E event) {
      EXPECT_TRUE(
          cache.storeRecordIfKept(t, std::string(uuid), [&] { L::apply(cache, L::make(uuid, version), {}, event); }));
    };
    answered(created, "c", "1", L::create);
    answered(updated, "b", "2", L::update);
    answered(earlier, "d", "2", L::update);
    const std::optional<std::vector<typename L::R>> answer{{L::make("a", "1"), L::make("b", "1"), L::make("d", "1")}};
    EXPECT_TRUE(cache.storeIfNewest(ticket, answer, [&](const auto& list) { L::store(cache, list); }));
    EXPECT_EQ(tags(L::read(cache)), (std::vector<std::string>{"a@1", "b@2", "d@1", "c@1"}));
  }
}

// The same for one home's part of a list: a change refuses the parts of the
// homes the record left or entered and the whole list, not another home's part.
template <class L>
class HomeListUpdate : public ::testing::Test {};
using HomeLists = ::testing::Types<ScenarioList, ScheduleList>;
TYPED_TEST_SUITE(HomeListUpdate, HomeLists);

TYPED_TEST(HomeListUpdate, AChangeRefusesItsHomesAnswersOnly) {
  using L = TypeParam;
  using R = typename L::R;
  struct Case {
    const char* name;
    Op op;
    R record;
    bool homeARefused, homeBRefused;
  };
  const std::vector<Case> cases = {
      {"update in home A", Op::Update, placed<R>("a", "A", "2"), true, false},
      {"create in home B", Op::Create, placed<R>("c", "B"), false, true},
      {"move from A to B", Op::Update, placed<R>("a", "B", "2"), true, true},
      {"delete in home B", Op::Remove, placed<R>("b", "B"), false, true},
      // Its home is not known: every home's part gives way.
      {"delete of an uncached record", Op::Remove, placed<R>("z", "B"), true, true},
  };
  dizodi::test::ScopedKeyValueStore memoryStore(std::make_shared<dizodi::platform::MemoryKeyValueStore>());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FreshCache cache;
    holdEveryList(cache);
    L::store(cache, {placed<R>("a", "A"), placed<R>("b", "B")});
    const auto whole = cache.listRequestSent(L::kind);
    const auto homeA = cache.homeListRequestSent(L::kind, "A");
    const auto homeB = cache.homeListRequestSent(L::kind, "B");
    const E event = k.op == Op::Create ? L::create : k.op == Op::Update ? L::update : L::remove;
    L::apply(cache, k.record, k.record.uuid, event);
    EXPECT_FALSE(cache.admitListAnswer(whole));
    EXPECT_EQ(!cache.admitListAnswer(homeA), k.homeARefused);
    EXPECT_EQ(!cache.admitListAnswer(homeB), k.homeBRefused);
  }
}

// A first home's part keeps the records stored meanwhile in its home, leaves
// out one that moved to another home meanwhile, and leaves the other homes'
// records as they are.
TYPED_TEST(HomeListUpdate, TheFirstPartKeepsWhatWasStoredMeanwhileInItsHome) {
  using L = TypeParam;
  using R = typename L::R;
  dizodi::test::ScopedKeyValueStore memoryStore(std::make_shared<dizodi::platform::MemoryKeyValueStore>());
  FreshCache cache;
  const auto ticket = cache.homeListRequestSent(L::kind, "A");
  auto answered = [&](const R& record, E event) {
    EXPECT_TRUE(cache.storeRecordIfKept(cache.recordRequestSent(L::kind), record.uuid,
                                        [&] { L::apply(cache, record, {}, event); }));
  };
  answered(placed<R>("a", "A", "2"), L::update);
  answered(placed<R>("c", "B", "1"), L::create);
  answered(placed<R>("m", "B", "2"), L::update);
  const std::optional<std::vector<R>> part{{placed<R>("a", "A", "1"), placed<R>("m", "A", "1")}};
  EXPECT_TRUE(cache.storeIfNewest(ticket, part, [&](const std::vector<R>& fetched) {
    L::store(cache, dizodi::detail::withHomeReplaced(L::read(cache), ticket.home, fetched));
  }));
  EXPECT_EQ(tags(L::read(cache)), (std::vector<std::string>{"c@1", "m@2", "a@2"}));
}

// A whole list asked for before a home's part and answered after it gives
// way to that part in its home alone: the home keeps what its part stored (a
// record created meanwhile, one moved into it, none that left it), the other
// homes take the list; first after sign-in or not.
TYPED_TEST(HomeListUpdate, AnOlderWholeListKeepsTheHomesWhosePartsCameLater) {
  using L = TypeParam;
  using R = typename L::R;
  dizodi::test::ScopedKeyValueStore memoryStore(std::make_shared<dizodi::platform::MemoryKeyValueStore>());
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "a list held before" : "first after sign-in");
    FreshCache cache;
    if (held) {
      holdEveryList(cache);
      L::store(cache, {placed<R>("a", "A", "0"), placed<R>("b", "B", "0")});
    }
    const auto whole = cache.listRequestSent(L::kind);
    const auto homeA = cache.homeListRequestSent(L::kind, "A");
    const std::optional<std::vector<R>> part{{placed<R>("a", "A", "2"), placed<R>("n", "A"), placed<R>("m", "A", "2")}};
    EXPECT_TRUE(cache.storeIfNewest(homeA, part, [&](const std::vector<R>& fetched) {
      L::store(cache, dizodi::detail::withHomeReplaced(L::read(cache), homeA.home, fetched));
    }));
    const std::optional<std::vector<R>> all{
        {placed<R>("a", "A"), placed<R>("z", "A"), placed<R>("b", "B"), placed<R>("m", "B")}};
    EXPECT_TRUE(cache.storeIfNewest(whole, all, [&](const std::vector<R>& list) { L::store(cache, list); }));
    EXPECT_EQ(tags(L::read(cache)), (std::vector<std::string>{"b@1", "a@2", "n@1", "m@2"}));
  }
}

// The cache's own changes with a completion (the services' answered creates,
// updates and deletes) refuse the earlier answers of their list the same way;
// one that changes nothing refuses none.
TEST(ListTickets, ChangesWithACompletionRefuseEarlierAnswers) {
  dizodi::test::ScopedKeyValueStore memoryStore(std::make_shared<dizodi::platform::MemoryKeyValueStore>());
  using Change = std::function<void(KVXDataManager&)>;
  struct Case {
    const char* name;
    K kind;
    Change change;
    bool refused = true;
  };
  const std::vector<Case> cases = {
      {"a device added", K::devices, [](auto& c) { c.addDevices({device("d2", "h")}); }},
      {"a device updated", K::devices, [](auto& c) { c.updateDevice(device("d", "h", "g", "m", "2")); }},
      {"a device removed", K::devices, [](auto& c) { c.removeDevice("d"); }},
      {"a device removed takes its automations", K::automations, [](auto& c) { c.removeDevice("d"); }},
      {"learned codes stored", K::devices, [](auto& c) { c.setLearnedIrRemoteCommands("d", std::nullopt, {}); }},
      {"a group added", K::groups, [](auto& c) { c.addGroup(group("g2", "h")); }},
      {"a group replaced", K::groups, [](auto& c) { c.replaceGroup(group("g", "h", "2")); }},
      {"a group removed", K::groups, [](auto& c) { c.removeGroup("g"); }},
      {"an uncached group removed", K::groups, [](auto& c) { c.removeGroup("nothing"); }},
      {"an uncached device removed", K::devices, [](auto& c) { c.removeDevice("nothing"); }},
      {"an uncached member removed", K::groupMembers, [](auto& c) { c.removeGroupMember("nothing"); }},
      {"an uncached linking removed", K::linkings, [](auto& c) { c.removeLinking("nothing"); }},
      {"a member added", K::groupMembers, [](auto& c) { c.addGroupMember(member("m2", "g", "d")); }},
      {"a member removed", K::groupMembers, [](auto& c) { c.removeGroupMember("m1"); }},
      {"a linking added", K::linkings, [](auto& c) { c.addLinking(linking("l2")); }},
      {"a linking removed", K::linkings, [](auto& c) { c.removeLinking("l"); }},
      {"a linking's authentication replaced", K::linkings,
       [](auto& c) { c.replaceLinkingInfo("l", KVXLinkingAuthenticateData{}); }},
      {"a home added", K::locations, [](auto& c) { c.addLocation(location("h2")); }},
      {"a home updated", K::locations, [](auto& c) { c.updateLocation(location("h", "2")); }},
      {"a home removed", K::locations, [](auto& c) { c.removeLocation("h"); }},
      {"an uncached home removed", K::locations, [](auto& c) { c.removeLocation("nothing"); }},
      {"a home's change event", K::locations, [](auto& c) { c.updateLocationList(nullptr, std::string("h"), E::ELD); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FreshCache cache;
    holdEveryList(cache);
    cache.setLocationList({location("h")});
    cache.setGroupList({group("g", "h")});
    cache.setAllDevices({device("d", "h", "g", "m")});
    cache.setAllGroupMembers({member("m1", "g", "d")});
    auto automation = placed<KVXAutomation>("au", "h");
    automation.deviceID = "d";
    cache.setAutomationList({automation});
    cache.setUserLinkings({linking("l")});
    const auto ticket = cache.listRequestSent(k.kind);
    k.change(cache);
    EXPECT_EQ(!cache.admitListAnswer(ticket), k.refused);
  }
}

}  // namespace
