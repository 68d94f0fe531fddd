// The list updates by change kind, one table run against every flat list of
// the cache: create, update, delete, the codes a list ignores, the duplicate,
// absent-id and missing-argument cases, and the notifications each posts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/cache_records.h"
#include "dizodi/platform/key_value_store.h"
#include "support/notification_log.h"

namespace {

using namespace dizodi::test;
using E = KVXSyncEvent;
using N = KVXNotificationEvent;

// One flat list of the cache: how to build a record, store a list, apply an
// update and read the list back, its codes, and what one change posts.
struct DeviceList {
  using R = KVXDevice;
  static constexpr E create = E::EDC, update = E::EDU, remove = E::EDD;
  static std::vector<std::string> posts() { return {"REFRESH_DEVICE_LIST"}; }
  static R make(Id uuid, std::string v) { return device(std::move(uuid), {}, {}, {}, std::move(v)); }
  static void store(KVXDataManager& c, std::vector<R> l) { c.setAllDevices(std::move(l)); }
  static std::vector<R> read(const KVXDataManager& c) { return c.allDevices(); }
  static void apply(KVXDataManager& c, std::optional<R> r, Id u, E e) { c.updateDeviceList(std::move(r), std::move(u), e); }
};
struct ScenarioList {
  using R = KVXScenario;
  static constexpr E create = E::ESC, update = E::ESU, remove = E::ESD;
  static std::vector<std::string> posts() { return {"LIST_SCENARIO_UPDATED"}; }
  static R make(Id uuid, std::string v) { return placed<R>(std::move(uuid), {}, std::move(v)); }
  static void store(KVXDataManager& c, std::vector<R> l) { c.setScenarioList(std::move(l)); }
  static std::vector<R> read(const KVXDataManager& c) { return c.scenarioList(); }
  static void apply(KVXDataManager& c, std::optional<R> r, Id u, E e) { c.updateScenarioList(std::move(r), std::move(u), e); }
};
struct AutomationList {
  using R = KVXAutomation;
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
  static constexpr E create = E::ESCC, update = E::ESCU, remove = E::ESCD;
  static std::vector<std::string> posts() { return {"SCHEDULE_SMART_UPDATED", "LIST_SCHEDULES_UPDATED"}; }
  static R make(Id uuid, std::string v) { return placed<R>(std::move(uuid), {}, std::move(v)); }
  static void store(KVXDataManager& c, std::vector<R> l) { c.setScheduleList(std::move(l)); }
  static std::vector<R> read(const KVXDataManager& c) { return c.scheduleList(); }
  static void apply(KVXDataManager& c, std::optional<R> r, Id u, E e) { c.updateScheduleList(std::move(r), std::move(u), e); }
};
struct GroupMemberList {
  using R = KVXGroupMember;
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
  static constexpr E create = E::ESMC, update = E::ESMU, remove = E::ESMD;
  static std::vector<std::string> posts() { return {"LIST_SMART_UPDATED"}; }
  static R make(Id uuid, std::string v) { return smart(std::move(uuid), {}, {}, std::move(v)); }
  static void store(KVXDataManager& c, std::vector<R> l) { c.setSmartList(std::move(l)); }
  static std::vector<R> read(const KVXDataManager& c) { return c.smartList(); }
  static void apply(KVXDataManager& c, std::optional<R> r, Id u, E e) { c.updateSmartList(std::move(r), std::move(u), e); }
};
struct SmartCmdList {
  using R = KVXSmartCmd;
  static constexpr E create = E::ESMCC, update = E::ESMCU, remove = E::ESMCD;
  // The smarts' rebuild posts the name, then the update posts it again.
  static std::vector<std::string> posts() { return {"LIST_SMART_CMD_UPDATED", "LIST_SMART_CMD_UPDATED"}; }
  static R make(Id uuid, std::string v) { return smartCmd(std::move(uuid), {}, {}, std::move(v)); }
  static void store(KVXDataManager& c, std::vector<R> l) { c.setSmartCmdList(std::move(l)); }
  static std::vector<R> read(const KVXDataManager& c) { return c.smartCmdList(); }
  static void apply(KVXDataManager& c, std::optional<R> r, Id u, E e) { c.updateSmartCmdList(std::move(r), std::move(u), e); }
};
struct SmartTriggerList {
  using R = KVXSmartTrigger;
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
  static constexpr E create = E::ELIEC, update = E::ELIEU, remove = E::ELIED;
  static std::vector<std::string> posts() { return {"USER_LINKING_UPDATED"}; }
  static R make(Id uuid, std::string v) { return linking(std::move(uuid), std::move(v)); }
  static void store(KVXDataManager& c, std::vector<R> l) { c.setUserLinkings(std::move(l)); }
  static std::vector<R> read(const KVXDataManager& c) { return c.userLinkings(); }
  static void apply(KVXDataManager& c, std::optional<R> r, Id u, E e) { c.updateLinkingList(std::move(r), std::move(u), e); }
};

template <class L>
class ListUpdate : public ::testing::Test {};
using Lists = ::testing::Types<DeviceList, ScenarioList, AutomationList, ScheduleList, GroupMemberList, GroupList, SmartList,
                               SmartCmdList, SmartTriggerList, LinkingList>;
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
      {"create appends a new record", {{a, "1"}, {b, "1"}}, Op::Create, Tagged{c, "1"}, {}, {"a@1", "b@1", "c@1"}, true},
      {"update of an uncached record appends it", {{a, "1"}}, Op::Update, Tagged{c, "2"}, {}, {"a@1", "c@2"}, true},
      {"create of a cached record replaces it in place", {{a, "1"}, {b, "1"}}, Op::Create, Tagged{a, "2"}, {},
       {"a@2", "b@1"}, true},
      {"update replaces in place", {{a, "1"}, {b, "1"}, {c, "1"}}, Op::Update, Tagged{b, "2"}, {}, {"a@1", "b@2", "c@1"},
       true},
      {"update replaces only the first of two", {{a, "1"}, {a, "2"}}, Op::Update, Tagged{a, "3"}, {}, {"a@3", "a@2"},
       true},
      {"the uuid argument is not read for an update", {{a, "1"}}, Op::Update, Tagged{c, "1"}, a, {"a@1", "c@1"}, true},
      {"a record without uuid replaces the first without uuid", {{none, "1"}, {a, "1"}, {none, "2"}}, Op::Update,
       Tagged{none, "3"}, {}, {"-@3", "a@1", "-@2"}, true},
      {"an update without record changes nothing", {{a, "1"}}, Op::Update, std::nullopt, a, {"a@1"}, false},
      {"delete removes the record", {{a, "1"}, {b, "1"}, {c, "1"}}, Op::Remove, std::nullopt, b, {"a@1", "c@1"}, true},
      {"delete removes only the first of two", {{a, "1"}, {a, "2"}}, Op::Remove, std::nullopt, a, {"a@2"}, true},
      {"the record is not read for a delete", {{a, "1"}, {b, "1"}}, Op::Remove, Tagged{b, "1"}, a, {"b@1"}, true},
      {"delete of an uncached uuid changes nothing", {{a, "1"}}, Op::Remove, std::nullopt, c, {"a@1"}, false},
      {"delete without uuid changes nothing", {{a, "1"}, {none, "1"}}, Op::Remove, std::nullopt, none,
       {"a@1", "-@1"}, false},
      {"delete never removes a record without uuid", {{none, "1"}}, Op::Remove, std::nullopt, "", {"-@1"}, false},
      {"delete from an empty list changes nothing", {}, Op::Remove, std::nullopt, a, {}, false},
  };
  dizodi::platform::setKeyValueStore(std::make_shared<dizodi::platform::MemoryKeyValueStore>());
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
  dizodi::platform::setKeyValueStore(std::make_shared<dizodi::platform::MemoryKeyValueStore>());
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

}  // namespace
