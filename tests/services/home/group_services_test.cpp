// The group service's cloud operations against the loopback cloud, on the
// test's own data cache.
#include "dizodi/services/home/group_services.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/rest/router.h"
#include "dizodi/rest/token_refresher.h"
#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/automation/scenario_services.h"

#include "support/error_texts.h"
#include "support/notification_log.h"
#include "support/record_lists.h"
#include "support/rest_fixture.h"

namespace {

using dizodi::test::bareHome;
using dizodi::test::kSomethingWrongText;

using dizodi::test::Outcome;
using dizodi::test::RecordedRequest;
using dizodi::test::Reply;
using Groups = std::vector<std::shared_ptr<KVXGroup>>;
using Members = std::vector<KVXGroupMember>;

// Builds a group with no devices and no members of its own, so whatever a test later finds under
// devices() or groupMembers() was put there from the cache. The label is set even when empty,
// whereas uuid and home can be left out.
std::shared_ptr<KVXGroup> group(std::optional<std::string> uuid, std::optional<std::string> home,
                                std::string label = "") {
  return std::make_shared<KVXGroup>(std::nullopt, 0, label, std::move(home), std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::move(uuid), std::vector<KVXDevice>{});
}

// The parameters run uuid, device, group, but the record's constructor takes device and group
// first and the uuid sixth. All are strings, so a swapped pair would still compile and only show
// up as a member missing from its group.
KVXGroupMember member(std::string uuid, std::string device, std::string group) {
  return KVXGroupMember(std::nullopt, device, group, std::nullopt, std::nullopt, uuid, std::vector<std::int64_t>{1});
}

// Only the three ids are set. The groupID ties the device to its group, and the uuid is what a
// member's device id is matched against.
KVXDevice device(std::string uuid, std::string home, std::string group) {
  KVXDevice d;
  d.uuid = uuid;
  d.locationID = home;
  d.groupID = group;
  return d;
}

// A body as compact text, its keys in the order sent ("" for none).
std::string compact(const std::string& body) {
  // An empty body is returned as it is, because parsing empty text would throw. The ordered parser
  // keeps the keys as sent and dump() drops the spacing, so a comparison notices a changed key
  // order but not changed whitespace.
  return body.empty() ? body : nlohmann::ordered_json::parse(body).dump();
}

// Goes through the record's own toJson(), so a reply built here has the field names and null
// handling that the record itself writes.
std::string groupJson(const std::string& uuid, const std::string& home, const std::string& label) {
  return group(uuid, home, label)->toJson().dump();
}

// Gives each test a service, the cache that service writes to, and a log of notifications. Tests
// script the cloud's reply, call the service, run the queue until the completion has come, and
// then compare the cache and the log with what they expect.
class GroupServicesTest : public dizodi::test::RestTest {
 protected:
  // One device per home: d1 in home A and group g1, d2 in home B and group g2. The tests lean on
  // this: a fetched g1 or g2 must show one device, and a member naming the device "gone" matches
  // nothing.
  GroupServicesTest() {
    cache.setLocationList({bareHome("A"), bareHome("B")});
    cache.setAllDevices({device("d1", "A", "g1"), device("d2", "B", "g2")});
  }
  ~GroupServicesTest() override { cache.clearUserData(); }

  // "uuid/label" of every cached group, in order.
  std::vector<std::string> groups() const {
    // A missing uuid or label prints as "-", so a lost field shows up as "-/one" instead of
    // reading like an empty text.
    std::vector<std::string> out;
    for (const auto& g : cache.groupList()) out.push_back(g->uuid.value_or("-") + "/" + g->label.value_or("-"));
    return out;
  }
  std::vector<std::string> members() const {
    std::vector<std::string> out;
    for (const auto& m : cache.allGroupMembers()) out.push_back(m.uuid.value_or("-"));
    return out;
  }
  // A completion that notes what the cache holds when it runs.
  template <class T>
  dizodi::Completion<T> noting(Outcome<T>& out) {
    // The cache size is noted before the result is handed on, so the log places the completion
    // between the cache change and the notification. For a group added to a cache of one, it reads
    // "completion sees 2" and then "GROUP_UPDATED". The lambda refers to out, which therefore has
    // to live until the call has completed.
    return out.alive.guard([&](std::optional<T> v, std::optional<KVXError> e) {
      notes.note("completion sees " + std::to_string(cache.groupList().size()));
      out.completion()(std::move(v), std::move(e));
    });
  }

  // Runs the queue until the cloud has been asked (its thread posts nothing
  // to the queue when it is: look often); false after ten seconds.
  bool cloudAsked(const std::function<bool()>& asked) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each pass waits at most 10 ms, so a condition that turns true on the cloud's thread is seen
    // soon after, although nothing wakes the queue for it.
    while (!asked() && std::chrono::steady_clock::now() < deadline) {
      queue->runUntil(asked, std::chrono::milliseconds(10));
    }
    // Asked once more after the loop, so a request that arrives just as the time runs out still
    // counts.
    return asked();
  }

  // The member has the same name as the base class function, hence the qualified call. It is a
  // reference, so the tests see the service's writes and can change the cache under a running
  // request.
  KVXDataManager& cache = RestTest::cache();
  KVXGroupServices service{facade.serviceContext()};
  dizodi::test::NotificationLog notes;
};

TEST_F(GroupServicesTest, EveryRouteSendsItsExactRequest) {
  // The call gets a function to run on completion, whatever the result was. This test judges only
  // the request that went out, not the answer.
  struct Case {
    const char* name;
    std::function<void(std::function<void()>)> call;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> query;  // besides "fromid", in order
    const char* body;                                        // exact text; "" for none
  };
  // Some inputs are chosen for their edge cases. The id "g/1" must be escaped in the path as g%2F1
  // yet read back from the query as g/1, and "m 1" becomes m%201. Empty texts, and a home without
  // a uuid, are sent as empty strings and not dropped. A room goes out as type 0, which must not
  // be taken for a missing type.
  const std::vector<Case> cases = {
      {"groups", [&](auto d) { service.getUserGroups([d](auto, auto) { d(); }); }, "GET", "/partner/group/get", {}, ""},
      {"detail",
       [&](auto d) { service.getUserGroupDetailWith("g/1", [d](auto, auto) { d(); }); },
       "GET",
       "/partner/group/get/g%2F1",
       {{"uuid", "g/1"}},
       ""},
      {"create",
       [&](auto d) { service.createGroup("Den", "quiet", KVXGroupType::VirtualGroup, "A", [d](auto, auto) { d(); }); },
       "POST",
       "/partner/group/add",
       {},
       R"({"label":"Den","desc":"quiet","type":100,"locationId":"A","extraInfo":{"elementId":1}})"},
      {"create room",
       [&](auto d) { service.createGroup("", "", KVXGroupType::Room, "", [d](auto, auto) { d(); }); },
       "POST",
       "/partner/group/add",
       {},
       R"({"label":"","desc":"","type":0,"locationId":"","extraInfo":{"elementId":1}})"},
      {"update",
       [&](auto d) { service.updateGroup("g1", "Den", "d", [d](auto, auto) { d(); }); },
       "POST",
       "/partner/group/update",
       {},
       R"({"uuid":"g1","label":"Den","desc":"d"})"},
      {"delete",
       [&](auto d) { service.deletedGroup("g1", [d](auto, auto) { d(); }); },
       "POST",
       "/partner/group/delete",
       {},
       R"({"uuid":"g1"})"},
      {"members",
       [&](auto d) { service.getAllUserGroupMember([d](auto, auto) { d(); }); },
       "GET",
       "/partner/groupmember/get",
       {},
       ""},
      {"members at",
       [&](auto d) { service.getAllGroupMemberAt(*bareHome("A"), [d](auto, auto) { d(); }); },
       "GET",
       "/partner/groupmember/get",
       {{"locationId", "A"}},
       ""},
      {"members at no uuid",
       [&](auto d) { service.getAllGroupMemberAt(*bareHome(std::nullopt), [d](auto, auto) { d(); }); },
       "GET",
       "/partner/groupmember/get",
       {{"locationId", ""}},
       ""},
      {"member detail",
       [&](auto d) { service.getGroupMemberDetailWith("m 1", [d](auto, auto) { d(); }); },
       "GET",
       "/partner/groupmember/get/m%201",
       {},
       ""},
  };
  for (const auto& c : cases) {
    // Forgets the earlier cases' requests, so that the count of one below also proves that this
    // call sent nothing extra.
    cloud.clearRequests();
    bool called = false;
    c.call([&] { called = true; });
    ASSERT_TRUE(runUntil([&] { return called; })) << c.name;
    ASSERT_EQ(cloud.requestCount(), 1u) << c.name;
    const RecordedRequest r = cloud.lastRequest();
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.path, c.path) << c.name;
    auto query = c.query;
    // The value of "fromid" is copied from the request, so only its presence and its first place
    // are checked. When it is absent, "(none)" goes into the expected list and the comparison
    // fails, since the recorded query has no such item.
    query.insert(query.begin(), {"fromid", r.queryItem("fromid").value_or("(none)")});
    EXPECT_EQ(r.query, query) << c.name;
    EXPECT_EQ(compact(r.body), c.body) << c.name;
  }
  // "." and ".." are refused before anything is sent.
  cloud.clearRequests();
  // Dots are not changed by percent-encoding, and a path segment "." or ".." is resolved away
  // under the URL rules: /partner/group/get/.. would mean /partner/group/, a different route. Such
  // an id therefore cannot be sent as a path segment.
  for (const std::string id : {".", ".."}) {
    Outcome<std::shared_ptr<KVXGroup>> refused;
    service.getUserGroupDetailWith(id, refused.completion());
    // The refusal still arrives through the completion, so a caller needs no separate path for an
    // id that was never sent.
    ASSERT_TRUE(runUntilCalled(refused));
    EXPECT_EQ(refused.message(), "Please check your network connection.");
  }
  // The count is read only after the cloud has settled, because a completion alone does not show
  // that no request is on its way.
  cloudSettled();
  EXPECT_EQ(cloud.requestCount(), 0u);
}

TEST_F(GroupServicesTest, ListsReplaceTheCacheAndAFailureKeepsIt) {
  cloud.reply("GET", "/partner/group/get",
              Reply{200, "[" + groupJson("g1", "A", "one") + "," + groupJson("g2", "B", "two") + "]"});
  Outcome<Groups> fetched;
  service.getUserGroups(fetched.completion());
  ASSERT_TRUE(runUntilCalled(fetched));
  ASSERT_EQ(fetched.value->size(), 2u);
  EXPECT_EQ(groups(), (std::vector<std::string>{"g1/one", "g2/two"}));
  // The fetched groups are also handed to their homes by location id: g1 belongs to A, so the
  // first home shows one group.
  EXPECT_EQ(cache.locationList()[0]->groups().size(), 1u);
  // The reply lists no devices for g1. The one found here is the cached d1, joined to the new
  // group object through its groupID.
  EXPECT_EQ(cache.groupList()[0]->devices().size(), 1u);

  // Both members name g1, but m2's device is not in the cache. The flat member list keeps both,
  // while the group shows only m1.
  cloud.reply("GET", "/partner/groupmember/get", Reply{200, R"([{"uuid":"m1","deviceId":"d1","groupId":"g1"},
      {"uuid":"m2","deviceId":"gone","groupId":"g1"}])"});
  Outcome<Members> fetchedMembers;
  service.getAllUserGroupMember(fetchedMembers.completion());
  ASSERT_TRUE(runUntilCalled(fetchedMembers));
  EXPECT_EQ(members(), (std::vector<std::string>{"m1", "m2"}));
  // A member shows in its group only while its device is cached.
  ASSERT_TRUE(cache.groupList()[0]->groupMembers());
  EXPECT_EQ(cache.groupList()[0]->groupMembers()->size(), 1u);

  // Failures (an error status, an answer that is not a list) complete with
  // (empty list, error) and keep both cached lists.
  for (const auto& reply : {Reply{500, "{}"}, Reply{200, R"({"not":"a list"})"}}) {
    // The same reply serves both routes. The second one has status 200, so there the failure can
    // only come from decoding the body.
    cloud.reply("GET", "/partner/group/get", reply);
    cloud.reply("GET", "/partner/groupmember/get", reply);
    Outcome<Groups> g;
    service.getUserGroups(g.completion());
    Outcome<Members> m;
    service.getAllUserGroupMember(m.completion());
    // The two requests are under way together, so the wait needs both completions before either
    // result is read.
    ASSERT_TRUE(runUntil([&] { return g.calls > 0 && m.calls > 0; }));
    // A failed list gives a present but empty list along with the error, unlike a failed create or
    // update, which gives no value at all.
    EXPECT_TRUE(g.value && g.value->empty() && g.error);
    EXPECT_TRUE(m.value && m.value->empty() && m.error);
    EXPECT_EQ(groups(), (std::vector<std::string>{"g1/one", "g2/two"}));
    EXPECT_EQ(members(), (std::vector<std::string>{"m1", "m2"}));
  }
  // The home's members and the details leave the cache alone.
  cloud.reply("GET", "/partner/groupmember/get", Reply{200, "[]"});
  // The answer is an empty list without an error. Had it been stored, m1 and m2 would be gone,
  // which the check of the cached members would show.
  Outcome<Members> at;
  service.getAllGroupMemberAt(*bareHome("A"), at.completion());
  ASSERT_TRUE(runUntilCalled(at));
  EXPECT_TRUE(at.value && at.value->empty() && !at.error);
  EXPECT_EQ(members(), (std::vector<std::string>{"m1", "m2"}));
  // The log is never emptied in this test, so a count of zero covers every fetch above, including
  // those that replaced a cached list.
  EXPECT_EQ(notes.count(KVXNotificationEvent::GROUP_UPDATED), 0u);
  EXPECT_EQ(notes.count(KVXNotificationEvent::GROUP_MEMBER_UPDATED), 0u);
}

TEST_F(GroupServicesTest, AFetchedGroupListShowsTheMembersTheCacheHolds) {
  // Members first, then the groups fetched again: each new group object shows
  // the cached members of its group (a member whose device is not cached
  // stays out), and every home's group is the one that shows them.
  cache.setGroupList({group("g1", "A", "one"), group("g2", "B", "two")});
  cache.setAllGroupMembers({member("m1", "d1", "g1"), member("m2", "gone", "g1"), member("m3", "d2", "g2")});
  // Attaches the members to the group objects now in the cache. The fetch below brings new
  // objects, which start without members and have to be filled again.
  cache.updateGroupMembersInGroups();
  cloud.reply("GET", "/partner/group/get",
              Reply{200, "[" + groupJson("g1", "A", "one") + "," + groupJson("g2", "B", "two") + "," +
                             groupJson("g3", "B", "new") + "]"});
  Outcome<Groups> fetched;
  service.getUserGroups(fetched.completion());
  ASSERT_TRUE(runUntilCalled(fetched));
  // A group without a member view and one with an empty view both come out as an empty list, so
  // the check on g3 accepts either.
  const auto uuids = [](const std::optional<dizodi::Snapshot<KVXGroupMember>>& view) {
    std::vector<std::string> out;
    if (view) {
      for (const auto& m : *view) out.push_back(m.uuid.value_or("-"));
    }
    return out;
  };
  ASSERT_EQ(groups(), (std::vector<std::string>{"g1/one", "g2/two", "g3/new"}));
  // g1 has two cached members, m1 and m2, but m2's device "gone" is not cached, which leaves m1.
  EXPECT_EQ(uuids(cache.groupWithUuid("g1")->groupMembers()), std::vector<std::string>{"m1"});
  EXPECT_EQ(uuids(cache.groupWithUuid("g2")->groupMembers()), std::vector<std::string>{"m3"});
  EXPECT_EQ(uuids(cache.groupWithUuid("g3")->groupMembers()), std::vector<std::string>{});
  // Reached through the home this time. If the home still held another object for g1 than the
  // group list does, the members could be right in one place and missing in the other.
  EXPECT_EQ(uuids(cache.locationList()[0]->groups()[0]->groupMembers()), std::vector<std::string>{"m1"});
  // The flat list still holds m2: being hidden from its group does not remove a member from the
  // cache, so it can show once its device is known.
  EXPECT_EQ(members(), (std::vector<std::string>{"m1", "m2", "m3"}));
}

TEST_F(GroupServicesTest, CreateAndUpdateChangeTheCacheThenCompleteThenAnnounce) {
  cache.setGroupList({group("g1", "A", "one")});
  cache.setAllGroupMembers({member("m1", "d1", "g1")});
  cache.updateGroupMembersInGroups();
  // Empties the log, so that the comparisons below see only what the service's calls cause.
  notes.take();

  // A created group whose uuid is cached replaces that group, not adds one.
  cloud.reply("POST", "/partner/group/add", Reply{200, groupJson("g1", "A", "again")});
  Outcome<std::shared_ptr<KVXGroup>> created;
  service.createGroup("again", "", KVXGroupType::Room, "A", noting(created));
  ASSERT_TRUE(runUntilCalled(created));
  EXPECT_EQ((*created.value)->label, "again");
  EXPECT_EQ(groups(), std::vector<std::string>{"g1/again"});
  cloud.reply("POST", "/partner/group/add", Reply{200, groupJson("g3", "B", "new")});
  service.createGroup("new", "", KVXGroupType::Room, "B", noting(created));
  // The same Outcome takes both creations and has already been called once, so the wait is for the
  // second call.
  ASSERT_TRUE(runUntil([&] { return created.calls == 2; }));
  EXPECT_EQ(groups(), (std::vector<std::string>{"g1/again", "g3/new"}));
  EXPECT_EQ(cache.locationList()[1]->groups().size(), 1u);
  // The first creation replaced g1, so its completion saw one group; the second added g3, so it
  // saw two. Each GROUP_UPDATED comes after its completion, which means a caller has its result
  // before the listeners hear of the change.
  EXPECT_EQ(notes.take(),
            (std::vector<std::string>{"completion sees 1", "GROUP_UPDATED", "completion sees 2", "GROUP_UPDATED"}));

  // An update replaces the cached group in its place; its devices and members
  // stay on the new object.
  cloud.reply("POST", "/partner/group/update", Reply{200, groupJson("g1", "A", "renamed")});
  Outcome<std::shared_ptr<KVXGroup>> updated;
  service.updateGroup("g1", "renamed", "", noting(updated));
  ASSERT_TRUE(runUntilCalled(updated));
  EXPECT_EQ(groups(), (std::vector<std::string>{"g1/renamed", "g3/new"}));
  // The reply carries no devices, so d1 has to be joined again to the object that replaced the old
  // g1. Without that step a rename would empty the group on screen.
  EXPECT_EQ(cache.groupList()[0]->devices().size(), 1u);
  ASSERT_TRUE(cache.groupList()[0]->groupMembers());
  EXPECT_EQ(cache.groupList()[0]->groupMembers()->size(), 1u);
  // The home must point to the new object as well; otherwise it would go on showing the old label
  // "again".
  EXPECT_EQ(cache.locationList()[0]->groups()[0]->label, "renamed");
  EXPECT_EQ(notes.take(), (std::vector<std::string>{"completion sees 2", "GROUP_UPDATED"}));

  // An uncached group: the completion gets it, the cache stays, nothing is posted.
  cloud.reply("POST", "/partner/group/update", Reply{200, groupJson("g9", "A", "elsewhere")});
  service.updateGroup("g9", "elsewhere", "", noting(updated));
  ASSERT_TRUE(runUntil([&] { return updated.calls == 2; }));
  EXPECT_EQ((*updated.value)->uuid, "g9");
  EXPECT_EQ(groups(), (std::vector<std::string>{"g1/renamed", "g3/new"}));
  EXPECT_EQ(notes.take(), std::vector<std::string>{"completion sees 2"});

  // A failed write: (none, error), nothing changes.
  cloud.reply("POST", "/partner/group/update", Reply{500, "{}"});
  service.updateGroup("g1", "x", "", noting(updated));
  ASSERT_TRUE(runUntil([&] { return updated.calls == 3; }));
  // The Outcome still held g9 from the call before, so an empty value here shows that the failure
  // passed none and did not leave the old result standing.
  EXPECT_FALSE(updated.value);
  EXPECT_TRUE(updated.error);
  EXPECT_EQ(notes.take(), std::vector<std::string>{"completion sees 2"});
}

TEST_F(GroupServicesTest, DeleteRemovesOnlyWhatTheCloudConfirms) {
  // One reply to a delete request, what the caller must be told, and the groups and notes that
  // must remain afterwards.
  struct Case {
    std::string name;
    Reply reply;
    bool success;
    std::optional<std::string> error;
    std::vector<std::string> left;
    std::vector<std::string> notes;
  };
  // The cases share one cache and run in this order: "removed" takes g1 out, so "uncached" starts
  // with g2 alone. Every call asks to delete g1, but the uuid in the answer decides what goes. An
  // answer naming g7 without a success field still counts as success; as g7 is not cached, nothing
  // is removed or announced. A success without a uuid is an error.
  const std::vector<Case> cases = {
      {"refused",
       Reply{200, R"({"success":false,"uuid":"g1"})"},
       false,
       kSomethingWrongText,
       {"g1/one", "g2/two"},
       {"completion sees 2"}},
      {"no uuid",
       Reply{200, R"({"success":true})"},
       false,
       kSomethingWrongText,
       {"g1/one", "g2/two"},
       {"completion sees 2"}},
      {"error", Reply{500, "{}"}, false, "Bad request", {"g1/one", "g2/two"}, {"completion sees 2"}},
      {"removed",
       Reply{200, R"({"success":true,"uuid":"g1"})"},
       true,
       std::nullopt,
       {"g2/two"},
       {"completion sees 1", "GROUP_UPDATED"}},
      {"uncached", Reply{200, R"({"uuid":"g7"})"}, true, std::nullopt, {"g2/two"}, {"completion sees 1"}},
  };
  cache.setGroupList({group("g1", "A", "one"), group("g2", "B", "two")});
  notes.take();
  for (const auto& c : cases) {
    cloud.reply("POST", "/partner/group/delete", c.reply);
    // Optional, so that "not called yet" can be told from "called with false".
    std::optional<bool> success;
    std::optional<KVXError> error;
    // This completion takes a plain bool where the others take an optional value, so noting() does
    // not fit and its note is written here by hand.
    service.deletedGroup("g1", [&](bool s, std::optional<KVXError> e) {
      notes.note("completion sees " + std::to_string(cache.groupList().size()));
      success = s;
      error = std::move(e);
    });
    ASSERT_TRUE(runUntil([&] { return success.has_value(); })) << c.name;
    EXPECT_EQ(*success, c.success) << c.name;
    EXPECT_EQ(error ? std::optional<std::string>(error->description()) : std::nullopt, c.error) << c.name;
    // The error code is compared only for the two answers that arrive with status 200 and are
    // turned down for their content; the 500 reply is checked by its text alone.
    if (error && c.error == kSomethingWrongText) {
      EXPECT_EQ(error->errorCode(), KVXErrorCode::unknow);
    }
    EXPECT_EQ(groups(), c.left) << c.name;
    EXPECT_EQ(notes.take(), c.notes) << c.name;
  }
}

TEST_F(GroupServicesTest, AnAnswerThatIsNotTheGroupAskedForIsADecodeFailure) {
  cache.setGroupList({group("g1", "A", "one"), group("g2", "B", "two")});
  notes.take();
  const std::vector<std::string> before{"g1/one", "g2/two"};
  using Call = std::function<void(dizodi::GroupCompletion)>;
  const Call create = [&](auto c) { service.createGroup("new", "", KVXGroupType::Room, "A", std::move(c)); };
  const Call update = [&](auto c) { service.updateGroup("g1", "renamed", "", std::move(c)); };
  const Call detail = [&](auto c) { service.getUserGroupDetailWith("g1", std::move(c)); };
  // Each entry gives the call, the route, the answer, the uuid the caller must receive (none for a
  // failure) and the cached groups afterwards. The refused answers come first and must leave the
  // cache as it was: "taken" for g2 must not get in through an update of g1. The last two entries
  // build on each other, so the creation's list already holds "renamed".
  const std::vector<AnswerCase<std::shared_ptr<KVXGroup>>> cases = {
      {"create {}", create, "POST", "/partner/group/add", "{}", std::nullopt, before},
      {"create refused", create, "POST", "/partner/group/add", R"({"success":false})", std::nullopt, before},
      {"update {}", update, "POST", "/partner/group/update", "{}", std::nullopt, before},
      {"update refused", update, "POST", "/partner/group/update", R"({"success":false})", std::nullopt, before},
      {"update answered with another group", update, "POST", "/partner/group/update", groupJson("g2", "B", "taken"),
       std::nullopt, before},
      {"detail {}", detail, "GET", "/partner/group/get/g1", "{}", std::nullopt, before},
      {"detail of another group", detail, "GET", "/partner/group/get/g1", groupJson("g2", "B", "two"), std::nullopt,
       before},
      {"detail", detail, "GET", "/partner/group/get/g1", groupJson("g1", "A", "one"), "g1", before},
      {"update",
       update,
       "POST",
       "/partner/group/update",
       groupJson("g1", "A", "renamed"),
       "g1",
       {"g1/renamed", "g2/two"}},
      {"create",
       create,
       "POST",
       "/partner/group/add",
       groupJson("g3", "A", "new"),
       "g3",
       {"g1/renamed", "g2/two", "g3/new"}},
  };
  // The first function reduces a result to its uuid and copes with a null group; the second reads
  // the cache to compare it with the list expected after the case.
  expectAnswers<std::shared_ptr<KVXGroup>>(
      cases, [](const std::shared_ptr<KVXGroup>& g) { return g ? g->uuid : std::nullopt; }, [&] { return groups(); });
  // A refused answer announced nothing.
  EXPECT_EQ(notes.count(KVXNotificationEvent::GROUP_UPDATED), 2u);
}

TEST_F(GroupServicesTest, AMemberDetailThatIsNotTheMemberAskedForIsADecodeFailure) {
  cache.setAllGroupMembers({member("m1", "d1", "g1"), member("m2", "d2", "g2")});
  const std::vector<std::string> before{"m1", "m2"};
  const std::function<void(dizodi::GroupMemberCompletion)> detail = [&](auto c) {
    service.getGroupMemberDetailWith("m1", std::move(c));
  };
  const char* path = "/partner/groupmember/get/m1";
  // The cached members stay the same in all four cases, also when the answer is the right one: a
  // member's detail goes to the caller only.
  expectAnswers<KVXGroupMember>(
      {
          {"{}", detail, "GET", path, "{}", std::nullopt, before},
          {"refused", detail, "GET", path, R"({"success":false})", std::nullopt, before},
          {"another member", detail, "GET", path, member("m2", "d2", "g2").toJson().dump(), std::nullopt, before},
          {"the member", detail, "GET", path, member("m1", "d1", "g1").toJson().dump(), "m1", before},
      },
      [](const KVXGroupMember& m) { return m.uuid; }, [&] { return members(); });
}

// A list answer that arrives after the answer to a later request of the same
// list must not bring the older list back; each caller still gets its own.
TEST_F(GroupServicesTest, AnOlderListAnswerDoesNotReplaceANewerOne) {
  // Built on the same service context, so its lists go into the same cache as the group service's.
  KVXScenarioServices scenarios{facade.serviceContext()};
  auto uuids = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& r : list) {
      // Groups are held through pointers while members and scenarios are plain records. Which
      // access compiles for the element type is decided at compile time, so one lambda reads all
      // three lists.
      if constexpr (requires { r->uuid; }) {
        out.push_back(r->uuid.value_or("-"));
      } else {
        out.push_back(r.uuid.value_or("-"));
      }
    }
    return out;
  };
  using Done = std::function<void(std::vector<std::string>)>;
  struct Case {
    const char* name;
    const char* path;
    std::function<void(Done)> call;  // completes with the uuids it received
    std::function<std::vector<std::string>()> cached;
  };
  const std::vector<Case> cases = {
      {"groups", "/partner/group/get",
       [&](Done d) { service.getUserGroups([d, uuids](Groups l, auto) { d(uuids(l)); }); },
       [&] { return uuids(cache.groupList()); }},
      {"members", "/partner/groupmember/get",
       [&](Done d) { service.getAllUserGroupMember([d, uuids](Members l, auto) { d(uuids(l)); }); },
       [&] { return uuids(cache.allGroupMembers()); }},
      {"scenarios", "/partner/scenario/get",
       [&](Done d) {
         // Scenarios arrive as an optional list, unlike groups and members, so a missing list is
         // reported as an empty one.
         scenarios.getAllScenarios([d, uuids](auto l, auto) { d(l ? uuids(*l) : std::vector<std::string>{}); });
       },
       [&] { return uuids(cache.scenarioList()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first request is answered only when released, with the older list.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto asked = std::make_shared<std::atomic<int>>(0);
    // The handler runs on the cloud's thread and owns copies of the future and the counter, so
    // neither can vanish under it. The wait is limited to 30 seconds, so a test that stops early
    // cannot block that thread for good.
    cloud.handle("GET", c.path, [released, asked](const RecordedRequest&) {
      if (++*asked == 1) {
        released.wait_for(std::chrono::seconds(30));
        return Reply{200, R"([{"uuid":"old"}])"};
      }
      return Reply{200, R"([{"uuid":"old"},{"uuid":"new"}])"};
    });
    std::optional<std::vector<std::string>> first, second;
    c.call([&](auto l) { first = std::move(l); });
    // The second request may only be sent once the first has reached the cloud. Otherwise either
    // could be counted as number one, and the roles of "older" and "newer" would be left to
    // chance.
    ASSERT_TRUE(cloudAsked([&] { return asked->load() >= 1; }));
    ASSERT_EQ(asked->load(), 1);
    c.call([&](auto l) { second = std::move(l); });
    // The newer answer is complete, and its list stored, while the older one is still held back.
    ASSERT_TRUE(runUntil([&] { return second.has_value(); }));
    release.set_value();
    ASSERT_TRUE(runUntil([&] { return first.has_value(); }));
    // The held answer now arrives last with {old}. Its caller receives exactly that, but the cache
    // keeps {old, new} from the request sent later.
    EXPECT_EQ(*first, (std::vector<std::string>{"old"})) << "the caller gets the answer it asked for";
    EXPECT_EQ(*second, (std::vector<std::string>{"old", "new"}));
    EXPECT_EQ(c.cached(), (std::vector<std::string>{"old", "new"})) << "the newer list stays";
  }
}

// A list request repeated after a token refresh reaches the cloud after a
// request of the same list sent while the refresh was under way: the repeat's
// answer is the cloud's last word, and the other's answer, arriving after it,
// does not take back what it holds (a group created in between, say).
TEST_F(GroupServicesTest, AListRepeatedAfterATokenRefreshIsTheLastWord) {
  KVXScenarioServices scenarios{facade.serviceContext()};
  using Done = std::function<void()>;
  struct Case {
    const char* name;
    const char* path;
    std::function<void(Done)> call;
    std::function<std::vector<std::string>()> cached;
  };
  const std::vector<Case> cases = {
      {"the groups", "/partner/group/get", [&](Done d) { service.getUserGroups([d](auto, auto) { d(); }); },
       [&] {
         std::vector<std::string> out;
         for (const auto& g : cache.groupList()) out.push_back(g->uuid.value_or("-"));
         return out;
       }},
      {"a home's scenarios", "/partner/scenario/get",
       [&](Done d) { scenarios.getListScenarioAt(*bareHome("A"), [d](auto, auto) { d(); }); },
       [&] {
         std::vector<std::string> out;
         for (const auto& r : cache.scenarioList()) out.push_back(r.uuid.value_or("-"));
         return out;
       }},
  };
  facade.setAccessToken("token");  // signed in: the user's refresh repairs its requests
  dizodi::ErrorCompletion refreshed;
  // Starting a refresh only stores its completion. The refresh thus stays open until the test
  // calls refreshed, which leaves room to send another request in the meantime.
  router().setDefaultRefresher([&]() -> std::optional<dizodi::rest::TokenRefresher> {
    return dizodi::rest::TokenRefresher{"user", [&](dizodi::ErrorCompletion done) { refreshed = std::move(done); }};
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache.clearUserData();
    cache.setLocationList({bareHome("A"), bareHome("B")});
    // Cleared so that the wait below reacts to this case's refresh and not to the completion left
    // from the case before.
    refreshed = nullptr;
    // The first request is refused for its token; the second is asked next
    // and answered only when released, with the list before the creation; the
    // first's repeat comes last and holds the created record.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto asked = std::make_shared<std::atomic<int>>(0);
    cloud.handle("GET", c.path, [released, asked](const RecordedRequest&) {
      // The number is taken once per request, because the shared counter can move on while this
      // one is being answered.
      const int n = ++*asked;
      if (n == 1) return Reply{401, "{}"};
      if (n == 2) {
        released.wait_for(std::chrono::seconds(30));
        return Reply{200, R"([{"uuid":"old","locationId":"A"}])"};
      }
      return Reply{200, R"([{"uuid":"old","locationId":"A"},{"uuid":"created","locationId":"A"}])"};
    });
    int first = 0, second = 0;
    c.call([&] { ++first; });
    ASSERT_TRUE(runUntil([&] { return static_cast<bool>(refreshed); }));
    // Sent while the refresh is open and before the first request's repeat. It becomes number two
    // at the cloud, although it was asked for after the first.
    c.call([&] { ++second; });
    ASSERT_TRUE(cloudAsked([&] { return asked->load() >= 2; }));
    // Ends the refresh without an error, which lets the refused request go out again as number
    // three.
    refreshed(std::nullopt);
    ASSERT_TRUE(runUntil([&] { return first > 0; }));
    EXPECT_EQ(c.cached(), (std::vector<std::string>{"old", "created"}));
    release.set_value();
    ASSERT_TRUE(runUntil([&] { return second > 0; }));
    // Three in all: the refused request, the held one and a single repeat. More would mean that
    // something was repeated needlessly.
    EXPECT_EQ(asked->load(), 3);
    EXPECT_EQ(c.cached(), (std::vector<std::string>{"old", "created"})) << "the repeat's answer stays";
  }
  // The refresher refers to the local variable refreshed, so it has to be taken out of the router
  // before this test returns.
  router().setDefaultRefresher(nullptr);
}

TEST_F(GroupServicesTest, AListAskedForBeforeASignOutIsNotStoredAfterIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto asked = std::make_shared<std::atomic<bool>>(false);
  // The flag is set before the wait, since the test releases the answer only after it has seen the
  // flag.
  cloud.handle("GET", "/partner/group/get", [released, asked](const RecordedRequest&) {
    *asked = true;
    released.wait_for(std::chrono::seconds(30));
    return Reply{200, R"([{"uuid":"g1"}])"};
  });
  Outcome<Groups> out;
  service.getUserGroups(out.completion());
  ASSERT_TRUE(cloudAsked([&] { return asked->load(); }));
  // Stands for the sign-out. It happens while the request is held at the cloud, so the answer
  // belongs to data that has since been cleared.
  cache.clearUserData();
  release.set_value();
  ASSERT_TRUE(runUntilCalled(out));
  // The caller still gets its one group. Only the storing is skipped, or the next user would find
  // the previous user's group in the cache.
  EXPECT_EQ(out.value->size(), 1u);
  EXPECT_TRUE(groups().empty());
}

// One home's part of a list gives way to a later whole list; a whole list
// does not give way to a later part (it would lose the other homes).
TEST_F(GroupServicesTest, AHomesPartAndTheWholeListKeepTheirOrder) {
  KVXScenarioServices scenarios{facade.serviceContext()};
  auto cached = [&] {
    std::vector<std::string> out;
    for (const auto& r : cache.scenarioList()) out.push_back(r.uuid.value_or("-"));
    return out;
  };
  // The two answers disagree about home A, with "a-new" against "a-old", and only the whole list
  // knows home B. The cached uuids therefore tell which answer was stored last.
  const char* whole = R"([{"uuid":"a-new","locationID":"A"},{"uuid":"b1","locationID":"B"}])";
  const char* part = R"([{"uuid":"a-old","locationID":"A"}])";
  struct Case {
    const char* name;
    bool partHeld;  // else the whole list is answered last
    std::vector<std::string> after;
  };
  // The expected list is the same both times. A held part arriving late would put "a-old" back
  // over "a-new"; a held whole list arriving late must still be stored, since the part alone lacks
  // "b1".
  for (const Case& c :
       {Case{"an older part", true, {"a-new", "b1"}}, Case{"an older whole list", false, {"a-new", "b1"}}}) {
    SCOPED_TRACE(c.name);
    cache.setScenarioList({});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto asked = std::make_shared<std::atomic<bool>>(false);
    cloud.handle("GET", "/partner/scenario/get", [=](const RecordedRequest& r) {
      // Only the request for one home carries "ownerId", so its presence tells the two requests
      // apart on the shared route.
      const bool isPart = r.queryItem("ownerId").has_value();
      // Holds back just the request under test; the other one is answered at once and so overtakes
      // it.
      if (isPart == c.partHeld) {
        *asked = true;
        released.wait_for(std::chrono::seconds(30));
      }
      return Reply{200, isPart ? part : whole};
    });
    int held = 0, answered = 0;
    auto callHeld = [&] {
      if (c.partHeld) return scenarios.getListScenarioAt(*bareHome("A"), [&](auto, auto) { ++held; });
      scenarios.getAllScenarios([&](auto, auto) { ++held; });
    };
    callHeld();
    ASSERT_TRUE(cloudAsked([&] { return asked->load(); }));
    if (c.partHeld) {
      scenarios.getAllScenarios([&](auto, auto) { ++answered; });
    } else {
      scenarios.getListScenarioAt(*bareHome("A"), [&](auto, auto) { ++answered; });
    }
    // The later request has to be finished before the release, so that the held answer is sure to
    // be the last to arrive.
    ASSERT_TRUE(runUntil([&] { return answered == 1; }));
    release.set_value();
    ASSERT_TRUE(runUntil([&] { return held == 1; }));
    EXPECT_EQ(cached(), c.after);
  }
}

// A change the cloud confirms while a group list asked for before it is under
// way stays in the cache when that older list arrives.
TEST_F(GroupServicesTest, AChangeConfirmedWhileTheListIsUnderWayOutlivesItsAnswer) {
  struct Case {
    const char* name;
    std::function<void(std::function<void()>)> change;
    std::vector<std::string> after;
  };
  // The held list contains g1 alone. Stored after the creation it would lose g2, and stored after
  // the deletion it would bring g1 back.
  const std::vector<Case> cases = {
      {"created",
       [&](auto done) {
         cloud.reply("POST", "/partner/group/add", Reply{200, groupJson("g2", "B", "new")});
         service.createGroup("new", "", KVXGroupType::Room, "B", [done](auto, auto) { done(); });
       },
       {"g1/one", "g2/new"}},
      {"deleted",
       [&](auto done) {
         cloud.reply("POST", "/partner/group/delete", Reply{200, R"({"success":true,"uuid":"g1"})"});
         service.deletedGroup("g1", [done](auto, auto) { done(); });
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The group list of an earlier answer.
    ASSERT_TRUE(cache.admitListAnswer(cache.listRequestSent(KVXDataManager::ListKind::groups)));
    // Puts the cache back to g1 alone, since the creation case leaves g2 behind as well.
    cache.setGroupList({group("g1", "A", "one")});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto asked = std::make_shared<std::atomic<bool>>(false);
    cloud.handle("GET", "/partner/group/get", [released, asked](const RecordedRequest&) {
      *asked = true;
      released.wait_for(std::chrono::seconds(30));
      return Reply{200, "[" + groupJson("g1", "A", "one") + "]"};
    });
    Outcome<Groups> listed;
    service.getUserGroups(listed.completion());
    ASSERT_TRUE(cloudAsked([&] { return asked->load(); }));
    bool changed = false;
    c.change([&] { changed = true; });
    // The change must be confirmed while the list is still held; released earlier, the list could
    // arrive first and nothing would be tested.
    ASSERT_TRUE(runUntil([&] { return changed; }));
    release.set_value();
    ASSERT_TRUE(runUntilCalled(listed));
    EXPECT_EQ(listed.value->size(), 1u) << "the caller gets the list it asked for";
    EXPECT_EQ(groups(), c.after);
  }
}

}  // namespace
