// Binding device elements to groups and removing a device from a group: the
// simulated hub over the real broker answers the frames, the loopback cloud
// the REST steps, the manual clock runs the reply timer.
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/platform/http/curl_http_client.h"
#include "dizodi/frames/msg_bytes.h"
#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/services/home/group_services.h"

#include "support/error_texts.h"
#include "support/hub_fixture.h"
#include "support/loopback_cloud.h"
#include "support/notification_log.h"

namespace {

using dizodi::test::HubReply;
using dizodi::test::kSomethingWrongText;
using dizodi::test::kStatusTimeoutText;
using dizodi::test::MqttMessage;
using dizodi::test::Reply;
using Kind = KVXIotMessageCmdType;
using namespace std::chrono_literals;

// Every device lands in home "L" unless the test changes it afterwards. A device without a root is
// treated as its own root.
KVXDevice device(std::string uuid, std::optional<std::string> root, std::optional<std::int64_t> eid,
                 std::optional<std::string> group = std::nullopt) {
  KVXDevice d;
  d.uuid = std::move(uuid);
  d.rootUuid = std::move(root);
  d.eid = eid;
  d.locationID = "L";
  d.groupID = std::move(group);
  return d;
}

// The elementID is the number that goes into the hub command; the uuid is what the cloud requests
// and the cache lookups use.
std::shared_ptr<KVXGroup> group(std::string uuid, std::optional<std::int64_t> elementID) {
  return std::make_shared<KVXGroup>(std::nullopt, 0, std::nullopt, "L", std::nullopt, elementID, std::nullopt,
                                    std::nullopt, std::move(uuid), std::vector<KVXDevice>{});
}

// What a member completion received, noted in the notification log when it runs.
struct MemberOutcome {
  std::optional<KVXGroupMember> member;
  std::optional<KVXError> error;
  // A count and not a flag, so that a completion that runs twice is noticed.
  int calls = 0;
  std::string message() const { return error ? error->description() : std::string("(no error)"); }
};

// Drives the group service through both of its steps, the hub command and then the cloud request,
// with a cache seeded the same way for each test.
class GroupHubTest : public dizodi::test::HubFixture {
 protected:
  GroupHubTest() {
    // Frames built here carry this installation's id, as the facade arranges.
    dizodi::setSenderIdSource([] { return std::optional<std::string>(kInstallation); });
    // A real HTTP client is used, so the REST step goes over a socket to the loopback cloud whose
    // address is set on the next line.
    dizodi::platform::setHttpClient(std::make_shared<dizodi::platform::CurlHttpClient>());
    restContext.partner = cloud.baseURL() + "/partner/";
    auto& cache = dataCache();
    cache.setLocationList({std::make_shared<KVXLocation>(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                         std::nullopt, std::nullopt, "L")});
    // Two copies of the hub: the first in list order is the root.
    cache.setAllDevices({device("hub", std::nullopt, 42), device("d1", "hub", 7, "g1"), device("lost", "gone", 8),
                         device("solo", std::nullopt, std::nullopt), device("big", "hub", 70000),
                         device("hub", std::nullopt, 43)});
    // The 70000 of "gx", like the eid of "big", is more than two bytes can hold. These entries
    // exist to reach the range refusals.
    cache.setGroupList({group("g1", 3), group("g2", 4), group("gx", 70000)});
    auto membership = [](std::string uuid, std::string group) {
      return KVXGroupMember(std::nullopt, "d1", std::move(group), std::nullopt, std::nullopt, std::move(uuid),
                            std::vector<std::int64_t>{1});
    };
    // "m1" gives the unbind tests a member to delete. "mx" puts d1 into "gx" so that an unbind
    // there gets past the member lookup and fails on the group's elementID instead.
    cache.setAllGroupMembers({membership("m1", "g1"), membership("mx", "gx")});
    // Links the flat member list into the group objects, which some tests read through
    // groupMembers().
    cache.updateGroupMembersInGroups();
    // Throws away what the seeding itself announced, so that a test's first take() lists only its
    // own events.
    notes.take();
  }
  // The HTTP client and the sender id source are process-wide and would leak into the next test if
  // left set. The body runs before the members are destroyed, so work still queued here finds the
  // cloud, the service and the log alive.
  ~GroupHubTest() override {
    queue->runUntil([] { return false; }, std::chrono::milliseconds(0));
    dizodi::platform::setHttpClient(nullptr);
    queue->runReady();
    dizodi::setSenderIdSource({});
  }

  // Writes "completion" into the same log as the cache notifications, which lets a test compare
  // their order. The outcome is held by reference and must outlive the last possible call.
  dizodi::GroupMemberCompletion noting(MemberOutcome& out) {
    return [this, &out](std::optional<KVXGroupMember> m, std::optional<KVXError> e) {
      notes.note("completion");
      out.member = std::move(m);
      out.error = std::move(e);
      ++out.calls;
    };
  }
  void bind(std::vector<std::int64_t> elements, std::string deviceId, std::string groupId, MemberOutcome& out,
            std::shared_ptr<const void> observer = nullptr) {
    service.updateGroupMemberElement(elements, deviceId, groupId, std::move(observer), noting(out));
  }
  void unbind(std::string deviceId, std::string groupId, MemberOutcome& out) {
    service.removeGroupMember(deviceId, groupId, nullptr, noting(out));
  }
  // Returns at the first call. A test that cares about a second one has to settle and look at the
  // count again.
  bool completed(const MemberOutcome& out) {
    return pumpUntil([&] { return out.calls > 0; });
  }
  // Lists uuids in cache order; "-" stands for a member without one.
  std::vector<std::string> members() const {
    std::vector<std::string> out;
    for (const auto& m : dataCache().allGroupMembers()) out.push_back(m.uuid.value_or("-"));
    return out;
  }

  // Members are destroyed in reverse order, so the service goes before the cloud that answers it.
  dizodi::test::LoopbackCloud cloud;
  KVXGroupServices service{context()};
  dizodi::test::NotificationLog notes;
};

TEST_F(GroupHubTest, ReceiptThenSuccessRecordsTheMemberBeforeTheCompletion) {
  ASSERT_TRUE(connectMqtt());
  // Each command gets two answers. The receipt must neither end the exchange nor start the cloud
  // step; the single request counted below shows that only the success does.
  hubAnswers({Kind::CONFIRM_SET_ACK_RECEIVED, Kind::NOTIFY_SUCESSS});
  cloud.reply("POST", "/partner/groupmember/update",
              Reply{200, R"({"elms":[1,2],"deviceId":"d1","groupId":"g2","uuid":"m2"})"});
  MemberOutcome out;
  bind({1, 2}, "d1", "g2", out);
  ASSERT_TRUE(completed(out));
  EXPECT_EQ(out.message(), "(no error)");
  ASSERT_TRUE(out.member);
  EXPECT_EQ(out.member->uuid, "m2");

  // The frame went to the root hub's topic; it is the bind of the device.
  ASSERT_EQ(hub.commands().size(), 1u);
  const MqttMessage command = hub.commands()[0];
  // 42 is the eid of the first "hub" copy in the cache. Neither the second copy's 43 nor the 7 of
  // d1 itself may appear here.
  EXPECT_EQ(command.topic, topic("dev/L/42/cmd"));
  const KVXIotMessage frame(command.payload);
  EXPECT_EQ(frame.cmdType, Kind::SET_ACK);
  EXPECT_EQ(frame.cmdSectionExtra,
            dizodi::detail::SectionCmdExtra(KVXIotMessageDeviceSectionCmdExtra::DEVICE_BIND_GRP_ELMS));

  ASSERT_EQ(cloud.requestCount(), 1u);
  // ordered_json keeps the keys as they were sent, so this compares their order as well as their
  // values.
  EXPECT_EQ(nlohmann::ordered_json::parse(cloud.lastRequest().body).dump(),
            R"({"groupId":"g2","deviceId":"d1","elms":[1,2]})");
  EXPECT_EQ(members(), (std::vector<std::string>{"m1", "mx", "m2"}));
  EXPECT_EQ(dataCache().groupWithUuid("g2")->groupMembers()->size(), 1u);
  // The cache is updated before the caller hears, so a completion that reads the cache already
  // finds the new member.
  EXPECT_EQ(notes.take(), (std::vector<std::string>{"GROUP_MEMBER_UPDATED", "completion"}));
}

TEST_F(GroupHubTest, AMemberAnswerNamingNoMemberRecordsNothing) {
  ASSERT_TRUE(connectMqtt());
  hubAnswers({Kind::NOTIFY_SUCESSS});
  // All three come with status 200, so only the body can cause the failure. The last one names
  // elements, device and group and lacks nothing but the uuid.
  for (const char* body : {"{}", R"({"success":false})", R"({"elms":[1],"deviceId":"d1","groupId":"g2"})"}) {
    cloud.reply("POST", "/partner/groupmember/update", Reply{200, body});
    MemberOutcome out;
    bind({1}, "d1", "g2", out);
    ASSERT_TRUE(completed(out)) << body;
    EXPECT_FALSE(out.member) << body;
    EXPECT_EQ(out.message(), "We could not decode the response.") << body;
    // Lets leftover work run, so that a second completion would show in the count.
    settle();
    EXPECT_EQ(out.calls, 1) << body;
    EXPECT_EQ(members(), (std::vector<std::string>{"m1", "mx"})) << body;
    EXPECT_EQ(notes.take(), std::vector<std::string>{"completion"}) << body;
  }
}

TEST_F(GroupHubTest, ARefusalEndsAtOnceWithoutTheCloud) {
  ASSERT_TRUE(connectMqtt());
  hubAnswers({Kind::NOTIFY_ERROR});
  MemberOutcome bound, unbound;
  bind({1}, "d1", "g2", bound);
  ASSERT_TRUE(completed(bound));
  EXPECT_EQ(bound.message(), kSomethingWrongText);
  EXPECT_EQ(bound.error->errorCode(), KVXErrorCode::unknow);
  unbind("d1", "g1", unbound);
  ASSERT_TRUE(completed(unbound));
  EXPECT_EQ(unbound.message(), kSomethingWrongText);
  // Wait for the cloud before counting, since a zero read too early would prove nothing.
  cloudSettled(cloud);
  EXPECT_EQ(cloud.requestCount(), 0u);
  EXPECT_EQ(members(), (std::vector<std::string>{"m1", "mx"}));
  EXPECT_EQ(notes.take(), (std::vector<std::string>{"completion", "completion"}));
}

TEST_F(GroupHubTest, SilenceTimesOutOnceAtFiveSeconds) {
  ASSERT_TRUE(connectMqtt());
  MemberOutcome out;
  bind({1}, "d1", "g2", out);
  // The command has to be out before the clock is moved; only then does the time limit being
  // measured belong to a running exchange.
  ASSERT_TRUE(pumpUntil([&] { return !hub.commands().empty(); }));
  // 4999 ms is the last instant before the limit; the 1 ms below makes it exactly 5 s.
  queue->advance(4999ms);
  EXPECT_EQ(out.calls, 0);
  queue->advance(1ms);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.message(), kStatusTimeoutText);
  EXPECT_EQ(out.error->errorCode(), KVXErrorCode::unknow);
  // A late answer changes nothing.
  hub.publish(hub.userNotifyTopic(), hub.replyFrame(hub.commands()[0].payload, Kind::NOTIFY_SUCESSS));
  queue->advance(10s);
  settle();
  EXPECT_EQ(out.calls, 1);
  cloudSettled(cloud);
  // Without an exchange waiting for it, the late success must not start the REST step either.
  EXPECT_EQ(cloud.requestCount(), 0u);
}

TEST_F(GroupHubTest, AnAppsCopyOfTheAnswerIsNoAnswer) {
  ASSERT_TRUE(connectMqtt());
  MemberOutcome out;
  bind({1}, "d1", "g2", out);
  ASSERT_TRUE(pumpUntil([&] { return !hub.commands().empty(); }));
  // The same success frame as another phone (ANDROID) would send it.
  auto copy = hub.replyFrame(hub.commands()[0].payload, Kind::NOTIFY_SUCESSS);
  // Only the sender byte is changed, so the frame still matches the command in everything else.
  copy[9] = dizodi::rawValue(KVXIotMessageSenderFrom::ANDROID);
  hub.publish(hub.userNotifyTopic(), copy);
  // The real refusal follows the copy. Had the copy been taken as the answer, the exchange would
  // have gone on to the cloud and would not end with the hub's error text.
  hub.publish(hub.userNotifyTopic(), hub.replyFrame(hub.commands()[0].payload, Kind::NOTIFY_ERROR));
  ASSERT_TRUE(completed(out));
  EXPECT_EQ(out.message(), kSomethingWrongText);
}

TEST_F(GroupHubTest, TwoExchangesUnderOneObserverBothSucceed) {
  ASSERT_TRUE(connectMqtt());
  // The hub answers the second command first.
  auto first = std::make_shared<std::vector<std::uint8_t>>();
  // The empty buffer doubles as the marker for the first command: that one is stored and left
  // unanswered. The second command then releases both answers, its own first.
  hub.setScript([this, first](const MqttMessage& command, const KVXIotMessage&) {
    if (first->empty()) {
      *first = command.payload;
      return std::vector<HubReply>{};
    }
    // Each answer is built from the payload of its own command, which is how the two exchanges can
    // be told apart under one observer.
    return std::vector<HubReply>{{hub.userNotifyTopic(), hub.replyFrame(command.payload, Kind::NOTIFY_SUCESSS)},
                                 {hub.userNotifyTopic(), hub.replyFrame(*first, Kind::NOTIFY_SUCESSS)}};
  });
  // Echoes the request with a uuid made from its group, "g1" giving "m-g1", so each stored member
  // can be traced to its exchange.
  cloud.handle("POST", "/partner/groupmember/update", [](const dizodi::test::RecordedRequest& r) {
    auto body = r.json();
    body["uuid"] = "m-" + body["groupId"].get<std::string>();
    return Reply{200, body.dump()};
  });
  // Both calls share this observer; starting the second exchange must not replace or cancel the
  // first.
  auto observer = std::make_shared<int>(0);
  MemberOutcome a, b;
  bind({1}, "d1", "g1", a, observer);
  bind({2}, "d1", "g2", b, observer);
  ASSERT_TRUE(pumpUntil([&] { return a.calls > 0 && b.calls > 0; }));
  EXPECT_EQ(a.message(), "(no error)");
  EXPECT_EQ(b.message(), "(no error)");
  auto cached = members();
  // The order in which the two members reach the cache is not part of what is tested.
  std::sort(cached.begin(), cached.end());
  // "m-g1" stands beside "m1" although both join d1 to g1: the uuid differs, so the member is
  // added and does not replace the old one.
  EXPECT_EQ(cached, (std::vector<std::string>{"m-g1", "m-g2", "m1", "mx"}));
}

TEST_F(GroupHubTest, LookupsAndRefusalsPublishNothing) {
  ASSERT_TRUE(connectMqtt());
  struct Case {
    const char* name;
    std::function<void(MemberOutcome&)> call;
    std::string message;
    KVXErrorCode code;
  };
  const std::vector<Case> cases = {
      {"device not cached", [&](auto& o) { bind({1}, "nope", "g1", o); }, "Device not found", KVXErrorCode::unknow},
      {"group not cached", [&](auto& o) { bind({1}, "d1", "nope", o); }, "Group not found", KVXErrorCode::unknow},
      {"unbind, device not cached", [&](auto& o) { unbind("nope", "g1", o); }, "Device not found",
       KVXErrorCode::unknow},
      {"unbind, group not cached", [&](auto& o) { unbind("d1", "nope", o); }, "Group not found", KVXErrorCode::unknow},
      {"root not cached", [&](auto& o) { bind({1}, "lost", "g1", o); }, "Cannot find root device",
       KVXErrorCode::bindGroupForDeviceFailed},
      {"unbind without a member", [&](auto& o) { unbind("d1", "g2", o); }, kSomethingWrongText, KVXErrorCode::unknow},
      {"element out of range",
       [&](auto& o) {
         // The 1 is valid; a single bad element refuses the whole list and nothing is sent for the
         // rest.
         bind({1, 65536}, "d1", "g1", o);
       },
       "Cannot build the command: elements is out of range", KVXErrorCode::unknow},
      {"negative element", [&](auto& o) { bind({-1}, "d1", "g1", o); },
       "Cannot build the command: elements is out of range", KVXErrorCode::unknow},
      {"eid out of range", [&](auto& o) { bind({1}, "big", "g1", o); }, "Cannot build the command: eid is out of range",
       KVXErrorCode::unknow},
      {"group elementID out of range", [&](auto& o) { bind({1}, "d1", "gx", o); },
       "Cannot build the command: elementID is out of range", KVXErrorCode::unknow},
      {"unbind, group elementID out of range", [&](auto& o) { unbind("d1", "gx", o); },
       "Cannot build the command: elementID is out of range", KVXErrorCode::unknow},
  };
  // The completions keep references to these outcomes. A deque leaves its elements in place when
  // it grows at the end, whereas a vector could move them.
  std::deque<MemberOutcome> outcomes;
  for (const auto& c : cases) {
    MemberOutcome& out = outcomes.emplace_back();
    c.call(out);
    // Refusals complete at once.
    EXPECT_EQ(out.calls, 1) << c.name;
    EXPECT_EQ(out.message(), c.message) << c.name;
    // A missing error already fails the message check above; the guard keeps the test from reading
    // an empty optional.
    if (out.error) {
      EXPECT_EQ(out.error->errorCode(), c.code) << c.name;
    }
  }
  // Nothing went out, and no exchange is left to end at its time limit.
  settle();
  // The full reply limit. An exchange started by mistake would time out here and raise its count
  // to 2, which the last loop would catch.
  queue->advance(5s);
  settle();
  EXPECT_TRUE(hub.commands().empty());
  cloudSettled(cloud);
  EXPECT_EQ(cloud.requestCount(), 0u);
  for (std::size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i].calls, 1) << cases[i].name;
}

// The root hub is asked only on a device topic of one of the user's homes
// with its element address: a root without an eid, without a home or with
// an empty one hears nothing, and the bind ends at once with the refusal.
TEST_F(GroupHubTest, ARootWithoutEidOrHomeIsNotAsked) {
  ASSERT_TRUE(connectMqtt());
  // The helper puts every device into home "L", so the home has to be taken away afterwards.
  auto homeless = device("homeless", std::nullopt, 44);
  homeless.locationID.reset();
  auto emptyHome = device("empty-home", std::nullopt, 45);
  emptyHome.locationID = "";
  dataCache().updateDeviceList(homeless, std::nullopt, KVXSyncEvent::EDC);
  dataCache().updateDeviceList(emptyHome, std::nullopt, KVXSyncEvent::EDC);
  // This device and the next keep home "L" themselves. They are refused all the same, so it is the
  // root's home that decides and not that of the device being bound.
  dataCache().updateDeviceList(device("under-homeless", "homeless", 9), std::nullopt, KVXSyncEvent::EDC);
  dataCache().updateDeviceList(device("under-empty-home", "empty-home", 9), std::nullopt, KVXSyncEvent::EDC);
  const std::string notUsers = "The hub's home is not one of the user's homes.";
  // "solo" has neither a root nor an eid: it acts as its own root and fails for want of an
  // address.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"solo", "The device has no element id."}, {"under-homeless", notUsers}, {"under-empty-home", notUsers}};
  for (const auto& [id, refusal] : cases) {
    MemberOutcome out;
    bind({1}, id, "g1", out);
    ASSERT_TRUE(completed(out)) << id;
    EXPECT_EQ(out.calls, 1) << id;
    EXPECT_EQ(out.message(), refusal) << id;
  }
  settle();
  // Passes the reply limit, after which still nothing may have been published.
  queue->advance(5s);
  settle();
  EXPECT_TRUE(hub.commands().empty());
}

TEST_F(GroupHubTest, UnbindDeletesTheMemberAfterTheHubConfirms) {
  ASSERT_TRUE(connectMqtt());
  hubAnswers({Kind::NOTIFY_SUCESSS});
  // A failed delete keeps the member.
  cloud.reply("POST", "/partner/groupmember/delete", Reply{500, "{}"});
  MemberOutcome failed;
  unbind("d1", "g1", failed);
  ASSERT_TRUE(completed(failed));
  EXPECT_TRUE(failed.error);
  // The hub has already confirmed, but the cached member goes only when the cloud delete succeeds.
  // The unbind can therefore be repeated, as it is below.
  EXPECT_EQ(members(), (std::vector<std::string>{"m1", "mx"}));
  EXPECT_EQ(notes.take(), std::vector<std::string>{"completion"});
  const KVXIotMessage frame(hub.commands()[0].payload);
  EXPECT_EQ(frame.cmdSectionExtra,
            dizodi::detail::SectionCmdExtra(KVXIotMessageDeviceSectionCmdExtra::DEVICE_UNBOUND_GRP));

  cloud.reply("POST", "/partner/groupmember/delete", Reply{200, R"({"uuid":"m1","deviceId":"d1","groupId":"g1"})"});
  MemberOutcome out;
  unbind("d1", "g1", out);
  ASSERT_TRUE(completed(out));
  EXPECT_EQ(out.message(), "(no error)");
  EXPECT_EQ(out.member->uuid, "m1");
  // The caller gave a device and a group; the service looks up the member joining them and sends
  // its uuid alone.
  EXPECT_EQ(nlohmann::ordered_json::parse(cloud.lastRequest().body).dump(), R"({"uuid":"m1"})");
  EXPECT_EQ(members(), std::vector<std::string>{"mx"});
  // The member has to leave the group's own list as well as the flat one.
  EXPECT_TRUE(dataCache().groupWithUuid("g1")->groupMembers()->empty());
  EXPECT_EQ(notes.take(), (std::vector<std::string>{"GROUP_MEMBER_UPDATED", "completion"}));
}

// The user signs out (and another signs in at once, or nobody) after a
// member's hub step went out and before the hub answers: the cloud hears
// nothing under any token, the caller hears once that nobody is signed in,
// and the cache stores nothing.
TEST_F(GroupHubTest, NoCloudStepFollowsAHubAnswerAfterTheSessionEnded) {
  ASSERT_TRUE(connectMqtt());
  // No answers from the script: the commands stay open until the sign-out helper deals with them.
  hubAnswers({});
  // Both cloud routes would answer with success, so a count of zero requests cannot come from a
  // route that is not there.
  cloud.reply("POST", "/partner/groupmember/update",
              Reply{200, R"({"elms":[1],"deviceId":"d1","groupId":"g2","uuid":"m2"})"});
  cloud.reply("POST", "/partner/groupmember/delete", Reply{200, R"({"uuid":"m1","deviceId":"d1","groupId":"g1"})"});
  // Copies of the seeded cache. Ending the session empties it, so each pass has to put these back
  // before its call.
  const auto devices = dataCache().allDevices();
  const auto groups = dataCache().groupList();
  const auto memberships = dataCache().allGroupMembers();
  struct Case {
    const char* name;
    std::function<void(MemberOutcome&)> call;
  };
  const std::vector<Case> cases = {
      {"bind", [&](MemberOutcome& o) { bind({1}, "d1", "g2", o); }},
      {"unbind", [&](MemberOutcome& o) { unbind("d1", "g1", o); }},
  };
  for (const auto& c : cases) {
    // Two calls times two ways to go on gives four passes; an empty optional means that nobody
    // signs in.
    for (const std::optional<std::string>& nextUser : {std::optional<std::string>(), std::optional<std::string>("B")}) {
      SCOPED_TRACE(std::string(c.name) + (nextUser ? ", another user signed in" : ", nobody signed in"));
      restContext.token = "A";
      dataCache().setAllDevices({devices.begin(), devices.end()});
      dataCache().setGroupList({groups.begin(), groups.end()});
      dataCache().setAllGroupMembers({memberships.begin(), memberships.end()});
      cloud.clearRequests();
      // The hub keeps the commands of earlier passes, so this pass's own command is the one at
      // position before + 1.
      const std::size_t before = hub.commands().size();
      MemberOutcome out;
      c.call(out);
      const auto command = commands(before + 1).back();
      signOutBeforeHubAnswer(
          command, nextUser, [&] { return out.calls > 0; }, cloud);
      EXPECT_EQ(out.calls, 1);
      ASSERT_TRUE(out.error);
      // The error is the same when "B" has signed in: the exchange belongs to the session that
      // started it, not to whoever is signed in when the answer comes.
      EXPECT_EQ(out.error->kind(), KVXError::Kind::unAuthenticated);
      EXPECT_EQ(cloud.requestCount(), 0u);
      // Empty also for the next user, who must not inherit the earlier user's members or the
      // result of the pending call.
      EXPECT_TRUE(dataCache().allGroupMembers().empty());
    }
  }
}

}  // namespace
